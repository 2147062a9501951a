// The external terminal's start-up: reboot and wait, device information,
// firmware and configuration upload, against the terminal simulator.
#include <zu/reader/sundal_lite_reader.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zu/reader/request_tlv.h>
#include <zu/reader/sundal_exchanger.h>
#include <zu/utilkit/serial_transport.h>
#include <zu/utilkit/tcp_transport.h>

#include "sundal_test_support.h"

namespace fs = boost::filesystem;

namespace reader {
namespace {

using zu::testing::SimulatorSuite;
using zu::testing::TestJournal;

std::string sha1Hex(const std::string& path) {
    std::uint8_t digest[20];
    EXPECT_EQ(getFileSHA1(path.c_str(), digest, sizeof digest), 1);
    std::string out;
    for (const std::uint8_t b : digest) out += (boost::format("%02x") % unsigned(b)).str();
    return out;
}

std::string writeFile(const fs::path& path, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    std::ofstream(path.string(), std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

class SundalStartupTest : public SimulatorSuite, public ::testing::WithParamInterface<bool> {
protected:
    SundalStartupTest()
        : directory_(fs::temp_directory_path() / fs::unique_path("sundal-startup-%%%%-%%%%")) {}
    ~SundalStartupTest() override {
        boost::system::error_code ec;
        fs::remove_all(directory_, ec);
    }

    // Starts a reader on the test's link; its constructor runs the start-up.
    std::unique_ptr<SundalLiteReader> start(std::uint32_t waitLimitMs = 2000, bool waitForever = false,
                                            std::uint32_t settleMs = 0) {
        boost::shared_ptr<transport::TransportBase> link;
        if (GetParam())
            link = boost::make_shared<transport::SerialTransport>(sim().ptyPath());
        else
            link = boost::make_shared<transport::TcpTransport>(
                transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())}, true);
        SundalLiteReader::StartupSettings settings;
        settings.rebootSettleMs = settleMs;
        settings.deviceWaitLimitMs = waitLimitMs;
        settings.devicePollPeriodMs = 20;
        settings.directory = directory_.string();
        return std::make_unique<SundalLiteReader>(waitForever,
                                                  boost::make_shared<SundalExchanger>(link, journal.ptr()), 0, true,
                                                  false, journal.ptr(), settings);
    }

    fs::path directory_;
    TestJournal journal;
};

// Without the directory: reboot, polls until the terminal answers (those it
// ignores while it reboots), then two device-information requests. A refused
// reboot is written and the wait still follows.
TEST_P(SundalStartupTest, RebootsAndWaitsForTheTerminal) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "reboot refused" : "reboot answered");
        sim().reset();
        journal.clear();
        sim().set(R"("reboot_silence_ms": 250)");
        // Code 10 writes no line of the link's own.
        if (refused) sim().fault(R"("match": "reboot_device", "kind": "result", "result": 3, "failure": {"code": 10})");
        auto reader = start();
        const auto records = sim().records();
        ASSERT_GE(records.size(), 5u);
        EXPECT_EQ(records[0].command, "reboot_device");
        EXPECT_EQ(records[0].text(), R"({"mode":0})");
        std::size_t answered = 0;
        for (std::size_t i = 1; i < records.size(); ++i) {
            EXPECT_EQ(records[i].command, "read_device_info");
            EXPECT_EQ(records[i].ignored, i < records.size() - 3) << i;
            answered += !records[i].ignored;
        }
        EXPECT_EQ(answered, 3u);
        // Each poll the rebooting terminal ignored is one failed exchange.
        std::vector<std::string> expected;
        if (refused) expected.push_back("Failed to misc::Reboot");
        expected.insert(expected.end(), records.size() - 4,
                        "Failed to read header from transport level! result: 0 rcvdLen: 0");
        EXPECT_EQ(journal.lines(), expected);

        std::string version;
        std::string serial;
        EXPECT_TRUE(reader->getDeviceInfo(version, serial));
        EXPECT_EQ(version, "1.0.0");
        EXPECT_EQ(serial, "SN-0001");
    }
}

