#pragma once

#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {

// A platform of the test components alone: only what the mode variables
// select fills its slots. The base platform's tests run on it. Reboot and
// clock commands go through the system's one shell runner.
class TestModePlatform : public AbstractPlatform {
public:
    explicit TestModePlatform(zu::FileJournalPtr journal) : AbstractPlatform(journal) {}

    std::pair<bool, HwInfo> hwInfo() override;
    bool rebootSystem() override;
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t secondsSinceEpoch) override;
};

}  // namespace tq
}  // namespace zu
