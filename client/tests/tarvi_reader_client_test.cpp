#include <zu/tqc/tarvi_reader_client.h>

#include "journal_file.h"
#include "python_daemon.h"
#include "tcp_table.h"
#include "wait_until.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace zu {
namespace tqc {
namespace {

using testing::DaemonWatchdog;
using testing::PythonDaemon;
using zu::tq::testing::JournalFile;
using zu::tq::testing::waitUntil;
using Clock = std::chrono::steady_clock;

TarviReaderClientCtorCtx context(int port, const JournalFile& journal, bool allowSendPendingData = true) {
    TarviReaderClientCtorCtx ctx;
    ctx.allowSendPendingData = allowSendPendingData;
    ctx.journal = journal.ptr();
    ctx.host = "127.0.0.1";
    ctx.port = port;
    ctx.exchangeTimeoutMs = 30000;  // generous: a loaded machine must not fail a good exchange
    return ctx;
}

// True once a request gets its answer, within a minute: the connection is
// up then. Where sends wait for the connection the first try waits;
// elsewhere each try fails at once until it is up. The daemon logs the
// request that got through.
bool answering(TarviReaderClient& client) {
    return waitUntil([&client] { return client.samGetCardSlotCount() == 2; });
}

// Connected before each test, so operations run on the calling thread;
// the tests of the connection's coming and going start without waiting.
class ClientAgainstPythonDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(answering(*client)); }

    PythonDaemon daemon;
    JournalFile journal;
    std::unique_ptr<TarviReaderClient> client{new TarviReaderClient(context(daemon.port(), journal))};
};

struct OperationCase {
    const char* what;
    std::function<void(TarviReaderClient&)> run;  // runs the operation and checks its result
    const char* request;                           // what the Python daemon decoded
};

