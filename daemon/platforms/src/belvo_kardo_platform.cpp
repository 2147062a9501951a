/*
 * Provides the platform for the built-in terminal. The constructor completes the device
 * description, then builds the reader, the Qt GUI and the sound player unless the base class's
 * autotests flag is set, and builds the SAM unless virtual-SAM mode is on. hwInfo and setDateTime
 * both read the same device description: its file paths and its effective-user lookup. In
 * autotests mode, hwInfo returns the default texts and reads no files.
 */
#include "belvo_kardo_platform.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <boost/make_shared.hpp>

#include <zu/reader/construct_reader.h>
#include <zu/tq/system_commands.h>
#include <zu/utilkit/system.h>

#include "belvo_kardo_sam.h"
#include "belvo_kardo_sound.h"

namespace zu {
namespace tq {

namespace {

// The first white-space-separated word of a file; empty when it cannot be read.
std::string firstWord(const std::string& fileName) {
    std::ifstream in(fileName);
    std::string word;
    in >> word;
    return word;
}

}  // namespace

std::string effectiveUserName() {
    // getpwuid_r keeps the entry's strings in this buffer. If the buffer is too small, the call
    // fails and the user falls back to "root".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // Both a call error and a uid with no entry (found left null) give "root".
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return "root";
    // The std::string is built from pw_name while the buffer is still alive.
    return found->pw_name;
}

BelvoKardoPlatform::BelvoKardoPlatform(zu::FileJournalPtr journal, int argc, const char* const argv[])
    : BelvoKardoPlatform(journal, argc, argv, BelvoKardoDevice()) {}

BelvoKardoPlatform::BelvoKardoPlatform(zu::FileJournalPtr journal, int argc, const char* const argv[],
                                       BelvoKardoDevice device)
    : AbstractPlatform(journal), device_(std::move(device)) {
    // A device without a lookup gets the real one, so setDateTime can call device_.effectiveUser()
    // without a check.
    if (!device_.effectiveUser) device_.effectiveUser = effectiveUserName;
    if (!autotestsMode_) {
        reader_ = ::reader::constructReader(5, false, zu::FileJournalPtr());
        gui_ = boost::make_shared<BelvoKardoGUI>(journal, argc, argv);
        // Silence mode has put its silent player here already.
        if (!soundPlayer_) soundPlayer_ = boost::make_shared<BelvoKardoSoundPlayer>(journal);
    }
    // Virtual-SAM mode leaves sam_ to whatever the base sets up.
    if (!virtualSamMode_) sam_ = boost::make_shared<BelvoKardoSAM>();
}

std::pair<bool, HwInfo> BelvoKardoPlatform::hwInfo() {
    if (autotestsMode_) return {true, defaultHwInfoTexts()};
    return {true, deviceHwInfo(device_)};
}

HwInfo deviceHwInfo(const BelvoKardoDevice& device) {
    HwInfo info;
    info.device_manufacturer = "bElvo";
    info.device_model = "KARDO";
    info.system_version = firstWord(device.distroVersionFile);
    info.serial_number = firstWord(device.serialNumberFile);
    info.platform = "kardo";
    // deviceHwInfo can also be called directly with a device that has no lookup.
    const std::string user = device.effectiveUser ? device.effectiveUser() : effectiveUserName();
    // Only the exact name "user" selects /data/usr/home/ovk; "root" or any other name selects
    // /mnt/data/ovk.
    info.home_dir = user == "user" ? "/data/usr/home/ovk" : "/mnt/data/ovk";
    return info;
}

bool BelvoKardoPlatform::rebootSystem() {
    // The trailing "&" backgrounds the subshell, so true only means the shell started it. The
    // reboot itself follows a sync and a 10-second sleep.
    return zu::utilkit::System::exec("( sync; sleep 10; sudo /sbin/reboot ) & ") == 0;
}

std::pair<bool, std::uint64_t> BelvoKardoPlatform::setDateTime(std::uint64_t secondsSinceEpoch) {
    bool ok = false;
    // Only "user" goes through timedatectl; every other user sets the clock through setCurrTime.
    if (device_.effectiveUser() == "user") {
        // std::to_string gives digits only: nothing else reaches the shell.
        ok = zu::utilkit::System::exec("timedatectl set-time @" + std::to_string(secondsSinceEpoch) +
                                       " > /dev/null 2>&1") == 0;
    } else {
        ok = setCurrTime(secondsSinceEpoch);
    }
    // The clock is read back after the attempt, so a failed set still reports the current time.
    return {ok, localTimeAsUtcSeconds()};
}

}  // namespace tq
}  // namespace zu