// A refusal that comes after its exchange has timed out is read by the next
// exchange as a stale answer and skipped (a serial line), or lost with the
// connection the time-out ended: the lines of both say nothing about the
// start-up, and how many there are is the machine's.
std::vector<std::string> withoutLateAnswers(const std::vector<std::string>& lines) {
    const std::string timedOut = "Failed to read header from transport level! result: 0 rcvdLen: 0";
    const std::string skipped = "Wrong MSGID! received: 0x[0-9A-F]{2} expected: 0x[0-9A-F]{2} Skip message\\.";
    std::vector<std::string> kept;
    for (const auto& line : lines)
        if (line != timedOut && !::testing::Matches(::testing::MatchesRegex(skipped))(line)) kept.push_back(line);
    return kept;
}

// A terminal that refuses every request while it reboots: the start-up gives
// up waiting at its limit and goes on. The refusals come at once, or each
// later than a poll waits for it (a busy terminal or machine). The limit is
// counted from the end of the settle time after the reboot, so the give-up
// comes no earlier than both together.
TEST_P(SundalStartupTest, GivesUpWaitingAndStartsAnyway) {
    constexpr std::uint32_t kLimitMs = 300;
    const struct {
        int refusalDelayMs;
        std::uint32_t settleMs;
    } rows[] = {{0, 0}, {250, 0}, {0, 500}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "refusal delay " << row.refusalDelayMs << ", settle " << row.settleMs);
        sim().reset();
        journal.clear();
        sim().set(R"("reboot_silence_ms": 60000, "silent_failure": true, "silent_failure_delay_ms": )" +
                  std::to_string(row.refusalDelayMs));
        const auto began = std::chrono::steady_clock::now();
        auto reader = start(kLimitMs, false, row.settleMs);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_GE(tookMs, row.settleMs + kLimitMs);
        const auto records = sim().records();
        EXPECT_EQ(records.front().command, "reboot_device");
        const auto lines = journal.lines();
        const auto kept = withoutLateAnswers(lines);
        EXPECT_EQ(kept, (std::vector<std::string>{"Failed to wait device after reboot",
                                                  "Failed to misc::ReadDeviceInfo ",
                                                  "Failed to misc::ReadDeviceInfo "}));
        // The late row shows lines that only late refusals leave.
        if (row.refusalDelayMs > 0) EXPECT_LT(kept.size(), lines.size());
    }
}

// Waiting for ever outlasts the limit: the terminal that answers late is
// still waited for, and the start-up goes on with it.
TEST_P(SundalStartupTest, WaitsForEverWhenAsked) {
    sim().set(R"("reboot_silence_ms": 1500)");
    auto reader = start(100, true);
    const auto records = sim().records();
    ASSERT_GE(records.size(), 5u);
    std::size_t answered = 0;
    for (const auto& r : records) answered += r.command == "read_device_info" && !r.ignored;
    EXPECT_EQ(answered, 3u);
    for (const auto& line : journal.lines()) EXPECT_NE(line, "Failed to wait device after reboot");
}