TEST_F(ClientAgainstPythonDaemon, EveryOperationWritesItsRequestAndReadsItsResponse) {
    using B = Bytes;
    const OperationCase cases[] = {
        {"waitCard", [](TarviReaderClient& c) {
             const auto r = c.waitCard(3);
             EXPECT_EQ(r.first, 1);
             ASSERT_TRUE(r.second);
             EXPECT_EQ(r.second->cardId, (B{3, 0, 0, 0}));
             EXPECT_EQ(r.second->cardType, 3);
             EXPECT_TRUE(r.second->qdlApplication);
         }, R"({"fields":{"timeout":3},"type":1})"},
        {"waitCard(0) sends no field and still yields a card", [](TarviReaderClient& c) {
             const auto r = c.waitCard(0);
             EXPECT_EQ(r.first, 0);
             ASSERT_TRUE(r.second);
             EXPECT_TRUE(r.second->cardId.empty());
             EXPECT_FALSE(r.second->qdlApplication);
         }, R"({"fields":{},"type":1})"},
        {"exchangeApdu", [](TarviReaderClient& c) {
             EXPECT_EQ(c.exchangeApdu(B{0x00, 0xA4}), std::make_pair(1, B{0x00, 0xA4, 0x90, 0x00}));
         }, R"({"fields":{"data":"00a4"},"type":9})"},
        {"exchangeApdu writes an empty APDU", [](TarviReaderClient& c) {
             EXPECT_EQ(c.exchangeApdu(B{}), std::make_pair(1, B{0x90, 0x00}));
         }, R"({"fields":{"data":""},"type":9})"},
        {"exchangeApduSessionIntro", [](TarviReaderClient& c) { EXPECT_TRUE(c.exchangeApduSessionIntro()); },
         R"({"fields":{},"type":10})"},
        {"exchangeApduSessionOutro", [](TarviReaderClient& c) { c.exchangeApduSessionOutro(); },
         R"({"fields":{},"type":11})"},
        {"mifAuth", [](TarviReaderClient& c) {
             EXPECT_EQ(c.mifAuth(4, zuMifareKeyA, {{1, 2, 3, 4, 5, 6}}), 4 + 0x60 + 21);
         }, R"({"fields":{"block_num":4,"key":"010203040506","key_type":96},"type":2})"},
        {"mifReadBlock", [](TarviReaderClient& c) {
             const auto r = c.mifReadBlock(5);
             EXPECT_EQ(r.first, 1);
             EXPECT_EQ(r.second[0], 5);
             EXPECT_EQ(r.second[15], 20);
         }, R"({"fields":{"block_num":5},"type":3})"},
        {"mifReadBlock fills a short block with zeros", [](TarviReaderClient& c) {
             const auto r = c.mifReadBlock(99);
             EXPECT_EQ(r.first, 1);
             EXPECT_EQ(r.second, (boost::array<std::uint8_t, 16>{{1, 2, 3}}));
         }, R"({"fields":{"block_num":99},"type":3})"},
        {"mifReadBlock without block data", [](TarviReaderClient& c) {
             EXPECT_EQ(c.mifReadBlock(98).second, (boost::array<std::uint8_t, 16>{}));
         }, R"({"fields":{"block_num":98},"type":3})"},
        {"mifWriteBlock", [](TarviReaderClient& c) {
             boost::array<std::uint8_t, 16> data;
             data.fill(1);
             EXPECT_EQ(c.mifWriteBlock(2, data), 18);
         }, R"({"fields":{"block_data":"01010101010101010101010101010101","block_num":2},"type":4})"},
        {"mifDebit", [](TarviReaderClient& c) { EXPECT_EQ(c.mifDebit(3, 7), 3007); },
         R"({"fields":{"block_num":3,"value":7},"type":5})"},
        {"mifBackup", [](TarviReaderClient& c) { EXPECT_EQ(c.mifBackup(4, 5), 405); },
         R"({"fields":{"from_block":4,"to_block":5},"type":6})"},
        {"mpsInit", [](TarviReaderClient& c) { EXPECT_EQ(c.mpsInit("T1"), 2); },
         R"({"fields":{"terminal_id":"T1"},"type":7})"},
        {"mpsInit writes an empty terminal id", [](TarviReaderClient& c) { EXPECT_EQ(c.mpsInit(""), 0); },
         R"({"fields":{"terminal_id":""},"type":7})"},
        {"mpsMakeTransaction", [](TarviReaderClient& c) {
             EXPECT_EQ(c.mpsMakeTransaction(B{0x9F, 0x02}), std::make_tuple(1, 2, B{0x02, 0x9F}));
         }, R"({"fields":{"request_tlv":"9f02"},"type":8})"},
        {"mpsMakeTransaction reads a response without fields as 0, 0", [](TarviReaderClient& c) {
             EXPECT_EQ(c.mpsMakeTransaction(B{0x01}), std::make_tuple(0, 0, B{}));
         }, R"({"fields":{"request_tlv":"01"},"type":8})"},
        {"deactivateField", [](TarviReaderClient& c) { c.deactivateField(); }, R"({"fields":{},"type":12})"},
        {"samOpen", [](TarviReaderClient& c) { EXPECT_EQ(c.samOpen(1), 11); },
         R"({"fields":{"slot_num":1},"type":17})"},
        {"samClose", [](TarviReaderClient& c) { c.samClose(2); }, R"({"fields":{"slot_num":2},"type":18})"},
        {"samWriteRead", [](TarviReaderClient& c) {
             EXPECT_EQ(c.samWriteRead(1, B{0x80}), std::make_pair(1, B{0x80, 0x90, 0x00}));
         }, R"({"fields":{"request":"80","slot_num":1},"type":19})"},
        {"samGetCardSlotCount", [](TarviReaderClient& c) { EXPECT_EQ(c.samGetCardSlotCount(), 2); },
         R"({"fields":{},"type":20})"},
        {"setGuiStateWaitCard", [](TarviReaderClient& c) {
             EXPECT_TRUE(c.setGuiStateWaitCard(true, "info", false, "sbp", "qr", "css", {100, 10, 20}));
         }, R"({"fields":{"state":{"cardInfoButtonTxt":"info","cssClass":"css","isCardInfoButtonToShow":true,)"
            R"("qrCodeScreenCoord":[100,10,20],"qrCodeTxt":"qr","sbpPayButtonTxt":"sbp"},"state_type":1},"type":14})"},
        {"setGuiStateDutyOver sends state 11", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateDutyOver()); },
         R"({"fields":{"state":{},"state_type":11},"type":14})"},
        {"setGuiStateCasBlocked sends state 10", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateCasBlocked()); },
         R"({"fields":{"state":{},"state_type":10},"type":14})"},
        {"setGuiStatePaymentSuccess", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStatePaymentSuccess()); },
         R"({"fields":{"state":{},"state_type":2},"type":14})"},
        {"setGuiStatePaymentError sends state 3", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStatePaymentError()); },
         R"({"fields":{"state":{},"state_type":3},"type":14})"},
        {"setGuiStatePaymentUnavailable sends state 4",
         [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStatePaymentUnavailable()); },
         R"({"fields":{"state":{},"state_type":4},"type":14})"},
        {"setGuiStateError sends state 5", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateError()); },
         R"({"fields":{"state":{},"state_type":5},"type":14})"},
        {"setGuiStateWaitingConnection sends state 6",
         [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateWaitingConnection()); },
         R"({"fields":{"state":{},"state_type":6},"type":14})"},
        {"setGuiStateNoNsi sends state 7", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateNoNsi()); },
         R"({"fields":{"state":{},"state_type":7},"type":14})"},
        {"setGuiStateNsiReceiving sends state 8", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateNsiReceiving()); },
         R"({"fields":{"state":{},"state_type":8},"type":14})"},
        {"setGuiStateNeedToStartDuty sends state 9",
         [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateNeedToStartDuty()); },
         R"({"fields":{"state":{},"state_type":9},"type":14})"},
        {"setGuiStateTimeSync", [](TarviReaderClient& c) { EXPECT_TRUE(c.setGuiStateTimeSync()); },
         R"({"fields":{"state":{},"state_type":12},"type":14})"},
        {"setGuiStateTextWithoutButton", [](TarviReaderClient& c) {
             EXPECT_TRUE(c.setGuiStateTextWithoutButton("t", zu::ui::red, "c"));
         }, R"({"fields":{"state":{"cssClass":"c","ledState":3,"txt":"t"},"state_type":13},"type":14})"},
        {"setGuiStateTextWithSingleButton", [](TarviReaderClient& c) {
             EXPECT_TRUE(c.setGuiStateTextWithSingleButton("t", "b", zu::ui::green, "c"));
         }, R"({"fields":{"state":{"buttonTxt":"b","cssClass":"c","ledState":2,"txt":"t"},"state_type":14},"type":14})"},
        {"setGuiStateQrCodeWithSingleButton", [](TarviReaderClient& c) {
             EXPECT_TRUE(c.setGuiStateQrCodeWithSingleButton("cap", "qr", "b", "c"));
         }, R"({"fields":{"state":{"buttonTxt":"b","captionTxt":"cap","cssClass":"c","qrCodeTxt":"qr"},)"
            R"("state_type":15},"type":14})"},
        {"showGuiColoredMessage", [](TarviReaderClient& c) {
             EXPECT_TRUE(c.showGuiColoredMessage("m", zu::ui::blue, 0, 42, "c"));
         }, R"({"fields":{"code":42,"css_class":"c","led_state":1,"message":"m"},"type":15})"},
        {"showYesNoDialog", [](TarviReaderClient& c) {
             EXPECT_FALSE(c.showYesNoDialog("q", zu::ui::none, true, 5, 0, ""));
         }, R"({"fields":{"css_class":"","message":"q","timeout":5,"timeout_answer":true},"type":16})"},
        {"showInputDialog", [](TarviReaderClient& c) {
             EXPECT_EQ(c.showInputDialog(0, "abc", "c"), std::make_pair(true, std::string("cba")));
         }, R"({"fields":{"css_class":"c","message":"abc"},"type":29})"},
        {"getHwInfo", [](TarviReaderClient& c) {
             const auto r = c.getHwInfo();
             EXPECT_TRUE(r.first);
             EXPECT_EQ(r.second.device_manufacturer, "Vendor");
             EXPECT_EQ(r.second.serial_number, "SN1");
             EXPECT_EQ(r.second.reader_connection, "serial");
         }, R"({"fields":{},"type":21})"},
        {"getHwInfo with only a result gives empty texts", [](TarviReaderClient& c) {
             const auto r = c.getHwInfo();
             EXPECT_TRUE(r.first);
             EXPECT_EQ(r.second.device_manufacturer, "");
             EXPECT_EQ(r.second.home_dir, "");
         }, R"({"fields":{},"type":21})"},
        {"rebootSystem", [](TarviReaderClient& c) { EXPECT_TRUE(c.rebootSystem()); }, R"({"fields":{},"type":22})"},
        {"setSystemDateTime", [](TarviReaderClient& c) { EXPECT_EQ(c.setSystemDateTime(1), std::uint64_t(2)); },
         R"({"fields":{"time":"0100000000000000"},"type":23})"},
        {"setSystemDateTime with 7 bytes back", [](TarviReaderClient& c) { EXPECT_FALSE(c.setSystemDateTime(7)); },
         R"({"fields":{"time":"0700000000000000"},"type":23})"},
        {"setSystemDateTime with 9 bytes back", [](TarviReaderClient& c) { EXPECT_FALSE(c.setSystemDateTime(9)); },
         R"({"fields":{"time":"0900000000000000"},"type":23})"},
        {"setSystemDateTime without a time back", [](TarviReaderClient& c) { EXPECT_FALSE(c.setSystemDateTime(5)); },
         R"({"fields":{"time":"0500000000000000"},"type":23})"},
        {"setSystemDateTime ignores a false result", [](TarviReaderClient& c) {
             EXPECT_EQ(c.setSystemDateTime(3), std::uint64_t(3));
         }, R"({"fields":{"time":"0300000000000000"},"type":23})"},
        {"setMasterVolume(0) sends no field", [](TarviReaderClient& c) {
             EXPECT_EQ(c.setMasterVolume(0), std::make_pair(true, std::uint16_t(0)));
         }, R"({"fields":{},"type":25})"},
        {"setMasterVolume", [](TarviReaderClient& c) {
             EXPECT_EQ(c.setMasterVolume(10), std::make_pair(true, std::uint16_t(20)));
         }, R"({"fields":{"volume":10},"type":25})"},
        {"playSound ok", [](TarviReaderClient& c) { EXPECT_TRUE(c.playSound(zu::tq::SoundOk{"ok"})); },
         R"({"fields":{"sound":{"category":"ok"},"sound_type":1},"type":26})"},
        {"playSound error", [](TarviReaderClient& c) { EXPECT_TRUE(c.playSound(zu::tq::SoundError{"5"})); },
         R"({"fields":{"sound":{"error_num":"5"},"sound_type":2},"type":26})"},
        {"playSound repeat", [](TarviReaderClient& c) { EXPECT_TRUE(c.playSound(zu::tq::SoundRepeatPay{})); },
         R"({"fields":{"sound":{},"sound_type":3},"type":26})"},
        {"playSoundAsync", [](TarviReaderClient& c) { EXPECT_TRUE(c.playSoundAsync("a.mp3")); },
         R"({"fields":{"fileName":"a.mp3"},"type":27})"},
        {"stopPlaySoundAsync", [](TarviReaderClient& c) { EXPECT_TRUE(c.stopPlaySoundAsync()); },
         R"({"fields":{},"type":28})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answered at once; one that waits out its 30 s limit ends the test
        // at 20 s instead, as each further one would wait as long.
        DaemonWatchdog watchdog(std::chrono::seconds(20), daemon);
        c.run(*client);
        ASSERT_FALSE(watchdog.fired()) << "no answer within 20 s; the daemon was ended";
        EXPECT_EQ(daemon.lastRequest(), c.request);
    }
    EXPECT_EQ(journal.text(), "");
}

