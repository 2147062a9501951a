// The framed link to the external terminal, against the terminal simulator
// over TCP and over a pseudo-terminal.
#include <zu/reader/sundal_exchanger.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sundal/commands.pb.h>
#include <sundal/misc/device.pb.h>

#include <zu/sundal_sim/simulator.h>
#include <zu/utilkit/serial_transport.h>
#include <zu/utilkit/tcp_transport.h>

#include "sundal_test_support.h"

namespace reader {
namespace {

using Module = SundalExchanger::MsgModule;
using zu::sundal_sim::Simulator;
using zu::testing::SimulatorSuite;
using zu::testing::TestJournal;

std::string deviceInfoRequest() {
    sundal::commands::Miscellaneous command;
    command.mutable_read_device_info();
    return command.SerializeAsString();
}

std::string ledsRequest() {
    sundal::commands::Miscellaneous command;
    auto* leds = command.mutable_set_leds_state();
    leds->set_blue(true);
    leds->set_green(false);
    leds->set_red(false);
    leds->set_yellow(false);
    return command.SerializeAsString();
}

TEST(SundalFrame, XmodemCrcMatchesItsCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(SundalExchanger::calcXmodemCrc(reinterpret_cast<const std::uint8_t*>(check.data()), 9), 0x31C3);
    EXPECT_EQ(SundalExchanger::calcXmodemCrc(nullptr, 0), 0x0000);
}

// Expected bytes worked out apart from this code (Python's binascii.crc_hqx).
TEST(SundalFrame, EncodesARequestFrame) {
    EXPECT_EQ(SundalExchanger::encodeFrame(1, Module::Miscellaneous, std::string("\x12\x00", 2)),
              (std::vector<std::uint8_t>{'T', 'Q', 0x00, 0x05, 0x01, 0x01, 0x01, 0x12, 0x00, 0xD1, 0xBA}));
    EXPECT_EQ(SundalExchanger::encodeFrame(0xFF, Module::Gui, ""),
              (std::vector<std::uint8_t>{'T', 'Q', 0x00, 0x03, 0xFF, 0x0A, 0x01, 0xB5, 0x30}));
}

class SundalLinkTest : public SimulatorSuite {
protected:
    boost::shared_ptr<SundalExchanger> makeExchanger(bool serial) {
        boost::shared_ptr<transport::TransportBase> link;
        if (serial)
            link = boost::make_shared<transport::SerialTransport>(sim().ptyPath());
        else
            link = boost::make_shared<transport::TcpTransport>(
                transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())}, true);
        return boost::make_shared<SundalExchanger>(link, journal.ptr());
    }

    TestJournal journal;
    boost::shared_ptr<SundalExchanger> exchanger;
};

// Each test on both links: TCP and a pseudo-terminal.
class SundalExchangerTest : public SundalLinkTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        SundalLinkTest::SetUp();
        exchanger = makeExchanger(GetParam());
    }
};

TEST_P(SundalExchangerTest, ExchangesCommandsWithTheTerminal) {
    std::string answer = "left over";
    ASSERT_EQ(exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 2000), 2);
    sundal::misc::device::DeviceInfo info;
    ASSERT_TRUE(info.ParseFromString(answer));
    EXPECT_EQ(info.firmware_version(), "1.0.0");
    EXPECT_EQ(info.serial_number(), "SN-0001");

    // An answer without payload (length field 3).
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, ledsRequest(), answer, 200), 2);
    EXPECT_EQ(answer, "");

    const auto records = sim().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 1);
    EXPECT_EQ(records[0].module, 1);
    EXPECT_EQ(records[0].flag, 1);
    EXPECT_EQ(records[0].command, "read_device_info");
    EXPECT_EQ(records[1].id, 2);
    EXPECT_EQ(records[1].text(), R"({"blue":true,"green":false,"red":false,"yellow":false})");
    EXPECT_EQ(exchanger->lastMessageId(), 2);
    EXPECT_TRUE(journal.lines().empty());
}

