#pragma once
// The platform for hardware type "sundal": a host computer driving an
// external vending terminal over a serial line or TCP. One link object is
// shared by the terminal's reader, GUI, SAM access and buzzer.

#include <cstdint>
#include <string>
#include <utility>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {

class SundalPlatform : public AbstractPlatform {
public:
    // TCP when ipAddress is set (the serial device is then ignored), else the
    // serial device; with neither the process ends (-1) after a line on
    // standard output. Blocks until the terminal's reader has started the
    // terminal, waiting for it without limit. In autotests mode with the
    // virtual SAM no link is opened at all.
    SundalPlatform(zu::FileJournalPtr journal, const std::string& serialDevice, const std::string& ipAddress,
                   std::uint16_t tcpPort);
    ~SundalPlatform() override;

    std::pair<bool, HwInfo> hwInfo() override;
    bool rebootSystem() override;
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t secondsSinceEpoch) override;

    // The IP address of a TCP link, the device of a serial one, else empty.
    const std::string& connection() const { return connection_; }

private:
    std::string connection_;
};

}  // namespace tq
}  // namespace zu