TEST_F(ClientAgainstPythonDaemon, GetGuiStateTakesEventsOneToFiveOnly) {
    // The daemon answers event types 0, 1, ..., 6 in turn.
    const struct {
        bool result;
        int which;
    } want[] = {{false, 0}, {true, 0}, {true, 1}, {true, 2}, {true, 3}, {true, 4}, {false, 0}};
    for (int n = 0; n < 7; ++n) {
        SCOPED_TRACE(n);
        const auto r = client->getGuiState();
        EXPECT_EQ(r.first, want[n].result);
        EXPECT_EQ(r.second.event.which(), want[n].which);
    }
}

TEST_F(ClientAgainstPythonDaemon, ReturnsTheFailureValueForABadAnswer) {
    // A response of another operation is written to the journal.
    const auto card = client->waitCard(14);
    EXPECT_EQ(card.first, 0);
    EXPECT_FALSE(card.second);
    EXPECT_EQ(journal.count("unexpected msg type 14"), 1);
    // An answer without the identifier, or without its table, is refused quietly.
    EXPECT_EQ(client->mpsInit("garbage"), 0);
    EXPECT_EQ(client->mpsInit("notable"), 0);
    EXPECT_EQ(client->mpsInit("wrongtype:26"), 0);
    // The next operation goes out on a new connection.
    EXPECT_EQ(client->mpsInit("abcd"), 4);
    // The second line of its kind is counted, and the count written when the client goes.
    EXPECT_EQ(journal.count("unexpected msg type 26"), 0);
    client.reset();
    EXPECT_EQ(journal.count("repeated 1 times within 60000 ms, the last: unexpected msg type 26"), 1);
}