struct FaultCase {
    const char* what;
    const char* fault;  // the simulator's fault, for the device-information request
    int want;
    const char* line;   // the journal line it gives, "" for none
};

const FaultCase kFaults[] = {
    {"bad CRC", R"("kind": "bad_crc")", 3, "CRC check failed!"},
    {"stale id first", R"("kind": "stale_id")", 2, "Wrong MSGID! received: 0x00 expected: 0x01 Skip message."},
    {"busy, notification, busy", R"("kind": "prefix", "frames": ["busy", "notify", "busy"])", 2, ""},
    {"busy frames with bytes of their own", R"("kind": "prefix", "frames": ["busy_data", "notify", "busy_data"])", 2, ""},
    {"quiet failure", R"("kind": "result", "result": 3, "failure": {"code": 10, "text": "no card"})", 3, ""},
    {"failure", R"("kind": "result", "result": 3, "failure": {"code": 7, "text": "card 100% gone"})", 3,
     "failure response (7): card 100% gone"},
    {"unparsable failure", R"("kind": "result", "result": 3, "payload": "FF")", 3, "Failed to parse failure response"},
    {"unknown result byte", R"("kind": "result", "result": 9)", 9, ""},
    {"bad start bytes", R"("kind": "bad_start")", 3, "Wrong start bytes in answer header!"},
    // A length that does not fit the buffer is refused like a bad start.
    {"length above the buffer", R"("kind": "length", "length": 5000)", 3, "Wrong start bytes in answer header!"},
    {"length 0", R"("kind": "length", "length": 0)", 3, "Wrong start bytes in answer header!"},
    {"length below its header", R"("kind": "length", "length": 1)", 3, "Wrong start bytes in answer header!"},
    {"silence", R"("kind": "silence")", 3, "Failed to read header from transport level! result: 0 rcvdLen: 0"},
    // A header for 15 more bytes, then 2 of them.
    {"payload cut short", R"("kind": "raw", "hex": "545100100101020A00")", 3, "Failed to read payload data from socket!"},
};

// Every fault gives its result and line, and the next exchange on the same
// link works again.
TEST_P(SundalExchangerTest, AnswersEveryFaultWithItsResultAndRecovers) {
    // The simulator's answer to the request: only the final frame's payload.
    sundal::misc::device::DeviceInfo device;
    device.set_firmware_version("1.0.0");
    device.set_serial_number("SN-0001");
    const std::string finalPayload = device.SerializeAsString();
    for (const auto& c : kFaults) {
        SCOPED_TRACE(c.what);
        sim().reset();
        journal.clear();
        exchanger = makeExchanger(GetParam());
        sim().fault(std::string(R"("match": "read_device_info", )") + c.fault);
        std::string answer;
        EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 300), c.want);
        if (c.want == 2) {
            EXPECT_EQ(answer, finalPayload);
        }
        const auto lines = journal.lines();
        if (*c.line)
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(lines.empty());
        EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, ledsRequest(), answer, 300), 2);
    }
}

TEST_P(SundalExchangerTest, RefusesAPayloadAboveTheLimitWithoutSending) {
    // A screen whose serialised command is exactly the largest payload.
    sundal::commands::Gui screen;
    auto* text = screen.mutable_show_screen()->mutable_widget()->mutable_text();
    text->set_text(std::string(SundalExchanger::MAX_PAYLOAD_LENGTH, 'x'));
    while (screen.ByteSizeLong() > SundalExchanger::MAX_PAYLOAD_LENGTH) text->mutable_text()->pop_back();
    ASSERT_EQ(screen.ByteSizeLong(), SundalExchanger::MAX_PAYLOAD_LENGTH);
    std::string answer;
    EXPECT_EQ(exchanger->sendCommand(Module::Gui, screen.SerializeAsString(), answer, 1000), 2);
    text->mutable_text()->push_back('y');
    EXPECT_EQ(exchanger->sendCommand(Module::Gui, screen.SerializeAsString(), answer, 1000), 3);
    EXPECT_EQ(exchanger->lastMessageId(), 1);
    EXPECT_EQ(journal.lines(), std::vector<std::string>{
                                   "Protobuf payload overflow! protobufPayload.size() = 4222 (MAX_PAYLOAD_LENGTH = 4221)"});
    const auto records = sim().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].command, "show_screen");
}

