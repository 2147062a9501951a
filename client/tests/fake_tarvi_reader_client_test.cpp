/*
 * Checks FakeTarviReaderClient in three ways: its answers without any daemon, that its canned
 * operations send nothing on a live connection, and that rebootSystem exits the process with
 * status 0. expectCannedAnswers holds the whole table of fixed results and is shared by the first
 * two tests. The second test calls the base class's stopPlaySoundAsync once before that table and
 * once after it. The daemon's log must then hold exactly those two requests, so any request a
 * canned operation sent would show between them.
 */
#include <zu/tqc/fake_tarvi_reader_client.h>

#include "python_daemon.h"
#include "wait_until.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zu {
namespace tqc {
namespace {

// Every canned answer but the reboot's.
void expectCannedAnswers(CasInterface& cas) {
    // Each half of the pair comes from its own call: waitCard gives 0 and no card every time.
    EXPECT_EQ(cas.waitCard(100).first, 0);
    EXPECT_FALSE(cas.waitCard(100).second);
    EXPECT_TRUE(cas.exchangeApduSessionIntro());
    // For any block number, the result is 0 with an all-zero 16-byte block.
    EXPECT_EQ(cas.mifReadBlock(7), std::make_pair(0, boost::array<std::uint8_t, 16>{}));
    EXPECT_EQ(cas.mpsInit("x"), 1);
    // This is the same tuple the real client gives with no daemon in tarvi_reader_client_test.cpp.
    EXPECT_EQ(cas.mpsMakeTransaction({1}), std::make_tuple(0, 106, Bytes()));
    EXPECT_TRUE(cas.setGuiStateWaitCard(false, "", false, "", "", "", {}));
    // Both calls give back the timeout answer passed third: true gives true and false gives false.
    EXPECT_TRUE(cas.showYesNoDialog("", zu::ui::none, true, 0, 0, ""));
    EXPECT_FALSE(cas.showYesNoDialog("", zu::ui::none, false, 0, 0, ""));
    EXPECT_EQ(cas.showInputDialog(0, "", ""), std::make_pair(false, std::string()));
    const auto hw = cas.getHwInfo();
    EXPECT_TRUE(hw.first);
    EXPECT_EQ(hw.second.device_manufacturer, "IBM");
    EXPECT_EQ(hw.second.device_model, "PC");
    EXPECT_EQ(hw.second.home_dir, "/tmp/ovk");
    EXPECT_EQ(hw.second.platform, "");
    EXPECT_EQ(hw.second.reader_connection, "");
    EXPECT_EQ(cas.setSystemDateTime(5), std::uint64_t(0));
    EXPECT_FALSE(cas.getGuiState().first);
    EXPECT_EQ(cas.setMasterVolume(5), std::make_pair(false, std::uint16_t(0)));
    EXPECT_TRUE(cas.playSound(zu::tq::SoundRepeatPay{}));
    EXPECT_TRUE(cas.stopPlaySoundAsync());

    // The operations from here down are the ones the second test shows send nothing, not only the
    // ones whose results are checked.
    EXPECT_EQ(cas.exchangeApdu({0x00, 0xA4}), std::make_pair(0, Bytes()));
    EXPECT_EQ(cas.mifAuth(4, zuMifareKeyB, {}), 0);
    boost::array<std::uint8_t, 16> block{};
    block.fill(0xFF);
    EXPECT_EQ(cas.mifWriteBlock(4, block), 0);
    EXPECT_EQ(cas.mifDebit(4, 10), 0);
    EXPECT_EQ(cas.mifBackup(4, 5), 0);
    EXPECT_EQ(cas.samOpen(1), 0);
    EXPECT_EQ(cas.samWriteRead(1, {0x00, 0xB0}), std::make_pair(0, Bytes()));
    EXPECT_EQ(cas.samGetCardSlotCount(), 0);
    // These three return nothing, so they are called only so that a request from them would show
    // in the daemon's log.
    cas.exchangeApduSessionOutro();
    cas.deactivateField();
    cas.samClose(1);
    EXPECT_EQ(hw.second.system_version, "unknown");
    EXPECT_EQ(hw.second.serial_number, "unknown");
    // Alternative 0 of the event variant is the empty one.
    EXPECT_EQ(cas.getGuiState().second.event.which(), 0);  // no event
    EXPECT_TRUE(cas.playSound(zu::tq::SoundOk{}));
    EXPECT_TRUE(cas.playSoundAsync("beep.mp3"));
    EXPECT_TRUE(cas.showGuiColoredMessage("m", zu::ui::red, 10, 7, ""));
    // Every GUI state, whatever its arguments.
    const std::vector<std::pair<const char*, std::function<bool()>>> states = {
        {"PaymentSuccess", [&] { return cas.setGuiStatePaymentSuccess(); }},
        {"PaymentError", [&] { return cas.setGuiStatePaymentError(); }},
        {"PaymentUnavailable", [&] { return cas.setGuiStatePaymentUnavailable(); }},
        {"Error", [&] { return cas.setGuiStateError(); }},
        {"WaitingConnection", [&] { return cas.setGuiStateWaitingConnection(); }},
        {"NoNsi", [&] { return cas.setGuiStateNoNsi(); }},
        {"NsiReceiving", [&] { return cas.setGuiStateNsiReceiving(); }},
        {"NeedToStartDuty", [&] { return cas.setGuiStateNeedToStartDuty(); }},
        {"DutyOver", [&] { return cas.setGuiStateDutyOver(); }},
        {"CasBlocked", [&] { return cas.setGuiStateCasBlocked(); }},
        {"TimeSync", [&] { return cas.setGuiStateTimeSync(); }},
        {"TextWithoutButton", [&] { return cas.setGuiStateTextWithoutButton("t", zu::ui::red, "c"); }},
        {"TextWithSingleButton", [&] { return cas.setGuiStateTextWithSingleButton("t", "b", zu::ui::green, "c"); }},
        {"QrCodeWithSingleButton", [&] { return cas.setGuiStateQrCodeWithSingleButton("c", "qr", "b", "c"); }},
    };
    // The state's name is streamed into any failure, so a false result names its setter.
    for (const auto& state : states) EXPECT_TRUE(state.second()) << state.first;
}

// A cheap look before the daemon is started: bound as the daemon binds it.
bool portIsFree(int port) {
    // If no socket can be made, the port counts as taken, and the caller keeps waiting.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed at once, so another program may take the port before the daemon binds
    // it. The caller's try block covers that case.
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

TEST(FakeTarviReaderClient, AnswersWithoutADaemon) {
    FakeTarviReaderClient client;
    expectCannedAnswers(client);
}

// With a daemon where the base connects, 127.0.0.1:12345, calls of the base
// class reach it; the canned operations between two such calls (the three
// without a result too) send nothing.
TEST(FakeTarviReaderClient, SendsNothingOnItsConnection) {
    using zu::tq::testing::waitUntil;
    // A pointer, so construction can be tried again on each poll until one succeeds.
    std::unique_ptr<testing::PythonDaemon> daemon;
    // Another run of this test may hold the fixed port for a moment.
    waitUntil(
        [&daemon] {
            try {
                // The !daemon check keeps later polls from starting a second daemon. A throw
                // leaves the pointer null, so the next poll tries again.
                if (!daemon && portIsFree(12345)) daemon.reset(new testing::PythonDaemon(12345));
            } catch (const std::runtime_error&) {
            }
            return daemon != nullptr;
        },
        std::chrono::seconds(20));
    // The test is skipped, not failed, when the fixed port never frees.
    if (!daemon) GTEST_SKIP() << "127.0.0.1:12345 stays taken by another program";

    FakeTarviReaderClient client;
    // Its calls wait up to 5 minutes each for an answer: one that does not
    // come ends the daemon, and the test, after a minute.
    testing::DaemonWatchdog watchdog(std::chrono::minutes(1), *daemon);
    // Until its connection is up, a base call fails at once without sending.
    bool up = false;
    ASSERT_TRUE(waitUntil([&] { return up = up || client.TarviReaderClient::stopPlaySoundAsync(); },
                          std::chrono::seconds(20)));
    expectCannedAnswers(client);
    // This closes the bracket. The log is in order, so a canned request would appear between the
    // two stops.
    EXPECT_TRUE(client.TarviReaderClient::stopPlaySoundAsync());
    ASSERT_FALSE(watchdog.fired()) << "the calls through the connection had no answer within a minute";
    const std::string stop = R"({"fields":{},"type":28})";
    // Type 28 is the request stopPlaySoundAsync sends, as tarvi_reader_client_test.cpp also shows.
    EXPECT_EQ(daemon->requests(), std::vector<std::string>({stop, stop}));
}

TEST(FakeTarviReaderClientDeathTest, RebootEndsTheHostProcessWithStatusZero) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The threadsafe style re-runs the test binary for the child. The empty regex accepts any
    // output, so only an exit status of zero passes.
    EXPECT_EXIT(
        {
            FakeTarviReaderClient client;
            client.rebootSystem();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tqc
}  // namespace zu
