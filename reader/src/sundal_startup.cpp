// Start-up of the external terminal: reboot and wait, device information,
// firmware and configuration upload.
#include <zu/reader/sundal_lite_reader.h>

#include <array>
#include <chrono>
#include <regex>
#include <thread>

#include <boost/filesystem.hpp>

#include <sundal/commands.pb.h>
#include <sundal/misc/device.pb.h>
#include <sundal/srv/upload_config.pb.h>

#include <zu/reader/sundal_exchanger.h>

namespace fs = boost::filesystem;

namespace reader {

namespace {

using Module = SundalExchanger::MsgModule;
using Clock = std::chrono::steady_clock;

// Start-up steps compare every exchange result against this one code only.
constexpr int kSuccess = SundalExchanger::kResultSuccess;

constexpr std::uint32_t kRebootTimeoutMs = 5000;
// Each device-info poll after a reboot waits this long; the spacing between polls comes from
// devicePollPeriodMs.
constexpr std::uint32_t kDevicePollTimeoutMs = 200;
constexpr std::uint32_t kDeviceInfoTimeoutMs = 2000;
constexpr std::uint32_t kFirmwarePrepareTimeoutMs = 10000;
constexpr std::uint32_t kBlockTimeoutMs = 2000;
constexpr std::uint32_t kFirmwareApplyTimeoutMs = 5000;
constexpr std::uint32_t kConfigPrepareTimeoutMs = 1000;
constexpr std::uint32_t kConfigCheckTimeoutMs = 200;

// Looked for directly in settings_.directory, next to the firmware image.
const char* const kConfigFileName = "config.zip";
// regex_match needs the whole file name to match: "reader-a.bin.P.signed" is taken,
// "old-reader-a.bin.P.signed" or "reader-a.bin" is not.
const std::regex kFirmwareName("reader-.*\\.bin\\.P\\.signed");

// Milliseconds on the steady clock since start.
std::int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// Each step journals its own failures and returns; init ignores every result, so the firmware and
// configuration steps still run after a failed device wait.
void SundalLiteReader::init() {
    rebootAndWaitUp();
    std::string first;
    std::string second;
    // The version and serial read here are discarded.
    getDeviceInfo(first, second);
    getDeviceInfo(first, second);
    fwUpdate();
    uploadConfigs();
}

// Returns true as soon as the terminal answers a device-info request after the reboot, or false
// once the wait limit is exceeded.
bool SundalLiteReader::rebootAndWaitUp() {
    sundal::commands::Miscellaneous reboot;
    reboot.mutable_reboot_device()->set_mode(0);
    std::string answer;
    // A failed reboot command is only journaled; the wait for the device still follows.
    if (exchanger_->sendMessage(Module::Miscellaneous, reboot, answer, kRebootTimeoutMs) != kSuccess)
        journal.write("Failed to misc::Reboot");

    // Polling starts only after this settle delay, and the wait limit is counted from its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.rebootSettleMs));
    // Measured on the steady clock: a clock set while the terminal boots
    // must not cut the wait short or stretch it.
    const auto start = Clock::now();
    sundal::commands::Miscellaneous poll;
    poll.mutable_read_device_info();
    for (;;) {
        const auto attempt = Clock::now();
        if (exchanger_->sendMessage(Module::Miscellaneous, poll, answer, kDevicePollTimeoutMs) == kSuccess) return true;
        // Checked only after a failed attempt: with a 30000 ms limit, the first attempt to fail
        // more than 30 s after the settle delay ends the wait.
        if (!waitForDeviceForever_ && msSince(start) > settings_.deviceWaitLimitMs) {
            journal.write("Failed to wait device after reboot");
            return false;
        }
        // A link that fails at once (connection refused) would otherwise
        // spin and fill the journal.
        const std::int64_t spent = msSince(attempt);
        // Each attempt takes at least devicePollPeriodMs: with a 500 ms period and an attempt that
        // failed after 200 ms, the loop sleeps 300 ms.
        if (spent < settings_.devicePollPeriodMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(settings_.devicePollPeriodMs - spent));
    }
}

// Writes first and second only on success, as the firmware version and the serial number; on
// failure both keep their old contents.
bool SundalLiteReader::getDeviceInfo(std::string& first, std::string& second) {
    sundal::commands::Miscellaneous command;
    command.mutable_read_device_info();
    std::string answer;
    if (exchanger_->sendMessage(Module::Miscellaneous, command, answer, kDeviceInfoTimeoutMs) != kSuccess) {
        journal.write("Failed to misc::ReadDeviceInfo ");
        return false;
    }
    sundal::misc::device::DeviceInfo info;
    if (!info.ParseFromString(answer)) {
        journal.write("Failed to parse misc::ReadDeviceInfo answer!");
        return false;
    }
    first = info.firmware_version();
    second = info.serial_number();
    return true;
}

// On success the file is open at its start and size holds its length in bytes, which must not
// exceed settings_.maxFileSize; an empty file is accepted with size 0.
bool SundalLiteReader::openBounded(const std::string& path, std::ifstream& file, std::uint64_t& size) {
    boost::system::error_code ec;
    // Only regular files: a device or a pipe has no end to upload up to.
    if (!fs::is_regular_file(path, ec)) return false;
    // Opening at the end lets tellg report the length without reading the file.
    file.open(path, std::ios::binary | std::ios::ate);
    if (!file) return false;
    const std::streamoff end = file.tellg();
    if (end < 0) return false;
    size = static_cast<std::uint64_t>(end);
    if (size > settings_.maxFileSize) {
        journal.write("File %s is too big to upload: %llu bytes", path.c_str(), static_cast<unsigned long long>(size));
        return false;
    }
    // Rewound so the block upload starts from the first byte.
    file.seekg(0);
    return static_cast<bool>(file);
}

// Looks for a firmware image in settings_.directory and, if one is found, uploads it block by
// block, applies it, reboots, reads back the version and deletes the file. Any failed step stops
// the update and leaves the file on disk for the next start.
void SundalLiteReader::fwUpdate() {
    boost::system::error_code ec;
    const fs::path directory(settings_.directory);
    if (!fs::is_directory(directory, ec)) return;
    std::string name;
    // Directory order is unspecified, so with several matching names any one of them may be
    // picked; an iteration error ends the search.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (std::regex_match(candidate, kFirmwareName) && fs::is_regular_file(it->path(), ec)) {
            name = candidate;
            break;
        }
    }
    if (name.empty()) return;
    const std::string path = (directory / name).string();
    std::ifstream file;
    // openBounded stores the length in fileSize_, which prepareFwUpdate and sendBlocks read, so it
    // must come first.
    if (!openBounded(path, file, fileSize_)) return;
    if (!prepareFwUpdate(file)) return;
    if (!updadeFwBlocks(file)) return;
    if (!fwApplyUpdate()) return;
    // Closed before the reboot, which can take until the device wait limit.
    file.close();
    if (!rebootAndWaitUp()) return;
    std::string version;
    std::string serial;
    if (!getDeviceInfo(version, serial)) return;
    journal.write("Sundal firmware updated to version %s", version.c_str());
    // Deletion comes only after the rebooted terminal has answered with its device information.
    if (!fs::remove(path, ec) || ec) journal.write("Failed to remove %s file", path.c_str());
}

