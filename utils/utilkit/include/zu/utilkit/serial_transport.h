#pragma once

#include <string>

#include "zu/utilkit/transport_base.h"

namespace transport {

// A serial line at 115200 baud, 8N1, raw, no flow control. The device is
// opened by the first operation and reopened by the next one after a
// failure, so a cable plugged in late is picked up.
class ZU_UTILKIT_EXPORT SerialTransport : public TransportBase {
public:
    explicit SerialTransport(const std::string& devicePath);
    ~SerialTransport() override;

    // Waits for room on the line while it takes bytes; fails (dropping what
    // is queued and closing the device) when the line takes nothing for
    // kSendBudgetMs, as a stalled terminal or USB bridge does.
    bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) override;
    // Gives up (and closes the device) when the bytes are not all in after
    // 1000 ms.
    bool receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) override;
    // A read error leaves the device open; a hang-up closes it so that
    // reconnect() opens it again.
    bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                            std::uint32_t timeoutMs) override;
    // Opens the device when it is closed; an open device is left alone.
    bool reconnect() override;
    // VMIN 1 (true) or 0 (false); VTIME stays 2 s.
    bool setBlocking(bool blocking) override;

    bool isOpen() const;

    static constexpr int kSendBudgetMs = 2000;

private:
    bool doOpen();
    void doClose();
    bool checkDevice();
    int readDevice(std::uint8_t* buffer, std::uint32_t length);

    std::string devicePath_;
    int fd_ = -1;
};

}  // namespace transport
