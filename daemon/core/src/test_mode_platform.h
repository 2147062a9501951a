#pragma once

#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {

// The platform used until the device platforms exist: only the test
// components that the mode variables select fill its slots. Reboot and clock
// commands go through the system's one shell runner.
class TestModePlatform : public AbstractPlatform {
public:
    explicit TestModePlatform(zu::FileJournalPtr journal) : AbstractPlatform(journal) {}

    std::pair<bool, HwInfo> hwInfo() override;
    bool rebootSystem() override;
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t secondsSinceEpoch) override;
};

// Local wall-clock time of now, in seconds from 1970-01-01 as if it were UTC.
std::uint64_t localTimeAsUtcSeconds();

}  // namespace tq
}  // namespace zu