// Any type but the operation's own is journaled with its number, also one
// that names no operation at all.
TEST_F(ClientAgainstPythonDaemon, JournalsEveryUnexpectedTypeByItsNumber) {
    for (const int type : {26, 29, 30, 255}) {
        SCOPED_TRACE(type);
        JournalFile own;  // a journal of its own: a second line would only be counted
        client.reset(new TarviReaderClient(context(daemon.port(), own)));
        ASSERT_TRUE(answering(*client));
        EXPECT_EQ(client->mpsInit("wrongtype:" + std::to_string(type)), 0);
        EXPECT_EQ(own.count("unexpected msg type " + std::to_string(type)), 1);
    }
}

// The two sound-stop and sound-play answers both carry only a result: a
// stop takes its own type alone, whatever the other one says.
TEST_F(ClientAgainstPythonDaemon, AStopAnsweredWithAPlayAnswerFails) {
    ASSERT_EQ(client->mpsInit("answernext:26"), 13);
    EXPECT_FALSE(client->stopPlaySoundAsync());
    EXPECT_EQ(journal.count("unexpected msg type 26"), 1);
    EXPECT_TRUE(client->stopPlaySoundAsync());
}

TEST_F(ClientAgainstPythonDaemon, JoinsAnAnswerSplitIntoPieces) {
    EXPECT_EQ(client->mpsInit("split"), 7);
    EXPECT_EQ(client->mpsInit("ab"), 2);
}

TEST_F(ClientAgainstPythonDaemon, RecoversWhenTheDaemonClosesMidExchange) {
    EXPECT_EQ(client->mpsInit("close"), 0);
    EXPECT_EQ(client->mpsInit("abc"), 3);  // held until the new connection is up
    EXPECT_EQ(journal.text(), "");
}

// The daemon goes away and comes back while the client is idle: the client
// sees the connection gone, and its first call goes out on a new one, also
// where sends while not connected otherwise fail at once.
TEST_F(ClientAgainstPythonDaemon, AnIdleClientsFirstCallAfterADaemonRestartSucceeds) {
    client.reset(new TarviReaderClient(context(daemon.port(), journal, false)));
    ASSERT_TRUE(answering(*client));
    EXPECT_EQ(client->mpsInit("ab"), 2);
    daemon.kill();
    // The client's end has the daemon's close.
    EXPECT_TRUE(waitUntil([this] {
        const auto states = zu::tq::testing::tcpStates(0, daemon.port());
        return std::count(states.begin(), states.end(), zu::tq::testing::kTcpEstablished) == 0;
    }));
    PythonDaemon restarted(daemon.port());
    EXPECT_EQ(client->mpsInit("abc"), 3);
    EXPECT_EQ(restarted.requests().size(), 1u);
    EXPECT_EQ(journal.text(), "");
}