// A terminal that answers "busy" for ever no longer holds the link (and the
// daemon's server thread) for ever.
TEST_P(SundalExchangerTest, GivesUpOnATerminalThatStaysBusy) {
    exchanger->setExchangeLimitMs(300);
    sim().fault(R"("match": "read_device_info", "kind": "forever", "interval_ms": 50)");
    std::string answer;
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 100), 3);
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"No final answer within 300 ms, exchange abandoned"});
}

INSTANTIATE_TEST_SUITE_P(Links, SundalExchangerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pty" : "Tcp"; });

using SundalExchangerTcpTest = SundalLinkTest;

TEST_F(SundalExchangerTcpTest, ReconnectsAfterTheTerminalClosedTheConnection) {
    exchanger = makeExchanger(false);
    sim().fault(R"("match": "read_device_info", "kind": "close")");
    std::string answer;
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 300), 3);
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 300), 2);
    EXPECT_EQ(sim().state()["connections"].GetInt(), 2);
}

// How long the next header is waited for after a frame that is not the
// answer: after a stale id or a busy answer long enough for a slow terminal
// (far beyond the caller's time-out), after a notification only the
// caller's time-out. The final answer follows its first frame by 1 s.
TEST_F(SundalExchangerTcpTest, WaitsForTheFrameAfterAStaleIdBusyOrNotificationAsLongAsEachAllows) {
    struct Case {
        const char* kind;
        int want;
        const char* line;
    };
    const Case cases[] = {
        {"stale_id", 2, "Wrong MSGID! received: 0x00 expected: 0x01 Skip message."},
        {"busy", 2, ""},
        {"notify", 3, "Failed to read header from transport level! result: 0 rcvdLen: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        sim().reset();
        journal.clear();
        exchanger = makeExchanger(false);
        sim().fault(std::string(R"("match": "read_device_info", "interval_ms": 1000, "kind": ")") + c.kind + "\"");
        std::string answer;
        EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 150), c.want);
        if (*c.line)
            EXPECT_EQ(journal.lines(), std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(journal.lines().empty());
    }
}

// A TCP transport whose socket takes at most a few bytes per send.
class TrickleTransport : public transport::TcpTransport {
public:
    using TcpTransport::TcpTransport;
    bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) override {
        ++calls;
        return TcpTransport::send(data, std::min<std::uint32_t>(length, 5), sent);
    }
    int calls = 0;
};

// The link sends what the transport left over until the whole frame is out.
TEST_F(SundalExchangerTcpTest, SendsTheRestOfAFrameTheTransportTookInPart) {
    auto link = boost::make_shared<TrickleTransport>(
        transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())}, true);
    exchanger = boost::make_shared<SundalExchanger>(link, journal.ptr());
    std::string answer;
    ASSERT_EQ(exchanger->sendCommand(Module::Miscellaneous, ledsRequest(), answer, 2000), 2);
    EXPECT_GT(link->calls, 2);
    const auto records = sim().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), R"({"blue":true,"green":false,"red":false,"yellow":false})");
    EXPECT_EQ(sim().state()["connections"].GetInt(), 1);
    EXPECT_TRUE(journal.lines().empty());
}

