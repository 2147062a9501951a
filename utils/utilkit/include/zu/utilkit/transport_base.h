#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>

#include "zu_utilkit_export.h"

namespace transport {

// One abstract byte pipe. Every operation reports success as a bool; none
// throws and none writes a journal line. One caller at a time.
class ZU_UTILKIT_EXPORT TransportBase : private boost::noncopyable {
public:
    virtual ~TransportBase();

    // `sent` tells how many bytes went out. A serial send is true only when
    // all `length` did; a TCP send makes one call and is true when the
    // socket took at least one byte, so its caller sends the rest.
    virtual bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) = 0;
    // Reads exactly `length` bytes with the transport's own time limit.
    virtual bool receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) = 0;
    // True only when all `length` bytes arrived within `timeoutMs` (one
    // budget for the whole call); `received` tells how many did. A peer that
    // closed or hung up ends the call with false.
    virtual bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                                    std::uint32_t timeoutMs) = 0;
    // Reopens the device or the connection.
    virtual bool reconnect() = 0;
    virtual bool setBlocking(bool blocking) = 0;
};

}  // namespace transport