// With the daemon gone for good, that first call fails after one attempt to
// connect anew instead of waiting out its time limit.
TEST_F(ClientAgainstPythonDaemon, AnIdleClientsFirstCallAfterTheDaemonLeftFailsSoon) {
    client.reset(new TarviReaderClient(context(daemon.port(), journal, false)));
    ASSERT_TRUE(answering(*client));
    daemon.kill();
    const auto start = Clock::now();
    EXPECT_EQ(client->mpsInit("abc"), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));  // the exchange's own limit is 30 s
}

TEST(ClientLimits, RefusesAnOversizeAnswerAndResynchronises) {
    PythonDaemon daemon;
    JournalFile journal;
    auto ctx = context(daemon.port(), journal);
    ctx.maxAllowedMessageBodySize = 1024u;
    TarviReaderClient client(ctx);
    EXPECT_EQ(client.mpsInit("abc"), 3);
    EXPECT_EQ(client.mpsInit("oversize:1025"), 0);
    EXPECT_EQ(journal.count("StateRecvSizePrefix: size prefixed message bodySize=1025 > maxAllowedMessageBodySize=1024 ()"),
              1);
    // The rest of that answer is never read as the next one.
    EXPECT_EQ(client.mpsInit("abcde"), 5);
}

TEST(ClientLimits, HasAFiniteDefaultMaximumAnswerSize) {
    PythonDaemon daemon;
    JournalFile journal;
    auto ctx = context(daemon.port(), journal);
    ctx.maxAllowedMessageBodySize = boost::none;
    TarviReaderClient client(ctx);
    EXPECT_EQ(client.mpsInit("oversize:2000000"), 0);
    EXPECT_EQ(journal.count("StateRecvSizePrefix: size prefixed message bodySize=2000000 > "
                            "maxAllowedMessageBodySize=1048576 ()"),
              1);
    EXPECT_EQ(client.mpsInit("ab"), 2);
}

TEST(ClientLimits, GivesUpOnADaemonThatNeverAnswers) {
    // Sent while the connection is being made (the I/O thread holds it until
    // the connection is up), and sent on the connection once it is up.
    for (const bool waitForConnection : {false, true}) {
        SCOPED_TRACE(waitForConnection ? "sent once connected" : "sent while connecting");
        PythonDaemon daemon;
        JournalFile journal;
        auto ctx = context(daemon.port(), journal);
        ctx.exchangeTimeoutMs = 1000;
        TarviReaderClient client(ctx);
        if (waitForConnection) {
            ASSERT_TRUE(answering(client));
        }
        const std::size_t before = daemon.requests().size();
        const auto start = Clock::now();
        {
            DaemonWatchdog watchdog(std::chrono::seconds(20), daemon);
            EXPECT_EQ(client.mpsInit("silent"), 0);
            ASSERT_FALSE(watchdog.fired()) << "a call with a limit of 1 s still waited after 20 s; the daemon was ended";
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        // A fresh connection: a late answer can no longer be taken for this one.
        // (On a loaded machine one more attempt may itself run out of time.)
        int result = 0;
        for (int attempt = 0; attempt < 10 && result != 3; ++attempt) result = client.mpsInit("abc");
        EXPECT_EQ(result, 3);
        ASSERT_GE(daemon.requests().size(), before + 2);
        EXPECT_EQ(daemon.requests()[before], R"({"fields":{"terminal_id":"silent"},"type":7})");
    }
}

TEST(ClientLimits, LetsAnOperationUseItsOwnTimeOut) {
    PythonDaemon daemon;
    JournalFile journal;
    auto ctx = context(daemon.port(), journal);
    ctx.exchangeTimeoutMs = 3000;
    TarviReaderClient client(ctx);
    // The daemon answers after the card wait's 3.5 s, beyond the 3 s bound alone.
    const auto r = client.waitCard(3501);
    EXPECT_EQ(r.first, 1);
}

constexpr int kThreads = 8;

// What a call got: its own answer, its failure value, or any other value
// (another call's answer); or not looked at.
enum class Answer { Own, Failure, Another, NotChecked };

struct Answers {
    std::atomic<int> own{0};
    std::atomic<int> failures{0};
    std::atomic<int> others{0};
};

using Call = std::function<Answer(TarviReaderClient&, int thread, int call)>;

// Makes `calls` calls on each of `threads` threads sharing the client. They
// take seconds; calls that each wait out their limit would take hours, so
// none begins after two minutes, and the test fails naming that.
void callOnThreads(TarviReaderClient& client, int threads, int calls, const Call& call, Answers& answers) {
    const auto bound = std::chrono::minutes(2);
    const auto deadline = Clock::now() + bound;
    std::atomic<bool> cut{false};
    std::vector<std::thread> running;
    for (int t = 1; t <= threads; ++t)
        running.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                if (Clock::now() > deadline) {
                    cut = true;
                    return;
                }
                switch (call(client, t, i)) {
                case Answer::Own: ++answers.own; break;
                case Answer::Failure: ++answers.failures; break;
                case Answer::Another: ++answers.others; break;
                case Answer::NotChecked: break;
                }
            }
        });
    for (auto& thread : running) thread.join();
    EXPECT_FALSE(cut) << "the calls were not all made within " << bound.count() << " min";
}