// A TCP transport whose sends fail or whose reads throw, when asked to, and
// that notes each read's length and time-out.
class FaultyTransport : public transport::TcpTransport {
public:
    using TcpTransport::TcpTransport;
    bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) override {
        if (failSend) {
            sent = 0;
            return false;
        }
        return TcpTransport::send(data, length, sent);
    }
    bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                            std::uint32_t timeoutMs) override {
        if (throwOnReceive) throw std::runtime_error("read failed");
        reads.emplace_back(length, timeoutMs);
        return TcpTransport::receiveWithTimeout(buffer, length, received, timeoutMs);
    }
    bool failSend = false, throwOnReceive = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
};

// A failed send and a read that throws each end the exchange with result 3
// and their line; the link works again afterwards.
TEST_F(SundalExchangerTcpTest, AFailedSendAndAThrowingReadEachWriteTheirLine) {
    auto link = boost::make_shared<FaultyTransport>(
        transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())}, true);
    exchanger = boost::make_shared<SundalExchanger>(link, journal.ptr());
    std::string answer = "left over";
    link->failSend = true;
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, ledsRequest(), answer, 300), 3);
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"Failed to send data into socket!"});
    EXPECT_TRUE(sim().records().empty());
    link->failSend = false;
    journal.clear();
    link->throwOnReceive = true;
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, ledsRequest(), answer, 300), 3);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"Exception, failed receive data from socket!"});
    link->throwOnReceive = false;
    journal.clear();
    // The answer to the command whose read threw is skipped by its old id.
    EXPECT_EQ(exchanger->sendCommand(Module::Miscellaneous, ledsRequest(), answer, 2000), 2);
    EXPECT_EQ(exchanger->lastMessageId(), 3);
}

// What each read of an answer asks for: the header with the caller's
// time-out, what is left of a refused frame for 10 ms, and after a stale
// id the next frame with 10 s.
TEST_F(SundalExchangerTcpTest, ReadsEachPartOfAnAnswerWithItsOwnWait) {
    using Reads = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    sundal::misc::device::DeviceInfo device;
    device.set_firmware_version("1.0.0");
    device.set_serial_number("SN-0001");
    const std::uint32_t rest = static_cast<std::uint32_t>(device.ByteSizeLong()) + 2;  // payload and CRC
    const struct {
        const char* fault;
        Reads reads;
    } cases[] = {
        {"bad_start", {{7, 300}, {4230, 10}}},
        // The simulator's stale frame carries 3 payload bytes.
        {"stale_id", {{7, 300}, {3 + 2, 10}, {7, 10000}, {rest, 10000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim().reset();
        auto link = boost::make_shared<FaultyTransport>(
            transport::ConnectInfo{"127.0.0.1", static_cast<std::uint16_t>(sim().tcpPort())}, true);
        exchanger = boost::make_shared<SundalExchanger>(link, journal.ptr());
        sim().fault(std::string(R"("match": "read_device_info", "kind": ")") + c.fault + "\"");
        std::string answer;
        exchanger->sendCommand(Module::Miscellaneous, deviceInfoRequest(), answer, 300);
        EXPECT_EQ(link->reads, c.reads);
    }
}

// Commands from several threads (the reader, the screens, the SAM) never
// interleave on the link: every frame arrives whole, in id order.
TEST_F(SundalExchangerTcpTest, KeepsConcurrentExchangesApart) {
    exchanger = makeExchanger(false);
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    std::vector<int> failures(3, 0);
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            std::string answer;
            for (int i = 0; i < kPerThread; ++i)
                if (exchanger->sendCommand(Module::Miscellaneous, t == 0 ? ledsRequest() : deviceInfoRequest(),
                                           answer, 2000) != 2)
                    ++failures[t];
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0, 0}));
    const auto records = sim().records();
    ASSERT_EQ(records.size(), 3u * kPerThread);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].id, static_cast<int>(i + 1));
    EXPECT_EQ(sim().state()["crc_errors"].GetInt(), 0);
}

}  // namespace
}  // namespace reader
