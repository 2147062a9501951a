#include "test_mode_platform.h"

#include <ctime>
#include <stdexcept>
#include <string>

#include <zu/tq/system_commands.h>

namespace zu {
namespace tq {

std::pair<bool, HwInfo> TestModePlatform::hwInfo() { return {autotestsMode_, defaultHwInfoTexts()}; }

bool TestModePlatform::rebootSystem() {
    return rebootSystemCommon();
}

std::pair<bool, std::uint64_t> TestModePlatform::setDateTime(std::uint64_t secondsSinceEpoch) {
    const bool ok = setCurrTime(secondsSinceEpoch);
    return {ok, localTimeAsUtcSeconds()};
}

std::uint64_t localTimeAsUtcSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) throw std::runtime_error("could not convert calendar time to local time");
    return static_cast<std::uint64_t>(timegm(&local));
}

}  // namespace tq
}  // namespace zu