// The announced size is fileSize_, set by openBounded; the stream itself is not read here.
bool SundalLiteReader::prepareFwUpdate(std::ifstream&) {
    sundal::commands::Service command;
    command.mutable_prepare_update()->set_size(static_cast<std::uint32_t>(fileSize_));
    std::string answer;
    // Anything but success stops the update: a firmware step the terminal
    // did not confirm must not be followed by the next one.
    if (exchanger_->sendMessage(Module::Service, command, answer, kFirmwarePrepareTimeoutMs) != kSuccess) {
        journal.write("Failed to firmware_update::Prepare");
        return false;
    }
    return true;
}

// Firmware blocks go through the common block sender in firmware mode.
bool SundalLiteReader::updadeFwBlocks(std::ifstream& file) { return sendBlocks(file, true); }

// Applied only after every block was confirmed; fwUpdate then reboots the terminal.
bool SundalLiteReader::fwApplyUpdate() {
    sundal::commands::Service command;
    command.mutable_apply_update();
    std::string answer;
    if (exchanger_->sendMessage(Module::Service, command, answer, kFirmwareApplyTimeoutMs) != kSuccess) {
        journal.write("Failed to firmware_update::Apply");
        return false;
    }
    return true;
}

// Every block carries kBlockSize bytes: the file's bytes, then zeros after
// its end. The read that meets the end is the last block, so a file of a
// whole number of blocks is followed by one block of zeros. Never more than
// the size announced is read, should the file grow meanwhile.
bool SundalLiteReader::sendBlocks(std::ifstream& file, bool firmware) {
    std::array<char, kBlockSize> block;
    // Reads are capped by the size announced to the terminal, not by the file's current end.
    std::uint64_t left = fileSize_;
    for (int index = 0;; ++index) {
        block.fill(0);
        // With a file of one and a half blocks, the first read gets kBlockSize bytes and the
        // second half a block, which ends the loop after two sends; an empty file sends one block
        // of zeros.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockSize));
        file.read(block.data(), static_cast<std::streamsize>(want));
        const std::size_t got = static_cast<std::size_t>(file.gcount());
        left -= got;
        sundal::commands::Service command;
        std::string* data = firmware ? command.mutable_update_block()->mutable_data()
                                     : command.mutable_upload_block_of_config()->mutable_data();
        // The whole block is sent every time, so a short last read goes out zero-padded.
        data->assign(block.data(), block.size());
        std::string answer;
        if (exchanger_->sendMessage(Module::Service, command, answer, kBlockTimeoutMs) != kSuccess) {
            if (firmware)
                journal.write("Failed to firmware_update::UpdateBlock %d", index);
            else
                journal.write("Failed to upload_config::UploadBlock %d", index);
            return false;
        }
        // Only a short read ends the loop, so a file of exactly two blocks is sent as three, the
        // last all zeros.
        if (got < kBlockSize) return true;
    }
}