Answer answer(std::int32_t got, std::int32_t own) {
    return got == own ? Answer::Own : got == 0 ? Answer::Failure : Answer::Another;
}

Answer debit(TarviReaderClient& client, int t, int i) {
    return answer(client.mifDebit(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)), t * 1000 + i);
}

// mpsInit with a terminal id of a length of its own, which the daemon
// answers; `control` (empty for none) steers how it answers.
Answer init(TarviReaderClient& client, int t, int i, const std::string& control) {
    std::string id = control.empty() ? std::string() : control + ":";
    id.resize(std::size_t(20 + t * 200 + i), 'x');
    return answer(client.mpsInit(id), static_cast<std::int32_t>(id.size()));
}

// The header asks for one operation at a time per object; a host that
// shares one anyway gets every answer right, never another call's.
TEST(ClientThreads, ManyThreadsOnOneClientGetTheirOwnAnswers) {
    PythonDaemon daemon;
    JournalFile journal;
    TarviReaderClient client(context(daemon.port(), journal));
    ASSERT_TRUE(answering(client));
    const std::size_t before = daemon.requests().size();
    constexpr int kCalls = 50;
    Answers answers;
    callOnThreads(client, kThreads, kCalls, debit, answers);
    EXPECT_EQ(answers.own, kThreads * kCalls);
    EXPECT_EQ(daemon.requests().size(), before + std::size_t(kThreads * kCalls));
}

// A daemon that sends an answer twice: the copy is never taken for the
// answer to a later call, whichever thread makes it; every call is sent
// once and gets its own answer.
TEST_F(ClientAgainstPythonDaemon, AnAnswerSentTwiceIsNeverAnotherCallsAnswerOnAnyThread) {
    const std::size_t before = daemon.requests().size();
    constexpr int kCalls = 40;
    Answers answers;
    const Call call = [](TarviReaderClient& c, int t, int i) {
        return i % 4 != 0 ? debit(c, t, i) : init(c, t, i, "twice");
    };
    callOnThreads(*client, kThreads, kCalls, call, answers);
    EXPECT_EQ(answers.own, kThreads * kCalls);
    EXPECT_EQ(daemon.requests().size(), before + std::size_t(kThreads * kCalls));
    EXPECT_EQ(journal.count("bytes arrived from the daemon unasked; the connection is made anew"), 1);
    EXPECT_EQ(journal.count("unexpected msg type 7"), 0);
}

// A daemon that misbehaves on every call: a byte more after every answer
// (each call after the first finds it waiting and goes out on a new
// connection), or every answer of another operation. The journal keeps the
// first such line and counts the others, written at the latest when the
// client goes.
TEST_F(ClientAgainstPythonDaemon, LinesADaemonCausesOnEveryCallAreJournaledInBursts) {
    constexpr int kCalls = 20;
    const struct {
        const char* control;
        Answer answer;
        std::string line;
        int repeated;
    } cases[] = {
        {"byte", Answer::Own, "bytes arrived from the daemon unasked; the connection is made anew", kCalls - 2},
        {"wrongtype:26", Answer::Failure, "unexpected msg type 26", kCalls - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        JournalFile own;
        client.reset(new TarviReaderClient(context(daemon.port(), own)));
        ASSERT_TRUE(answering(*client));
        for (int i = 0; i < kCalls; ++i) {
            // Each is answered at once: one that waits out its 30 s limit
            // ends the test, as each further one would wait as long.
            const auto began = Clock::now();
            EXPECT_EQ(init(*client, 1, i, c.control), c.answer) << i;
            ASSERT_LT(Clock::now() - began, std::chrono::seconds(20)) << "call " << i << " had no answer within 20 s";
        }
        EXPECT_EQ(own.count(c.line), 1);
        client.reset();
        EXPECT_EQ(own.count("repeated " + std::to_string(c.repeated) + " times within 60000 ms, the last: " + c.line),
                  1);
    }
}

// A frame that is no answer to the call waiting (an empty frame before the
// answer, or a copy of another operation's answer sent 1 ms late), on one
// thread and on several: it fails that one call and puts no other out of
// step. The connection is made anew, and the next call goes out on the new
// one, even where sends while not connected fail at once.
TEST_F(ClientAgainstPythonDaemon, AFrameThatIsNoAnswerFailsOneCallAndNoneAfterIt) {
    client.reset(new TarviReaderClient(context(daemon.port(), journal, false)));
    ASSERT_TRUE(answering(*client));
    constexpr int kCalls = 60;
    const struct {
        const char* what;
        Call call;
    } cases[] = {
        // Each empty frame fails its own call.
        {"an empty frame, then the answer",
         [](TarviReaderClient& c, int t, int i) { return init(c, t, i, i % 10 == 5 ? "empty" : ""); }},
        // The late calls may take each other's copies, of their own
        // operation; the debit calls are the ones looked at.
        {"a late copy of another operation's answer",
         [](TarviReaderClient& c, int t, int i) {
             if (i % 10 != 5) return debit(c, t, i);
             init(c, t, i, "late");
             return Answer::NotChecked;
         }},
    };
    for (const auto& c : cases) {
        for (const int threads : {1, kThreads}) {
            SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(threads) + " thread(s)");
            Answers answers;
            callOnThreads(*client, threads, kCalls, c.call, answers);
            const int strays = threads * kCalls / 10;
            EXPECT_EQ(answers.others, 0);
            EXPECT_LE(answers.failures, strays);
            EXPECT_GE(answers.own, threads * kCalls - 2 * strays);
        }
    }
}

