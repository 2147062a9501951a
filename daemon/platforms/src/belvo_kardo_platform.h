#pragma once

#include <functional>
#include <string>

#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {

// Where the built-in terminal keeps what hwInfo and setDateTime read: the
// device's files and the effective user. Tests point them elsewhere.
struct BelvoKardoDevice {
    std::string distroVersionFile = "/etc/distro-version";
    std::string serialNumberFile = "/mnt/data/sn";
    // The effective user's name; "root" when the id has no entry.
    std::function<std::string()> effectiveUser;
};

// The built-in terminal ("native"): its contactless reader, its Qt touch
// screen, its speaker and the SAM slots of the contact-card driver.
// Made on the main thread, which owns the screens.
class BelvoKardoPlatform : public AbstractPlatform {
public:
    BelvoKardoPlatform(zu::FileJournalPtr journal, int argc, const char* const argv[]);
    BelvoKardoPlatform(zu::FileJournalPtr journal, int argc, const char* const argv[], BelvoKardoDevice device);

    std::pair<bool, HwInfo> hwInfo() override;
    bool rebootSystem() override;
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t secondsSinceEpoch) override;

private:
    BelvoKardoDevice device_;
};

// The name of the process's effective user, or "root" without an entry.
std::string effectiveUserName();

// The built-in terminal's hardware information as the device gives it.
HwInfo deviceHwInfo(const BelvoKardoDevice& device);

}  // namespace tq
}  // namespace zu
