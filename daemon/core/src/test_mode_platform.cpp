/*
 * Implements the test platform's hardware report, reboot and clock setting, handing each result
 * back in the shape the base interface declares.
 */
#include "test_mode_platform.h"

#include <zu/tq/system_commands.h>

namespace zu {
namespace tq {

std::pair<bool, HwInfo> TestModePlatform::hwInfo() { return {autotestsMode_, defaultHwInfoTexts()}; }

bool TestModePlatform::rebootSystem() {
    return rebootSystemCommon();
}

std::pair<bool, std::uint64_t> TestModePlatform::setDateTime(std::uint64_t secondsSinceEpoch) {
    const bool ok = setCurrTime(secondsSinceEpoch);
    // The time is read back whatever the setting's outcome, so the caller always gets a current
    // reading beside the flag.
    return {ok, localTimeAsUtcSeconds()};
}

}  // namespace tq
}  // namespace zu
