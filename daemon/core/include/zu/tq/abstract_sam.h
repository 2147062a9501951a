#pragma once

#include <cstdint>
#include <vector>

#include <boost/noncopyable.hpp>

namespace zu {
namespace tq {

// The security-module slots; slot numbers count from 0. Result codes other
// than 0 are each implementation's own and are passed on unchanged.
class AbstractSAM : private boost::noncopyable {
public:
    virtual ~AbstractSAM() = default;
    virtual int samOpen(int slot) = 0;
    virtual void samClose(int slot) = 0;
    // Empties answer first.
    virtual int samWriteRead(int slot, const std::vector<std::uint8_t>& command,
                             std::vector<std::uint8_t>& answer) = 0;
    virtual int samGetCardSlotCount() = 0;
};

}  // namespace tq
}  // namespace zu