// Uploads config.zip from settings_.directory, asks the terminal to check it and journals the
// files it reports; the file is never deleted, so it is uploaded on every start.
void SundalLiteReader::uploadConfigs() {
    const std::string path = (fs::path(settings_.directory) / kConfigFileName).string();
    std::ifstream file;
    if (!openBounded(path, file, fileSize_)) return;

    sundal::commands::Service prepare;
    // Like the firmware, the size announced is fileSize_ as set by openBounded.
    prepare.mutable_prepare_for_config()->set_size(static_cast<std::uint32_t>(fileSize_));
    std::string answer;
    if (exchanger_->sendMessage(Module::Service, prepare, answer, kConfigPrepareTimeoutMs) != kSuccess) {
        journal.write("Failed to upload_config::Prepare");
        return;
    }
    // A failed block still gets the check: the terminal reports what it holds.
    sendBlocks(file, false);

    sundal::commands::Service check;
    check.mutable_check_configuration();
    if (exchanger_->sendMessage(Module::Service, check, answer, kConfigCheckTimeoutMs) != kSuccess) {
        journal.write("Failed to upload_config::CheckConfiguration");
        return;
    }
    sundal::srv::upload_config::Configuration configuration;
    if (!configuration.ParseFromString(answer)) {
        journal.write("Failed to parse upload_config::Configuration answer");
        return;
    }
    // One journal line per file the terminal reports, with its size and CRC32.
    for (const auto& f : configuration.files())
        journal.write("\t file %s %d bytes crc32: 0x%0X", f.name().c_str(), static_cast<int>(f.size()),
                      static_cast<unsigned>(f.crc32()));
}

}  // namespace reader