// A copy of the same operation's answer sent 1 ms late cannot be told from
// the answer. The calls that take it, and the next ones while the daemon
// answers each only after the client has sent the one after it, get their
// predecessors' answers; the first request before which the daemon's bytes
// are seen waiting ends that run. So each copy starts one run of wrong
// answers at most (a run may go on past the next copy, which then starts
// none), and none of the calls fails: there are never more runs than copies.
TEST_F(ClientAgainstPythonDaemon, ALateCopyOfTheSameOperationsAnswerStartsOneRunOfWrongAnswersAtMost) {
    constexpr int kCalls = 200;
    int runs = 0;
    bool inRun = false;
    for (int i = 0; i < kCalls; ++i) {
        const Answer got = init(*client, 1, i % 100, i % 10 == 5 ? "late" : "");
        ASSERT_NE(got, Answer::Failure) << i;
        if (got == Answer::Another && !inRun) ++runs;
        inRun = got == Answer::Another;
    }
    const int copies = kCalls / 10;
    EXPECT_LE(runs, copies);
}

// An operation that cannot begin before its time is up is refused without
// sending anything.
TEST(ClientThreads, AnOperationThatCannotBeginInTimeSendsNothing) {
    PythonDaemon daemon;
    JournalFile journal;
    auto ctx = context(daemon.port(), journal);
    ctx.exchangeTimeoutMs = 500;
    TarviReaderClient client(ctx);
    ASSERT_TRUE(answering(client));
    const std::size_t before = daemon.requests().size();
    // The daemon answers the card wait after its 3 s.
    auto waiting = std::async(std::launch::async, [&client] { return client.waitCard(3001).first; });
    waitUntil([&daemon, before] { return daemon.requests().size() > before; }, std::chrono::seconds(20));
    ASSERT_EQ(daemon.requests().size(), before + 1);
    EXPECT_EQ(client.mpsInit("late"), 0);
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_EQ(client.mpsInit("ab"), 2);
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back(), R"({"fields":{"terminal_id":"ab"},"type":7})");
}

TEST(ClientConnection, ReconnectsAfterTheDaemonRestarts) {
    auto daemon = std::make_unique<PythonDaemon>();
    const int port = daemon->port();
    JournalFile journal;
    TarviReaderClient client(context(port, journal));
    EXPECT_EQ(client.mpsInit("ab"), 2);
    EXPECT_EQ(client.mpsInit("exit"), 0);  // the daemon ends mid-exchange
    daemon.reset();
    daemon = std::make_unique<PythonDaemon>(port);
    // The first write may still go to the old socket; soon the client is back.
    int result = 0;
    for (int attempt = 0; attempt < 50 && result != 3; ++attempt) result = client.mpsInit("abc");
    EXPECT_EQ(result, 3);
}

int freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST(ClientConnection, ConnectsOnceTheDaemonComesUp) {
    const int port = freePort();
    JournalFile journal;
    TarviReaderClient client(context(port, journal));
    PythonDaemon daemon(port);  // refused attempts while it starts
    EXPECT_EQ(client.mpsInit("abc"), 3);  // held, then written once connected
}

// Each of the 42 operations, in the interface's order, with whether it gave
// its own failure value.
struct FailureCase {
    const char* operation;
    std::function<bool(TarviReaderClient&)> failed;
};