TEST_P(SundalStartupTest, UpdatesTheFirmwareFromTheFirstMatchingImage) {
    fs::create_directories(directory_);
    writeFile(directory_ / "reader-a.bin.P.signed", 4097);
    writeFile(directory_ / "reader-b.bin.P.signed", 100);
    writeFile(directory_ / "reader-x.bin.P.signed.old", 10);
    writeFile(directory_ / "firmware.bin", 10);
    // The first image in the order the directory lists them is the one used.
    std::string first;
    for (fs::directory_iterator it(directory_), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name == "reader-a.bin.P.signed" || name == "reader-b.bin.P.signed") {
            first = name;
            break;
        }
    }
    const std::string firstPath = (directory_ / first).string();
    const std::string sha1 = sha1Hex(firstPath);
    const std::uint64_t size = fs::file_size(firstPath);

    auto reader = start();
    std::vector<std::string> commands;
    for (const auto& r : sim().records()) commands.push_back(r.command);
    std::vector<std::string> expected = {"reboot_device", "read_device_info", "read_device_info", "read_device_info",
                                         "prepare_update"};
    expected.insert(expected.end(), size / 4096 + 1, "update_block");
    for (const char* c : {"apply_update", "reboot_device", "read_device_info", "read_device_info"})
        expected.push_back(c);
    EXPECT_EQ(commands, expected);

    const auto state = sim().state();
    ASSERT_EQ(state["firmware_uploads"].Size(), 1u);
    const auto& upload = state["firmware_uploads"][0];
    EXPECT_EQ(upload["size"].GetUint64(), size);
    EXPECT_EQ(upload["sha1"].GetString(), sha1);
    EXPECT_EQ(upload["block_sizes"].Size(), 1u);
    EXPECT_EQ(upload["block_sizes"][0].GetInt(), 4096);
    EXPECT_TRUE(upload["filler_zero"].GetBool());
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"Sundal firmware updated to version 1.1.0"});
    EXPECT_FALSE(fs::exists(firstPath));
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 3);
}

// Only names that end as the image's do: a renamed or kept-back copy is no
// image, and the start-up goes on without an update.
TEST_P(SundalStartupTest, LeavesFilesWithAnotherEndingAlone) {
    fs::create_directories(directory_);
    writeFile(directory_ / "reader-x.bin.P.signed.old", 10);
    writeFile(directory_ / "reader-y.bin.P.signedx", 10);
    auto reader = start();
    std::vector<std::string> commands;
    for (const auto& r : sim().records()) commands.push_back(r.command);
    EXPECT_EQ(commands, (std::vector<std::string>{"reboot_device", "read_device_info", "read_device_info",
                                                  "read_device_info"}));
    EXPECT_TRUE(fs::exists(directory_ / "reader-x.bin.P.signed.old"));
}

struct BlockCase {
    const char* what;
    std::size_t size;
    unsigned blocks;
};

TEST_P(SundalStartupTest, UploadsTheConfigurationInWholeBlocks) {
    const BlockCase cases[] = {
        {"empty", 0, 1}, {"one byte", 1, 1}, {"one block", 4096, 2}, {"one block and a byte", 4097, 2},
    };
    fs::create_directories(directory_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset();
        journal.clear();
        const std::string data = writeFile(directory_ / "config.zip", c.size);
        auto reader = start();
        std::vector<std::string> tail;
        for (const auto& r : sim().records())
            if (r.module == 7) tail.push_back(r.command);
        std::vector<std::string> expected = {"prepare_for_config"};
        expected.insert(expected.end(), c.blocks, "upload_block_of_config");
        expected.push_back("check_configuration");
        EXPECT_EQ(tail, expected);

        const auto state = sim().state();
        const auto& upload = state["config_uploads"][0];
        EXPECT_EQ(upload["size"].GetUint64(), c.size);
        EXPECT_EQ(upload["blocks"].GetUint(), c.blocks);
        EXPECT_TRUE(upload["filler_zero"].GetBool());
        // The simulator reports a file that is no zip archive as itself.
        boost::crc_32_type crc;
        crc.process_bytes(data.data(), data.size());
        EXPECT_EQ(journal.lines(),
                  std::vector<std::string>{(boost::format("\t file config.zip %d bytes crc32: 0x%X") % c.size %
                                            crc.checksum())
                                               .str()});
        EXPECT_TRUE(fs::exists(directory_ / "config.zip"));  // uploaded again at every start
    }
}

struct StepFailure {
    const char* what;
    const char* fault;
    std::vector<std::string> lines;
    std::vector<std::string> service;  // the module-7 commands sent
    bool imageKept;
    int result = 3;  // the answer's result byte: anything but 2 fails the step
    const char* payload = nullptr;  // the answer's body instead of a failure record
};

