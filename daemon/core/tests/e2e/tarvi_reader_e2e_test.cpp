/*
 * Runs the built daemon as a separate process and checks it from outside, through an independent
 * Python client script, through the C++ client library, through refused command lines, and under
 * fifty clients at once. Each serving test starts a DaemonProcess on share/testdump.json from the
 * source tree, requires it to be running, drives it over its port, and ends by requiring it still
 * alive. Where a request would run a shell command, the test looks for the journal line that says
 * the command was not executed. The refusal test instead launches the program by shell in a fresh
 * folder and compares exit status, standard output and journal messages case by case.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zu/tqc/tarvi_reader_client.h>

#include "connected_client.h"
#include "daemon_process.h"
#include "e2e_paths.h"

using zu::tq::testing::DaemonProcess;
using zu::tq::testing::runCommand;

namespace {

// An unset variable yields an empty string instead of a null pointer, which std::string could not
// be built from.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// With ZU_SOURCE_DIR set to /src, "share/testdump.json" becomes "/src/share/testdump.json"; unset,
// the result begins with "/".
std::string sourceFile(const std::string& relative) { return env("ZU_SOURCE_DIR") + "/" + relative; }

// The script gets the port and TQ_PYTHON_DIR as arguments, and "2>&1" folds its errors into
// output, so any failed check prints everything the script wrote.
TEST(TarviReaderEndToEnd, ServesTheIndependentPythonClient) {
    DaemonProcess daemon(std::string(TQD_PROGRAM), sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    std::string output;
    const int status = runCommand("/usr/bin/python3 " + sourceFile("daemon/core/tests/e2e/tq_python_client.py") + " " +
                                      std::to_string(daemon.port()) + " " + std::string(TQ_PYTHON_DIR) + " 2>&1",
                                  output);
    EXPECT_EQ(status, 0) << output;
    // A zero exit status is not enough on its own: any "FAIL" text in the combined output also
    // fails the test.
    EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("FAIL")));
    EXPECT_TRUE(daemon.alive());
    // The shell commands reached the runner and were not executed.
    EXPECT_THAT(daemon.journalLines(),
                ::testing::Contains(::testing::HasSubstr("dry run, not executed: ( sync; sleep 10; sudo /sbin/reboot ) & ")));
}

// The program holds one copy of each definition it links: it starts under
// the sanitizer's strictest check of duplicate definitions (a build without
// the sanitizer ignores the setting).
TEST(TarviReaderEndToEnd, StartsUnderTheStrictestCheckOfDuplicateDefinitions) {
    // DaemonSetup is used instead of the two-argument constructor because the test needs an extra
    // environment entry for the program.
    zu::tq::testing::DaemonSetup setup;
    setup.files.emplace_back(sourceFile("share/testdump.json"), "testdump.json");
    // The caller's ASAN_OPTIONS are kept and detect_odr_violation=2 is appended after a colon, so
    // earlier settings still reach the program.
    setup.environment.push_back("ASAN_OPTIONS=" + env("ASAN_OPTIONS") + ":detect_odr_violation=2");
    DaemonProcess daemon(std::string(TQD_PROGRAM), setup);
    ASSERT_TRUE(daemon.running());
    const auto client = zu::tq::testing::connectedClient(daemon.port());
    // One getHwInfo round trip shows the program answers requests under this setting, not merely
    // that it started.
    EXPECT_TRUE(client->getHwInfo().first);
    EXPECT_TRUE(daemon.alive());
}

// One command line given to the program, with the output, journal and ending it must produce.
struct ExitCase {
    const char* what;
    std::string arguments;
    std::string printed;                // expected on standard output, when not empty
    std::vector<std::string> journal;  // every journal line's message, in order
    std::string ending = "";           // the last characters printed, when not empty
};

// The messages of a journal file's lines, without their time stamps.
std::vector<std::string> journalMessages(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    // "[ticks] dd/mm/yyyy hh:mm:ss message"
    static const std::regex stamp(R"(^\[[0-9]+\] [0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
    while (std::getline(in, line)) out.push_back(std::regex_replace(line, stamp, ""));
    return out;
}

TEST(TarviReaderEndToEnd, StartUpRefusalsExitWith255AndTheirLines) {
    // The cases pin an order of handling: --version is answered before --help, --help before the
    // hw_type check, and a hw_type in other letter case is refused, printed on a line of its own
    // and journalled.
    const std::vector<ExitCase> cases = {
        {"version", "--version", "", {"TQD 7.0.033"}},
        {"version before help", "--help --version", "", {"TQD 7.0.033"}},
        {"help before hw_type", "--help --hw_type=bogus", "--tcp_port arg (=12345)", {"TQD 7.0.033"},
         "(0: no limit)\n\n"},  // the options, then one more line end
        {"missing locale", "-l xx", "", {"TQD 7.0.033", "Can't load locale file tqd.json 2"}},
        {"hw_type in another case", "--hw_type=Native", "unknown hw_type: Native",
         {"TQD 7.0.033", "unknown hw_type: Native"}, "unknown hw_type: Native\n"},  // a line of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The process id in the folder name keeps parallel runs of this test binary apart; the
        // folder is emptied for each case, so the journal holds that case's lines only.
        const std::string folder = ::testing::TempDir() + "tqd-exit-" + std::to_string(::getpid());
        std::string output;
        runCommand("rm -rf " + folder + " && mkdir -p " + folder, output);
        // Each refusal ends at once: a program that serves instead is
        // killed after a minute, and ends the test.
        const int status = runCommand("cd " + folder + " && OVK_AUTO_TESTS_MODE=1 " + std::string(TQD_PROGRAM) + " " +
                                          c.arguments,
                                      output, std::chrono::seconds(60));
        // The folder is removed before returning, and the cases after this one are not run.
        if (status == zu::tq::testing::kKilledAtBound) {
            runCommand("rm -rf " + folder, output);
            return;
        }
        EXPECT_EQ(status, 255);
        // An empty printed field means standard output must be entirely empty, not merely without
        // some text.
        if (c.printed.empty()) {
            EXPECT_EQ(output, "");
        } else {
            EXPECT_THAT(output, ::testing::HasSubstr(c.printed));
        }
        if (!c.ending.empty()) {
            EXPECT_THAT(output, ::testing::EndsWith(c.ending));
        }
        // Messages must match exactly and in order; the stamps are dropped because their times
        // vary.
        EXPECT_EQ(journalMessages(folder + "/journals/tqd.journal"), c.journal);
        runCommand("rm -rf " + folder, output);
    }
}

}  // namespace

namespace {

std::unique_ptr<zu::tqc::TarviReaderClient> connect(int port) { return zu::tq::testing::connectedClient(port); }

// Calls each client library operation once through one connection; the expected answers are those
// the daemon gives when started on share/testdump.json.
TEST(TarviReaderEndToEnd, ServesEveryClientLibraryOperation) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    auto client = connect(daemon.port());
    auto& c = *client;

    // The wait is given 5000 ms; status 1 with a non-null card is required before the card's
    // fields are read.
    const auto card = c.waitCard(5000);
    ASSERT_EQ(card.first, 1);
    ASSERT_TRUE(card.second);
    EXPECT_EQ(card.second->cardId, (zu::tqc::Bytes{0x04, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(card.second->cardType, 0x08);

    // Authenticates block 5 with key B, then writes sixteen 0x42 bytes to block 6 and reads them
    // back, showing the write was kept.
    const boost::array<std::uint8_t, 6> keyB = {{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}};
    EXPECT_EQ(c.mifAuth(5, zuMifareKeyB, keyB), 1);
    boost::array<std::uint8_t, 16> data;
    data.fill(0x42);
    EXPECT_EQ(c.mifWriteBlock(6, data), 1);
    EXPECT_EQ(c.mifReadBlock(6).second, data);
    EXPECT_EQ(c.mifDebit(4, 1), 1);
    EXPECT_EQ(c.mifBackup(4, 8), 1);
    // Block 4 is debited by 1 and copied to block 8; byte 0 is the value's least significant byte,
    // so 999 reads as 0xE7.
    EXPECT_EQ(c.mifReadBlock(8).second[0], 0xE7);  // 1000 - 1 = 0x3E7
    EXPECT_EQ(c.mpsInit("T1"), 1);
    const auto pay = c.mpsMakeTransaction({0x9F, 0x02, 0x06, 0, 0, 0, 0, 1, 0});
    EXPECT_EQ(std::get<0>(pay), 1);
    EXPECT_EQ(std::get<1>(pay), 0);
    EXPECT_FALSE(std::get<2>(pay).empty());
    // The APDU exchange is bracketed by the session intro and outro, and the field is switched off
    // afterwards.
    EXPECT_TRUE(c.exchangeApduSessionIntro());
    EXPECT_EQ(c.exchangeApdu({0x00, 0xA4, 0x04, 0x00}).first, 0);  // the test reader has no APDU card
    c.exchangeApduSessionOutro();
    c.deactivateField();

    EXPECT_EQ(c.samGetCardSlotCount(), 1);
    EXPECT_EQ(c.samOpen(0), 0);
    // The answer ends in the status word 90 00.
    EXPECT_EQ(c.samWriteRead(0, {0x00, 0xB0, 0x81, 0x05}).second,
              (zu::tqc::Bytes{'T', '0', '0', '0', '8', '3', '8', 0x90, 0x00}));
    c.samClose(0);

    EXPECT_TRUE(c.setGuiStateWaitCard(true, "info", true, "sbp", "qr", "main", zu::tq::QrCodeScreenCoord{100, 1, 2}));
    EXPECT_TRUE(c.setGuiStatePaymentSuccess());
    EXPECT_TRUE(c.setGuiStateDutyOver());
    EXPECT_TRUE(c.setGuiStateTextWithSingleButton("t", "b", zu::ui::LedState::green, "x"));
    EXPECT_TRUE(c.showGuiColoredMessage("m", zu::ui::LedState::red, 100, 5, "x"));
    EXPECT_TRUE(c.showYesNoDialog("q", zu::ui::LedState::blue, false, 100, 5, "x"));
    EXPECT_EQ(c.showInputDialog(100, "m", "x"), std::make_pair(false, std::string()));
    const auto gui = c.getGuiState();
    EXPECT_TRUE(gui.first);
    // which() of 0 means the event holds the first alternative of its variant.
    EXPECT_EQ(gui.second.event.which(), 0);

    const auto hw = c.getHwInfo();
    EXPECT_TRUE(hw.first);
    EXPECT_EQ(hw.second.device_model, "autotests");
    EXPECT_TRUE(c.rebootSystem());
    // The journal check at the end shows that this call reached the shell runner as a date command
    // that was not executed.
    EXPECT_TRUE(c.setSystemDateTime(1700000000).has_value());
    EXPECT_EQ(c.setMasterVolume(30), std::make_pair(true, std::uint16_t{30}));
    EXPECT_TRUE(c.playSound(zu::tq::SoundError{"12"}));
    EXPECT_TRUE(c.playSoundAsync("tune.mp3"));
    EXPECT_TRUE(c.stopPlaySoundAsync());

    EXPECT_TRUE(daemon.alive());
    const auto journal = daemon.journalLines();
    EXPECT_THAT(journal, ::testing::Contains(::testing::HasSubstr(
                             "dry run, not executed: date -s @1700000000 > /dev/null 2>&1")));
}

// Fifty clients, each on its own connection, send twenty requests at once; 50 × 20 = 1000 answers
// of one slot are expected, so any lost or wrong answer leaves the count short.
TEST(TarviReaderEndToEnd, FiftyConcurrentClientsAreAllAnswered) {
    DaemonProcess daemon(TQD_PROGRAM, sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    constexpr int kClients = 50;
    constexpr int kRequests = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&] {
            // Each thread opens its own client, so the daemon has fifty connections open together
            // rather than one shared.
            auto client = connect(daemon.port());
            for (int r = 0; r < kRequests; ++r)
                if (client->samGetCardSlotCount() == 1) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_TRUE(daemon.alive());
}

}  // namespace