TEST(ClientConnection, FailsEveryOperationAtOnceWithoutADaemon) {
    using B = Bytes;
    using Block = boost::array<std::uint8_t, 16>;
    const auto noText = [](const zu::tq::HwInfo& h) {
        return h.device_manufacturer.empty() && h.device_model.empty() && h.system_version.empty() &&
               h.serial_number.empty() && h.platform.empty() && h.home_dir.empty() && h.reader_connection.empty();
    };
    const FailureCase cases[] = {
        {"waitCard", [](TarviReaderClient& c) {
             const auto r = c.waitCard(1000);
             return r.first == 0 && !r.second;
         }},
        {"exchangeApdu", [](TarviReaderClient& c) { return c.exchangeApdu(B{0x00, 0xA4}) == std::make_pair(0, B()); }},
        {"exchangeApduSessionIntro", [](TarviReaderClient& c) { return !c.exchangeApduSessionIntro(); }},
        {"exchangeApduSessionOutro", [](TarviReaderClient& c) { return c.exchangeApduSessionOutro(), true; }},
        {"mifAuth", [](TarviReaderClient& c) { return c.mifAuth(4, zuMifareKeyA, {{1, 2, 3, 4, 5, 6}}) == 0; }},
        {"mifReadBlock", [](TarviReaderClient& c) { return c.mifReadBlock(1) == std::make_pair(0, Block{}); }},
        {"mifWriteBlock", [](TarviReaderClient& c) { return c.mifWriteBlock(1, Block{{1, 2}}) == 0; }},
        {"mifDebit", [](TarviReaderClient& c) { return c.mifDebit(1, 5) == 0; }},
        {"mifBackup", [](TarviReaderClient& c) { return c.mifBackup(1, 2) == 0; }},
        {"mpsInit", [](TarviReaderClient& c) { return c.mpsInit("abc") == 0; }},
        {"mpsMakeTransaction",
         [](TarviReaderClient& c) { return c.mpsMakeTransaction({1}) == std::make_tuple(0, 106, B()); }},
        {"deactivateField", [](TarviReaderClient& c) { return c.deactivateField(), true; }},
        {"samOpen", [](TarviReaderClient& c) { return c.samOpen(1) == 0; }},
        {"samClose", [](TarviReaderClient& c) { return c.samClose(1), true; }},
        {"samWriteRead", [](TarviReaderClient& c) { return c.samWriteRead(1, B{0x00, 0x84}) == std::make_pair(0, B()); }},
        {"samGetCardSlotCount", [](TarviReaderClient& c) { return c.samGetCardSlotCount() == 0; }},
        {"setGuiStateWaitCard",
         [](TarviReaderClient& c) { return !c.setGuiStateWaitCard(true, "info", true, "sbp", "qr", "css", {100, 10, 20}); }},
        {"setGuiStatePaymentSuccess", [](TarviReaderClient& c) { return !c.setGuiStatePaymentSuccess(); }},
        {"setGuiStatePaymentError", [](TarviReaderClient& c) { return !c.setGuiStatePaymentError(); }},
        {"setGuiStatePaymentUnavailable", [](TarviReaderClient& c) { return !c.setGuiStatePaymentUnavailable(); }},
        {"setGuiStateError", [](TarviReaderClient& c) { return !c.setGuiStateError(); }},
        {"setGuiStateWaitingConnection", [](TarviReaderClient& c) { return !c.setGuiStateWaitingConnection(); }},
        {"setGuiStateNoNsi", [](TarviReaderClient& c) { return !c.setGuiStateNoNsi(); }},
        {"setGuiStateNsiReceiving", [](TarviReaderClient& c) { return !c.setGuiStateNsiReceiving(); }},
        {"setGuiStateNeedToStartDuty", [](TarviReaderClient& c) { return !c.setGuiStateNeedToStartDuty(); }},
        {"setGuiStateDutyOver", [](TarviReaderClient& c) { return !c.setGuiStateDutyOver(); }},
        {"setGuiStateCasBlocked", [](TarviReaderClient& c) { return !c.setGuiStateCasBlocked(); }},
        {"setGuiStateTimeSync", [](TarviReaderClient& c) { return !c.setGuiStateTimeSync(); }},
        {"setGuiStateTextWithoutButton",
         [](TarviReaderClient& c) { return !c.setGuiStateTextWithoutButton("t", zu::ui::none, "c"); }},
        {"setGuiStateTextWithSingleButton",
         [](TarviReaderClient& c) { return !c.setGuiStateTextWithSingleButton("t", "b", zu::ui::none, "c"); }},
        {"setGuiStateQrCodeWithSingleButton",
         [](TarviReaderClient& c) { return !c.setGuiStateQrCodeWithSingleButton("cap", "qr", "b", "c"); }},
        {"showGuiColoredMessage",
         [](TarviReaderClient& c) { return !c.showGuiColoredMessage("m", zu::ui::none, 5, 1, "c"); }},
        {"showYesNoDialog", [](TarviReaderClient& c) { return !c.showYesNoDialog("q", zu::ui::none, true, 5, 1, "c"); }},
        {"showInputDialog",
         [](TarviReaderClient& c) { return c.showInputDialog(0, "m", "") == std::make_pair(false, std::string()); }},
        {"getHwInfo", [noText](TarviReaderClient& c) {
             const auto hw = c.getHwInfo();
             return !hw.first && noText(hw.second);
         }},
        {"rebootSystem", [](TarviReaderClient& c) { return !c.rebootSystem(); }},
        {"setSystemDateTime", [](TarviReaderClient& c) { return !c.setSystemDateTime(1); }},
        {"getGuiState", [](TarviReaderClient& c) {
             const auto gui = c.getGuiState();
             return !gui.first && gui.second.event.which() == 0;
         }},
        {"setMasterVolume",
         [](TarviReaderClient& c) { return c.setMasterVolume(3) == std::make_pair(false, std::uint16_t(0)); }},
        {"playSound", [](TarviReaderClient& c) { return !c.playSound(zu::tq::SoundOk{"ok"}); }},
        {"playSoundAsync", [](TarviReaderClient& c) { return !c.playSoundAsync("a.mp3"); }},
        {"stopPlaySoundAsync", [](TarviReaderClient& c) { return !c.stopPlaySoundAsync(); }},
    };
    ASSERT_EQ(sizeof cases / sizeof cases[0], 42u);
    JournalFile journal;
    TarviReaderClient client(context(freePort(), journal, false));
    const auto start = Clock::now();
    for (const FailureCase& c : cases) EXPECT_TRUE(c.failed(client)) << c.operation;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(journal.text(), "");
}

}  // namespace
}  // namespace tqc
}  // namespace zu