TEST_P(SundalStartupTest, AFailedStepEndsOnlyItsOwnUpdate) {
    const std::string config = "\t file config.zip 5 bytes crc32: 0x3610A686";
    const std::vector<StepFailure> cases = {
        // The wait for the terminal and the updates still follow.
        {"reboot refused",
         R"("match": "reboot_device", )",
         {"Failed to misc::Reboot", "Sundal firmware updated to version 1.1.0", config},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         false},
        {"firmware prepare refused",
         R"("match": "prepare_update", )",
         {"Failed to firmware_update::Prepare", config},
         {"prepare_update", "prepare_for_config", "upload_block_of_config", "check_configuration"},
         true},
        {"second firmware block refused",
         R"("match": "update_block", "skip": 1, )",
         {"Failed to firmware_update::UpdateBlock 1", config},
         {"prepare_update", "update_block", "update_block", "prepare_for_config", "upload_block_of_config",
          "check_configuration"},
         true},
        {"apply refused",
         R"("match": "apply_update", )",
         {"Failed to firmware_update::Apply", config},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         true},
        // The poll after the update's reboot is the 4th device request, its
        // information request the 5th: without an answer the image stays.
        {"no device information after the update",
         R"("match": "read_device_info", "skip": 4, )",
         {"Failed to misc::ReadDeviceInfo ", config},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         true},
        {"configuration block refused: the check still follows",
         R"("match": "upload_block_of_config", )",
         {"Sundal firmware updated to version 1.1.0", "Failed to upload_config::UploadBlock 0", config},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         false},
        {"firmware prepare answered with neither success nor failure",
         R"("match": "prepare_update", )",
         {"Failed to firmware_update::Prepare", config},
         {"prepare_update", "prepare_for_config", "upload_block_of_config", "check_configuration"},
         true,
         7},
        {"second firmware block answered with result 0",
         R"("match": "update_block", "skip": 1, )",
         {"Failed to firmware_update::UpdateBlock 1", config},
         {"prepare_update", "update_block", "update_block", "prepare_for_config", "upload_block_of_config",
          "check_configuration"},
         true,
         0},
        {"device information unreadable after the update",
         R"("match": "read_device_info", "skip": 4, )",
         {"Failed to parse misc::ReadDeviceInfo answer!", config},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         true,
         2,
         "FF"},
        {"configuration check answer unreadable",
         R"("match": "check_configuration", )",
         {"Sundal firmware updated to version 1.1.0", "Failed to parse upload_config::Configuration answer"},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         false,
         2,
         "FF"},
        {"configuration prepare refused",
         R"("match": "prepare_for_config", )",
         {"Sundal firmware updated to version 1.1.0", "Failed to upload_config::Prepare"},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config"},
         false},
        {"configuration check refused",
         R"("match": "check_configuration", )",
         {"Sundal firmware updated to version 1.1.0", "Failed to upload_config::CheckConfiguration"},
         {"prepare_update", "update_block", "update_block", "apply_update", "prepare_for_config",
          "upload_block_of_config", "check_configuration"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim().reset();
        journal.clear();
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        writeFile(directory_ / "reader-1.bin.P.signed", 5000);
        std::ofstream((directory_ / "config.zip").string()) << "hello";
        const std::string body =
            c.payload != nullptr ? R"("payload": ")" + std::string(c.payload) + "\"" : R"("failure": {"code": 10})";
        sim().fault(std::string(c.fault) + R"("kind": "result", "result": )" + std::to_string(c.result) + ", " + body);
        auto reader = start();
        std::vector<std::string> service;
        for (const auto& r : sim().records())
            if (r.module == 7) service.push_back(r.command);
        EXPECT_EQ(service, c.service);
        EXPECT_EQ(journal.lines(), c.lines);
        EXPECT_EQ(fs::exists(directory_ / "reader-1.bin.P.signed"), c.imageKept);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, SundalStartupTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pty" : "Tcp"; });

}  // namespace
}  // namespace reader
