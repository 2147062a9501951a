/*
 * Drives the level-1 processes against a scripted level 1. A global script gives each exchange a
 * status, an answer and a delay. The same callbacks record the commands, the power switches and
 * the host messages, all under one mutex. Each test builds a P, a contact P or a D process and
 * either sends it signals through TestManager or calls it directly. It then checks what the
 * recording K or M process got back, or what the callbacks recorded. The callback tables are
 * globals shared by every test, so the fixture fills them before each test and empties them after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "debug_capture.h"
#include "kernel_core/apdu.h"
#include "kernel_core/level1_process.h"
#include "kernel_core/logging.h"
#include "process_fixture.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
// H turns hex text into bytes; N turns the same bytes into a string, the form that GetName is
// compared with.
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }
std::string N(const char* hex) {
    const Bytes b = H(hex);
    return std::string(b.begin(), b.end());
}

// A scripted level 1: each exchange takes the next (status, answer, delay).
struct Step {
    // status is what scriptedApdu returns, answer becomes the response, and a delayMs above zero
    // is slept before answering.
    int status;
    Bytes answer;
    int delayMs;
};
// One mutex guards the script and all three records, since the callbacks run on process worker
// threads while the test reads the records.
std::mutex scriptMutex;
std::deque<Step> script;
std::vector<Bytes> commands;
std::vector<std::chrono::steady_clock::time_point> powerEvents;
std::vector<Bytes> messages;

// Every command is recorded, even one that finds the script empty, so a test can tell whether
// level 1 was called at all; an empty script answers -10 and leaves response untouched.
int scriptedApdu(const ByteVector& command, ByteVector& response) {
    Step s;
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        commands.push_back(command);
        if (script.empty()) return -10;
        s = script.front();
        script.pop_front();
    }
    // The delay is slept after the lock is released, so power and message callbacks are not held
    // up by a slow exchange.
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    response = s.answer;
    return s.status;
}
int powerOff() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    powerEvents.push_back(std::chrono::steady_clock::now());
    return 0;
}
// Power on and power off record alike, so the field-off test reads only the gap between two time
// points.
int powerOn() { return powerOff(); }
ByteVector message(const ByteVector& in) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    messages.push_back(in);
    return {};
}

class Level1Test : public testing::Test {
protected:
    // Each test starts from zeroed tables with only apdu, power and message filled in, and k takes
    // slot K so every signal sent to K is recorded.
    void SetUp() override {
        TestManager::clear();
        script.clear();
        commands.clear();
        powerEvents.clear();
        messages.clear();
        contactless_api = {};
        contact_api = {};
        terminal_api = {};
        contactless_api.apdu = &scriptedApdu;
        contactless_api.poweroff = &powerOff;
        contactless_api.poweron = &powerOn;
        contact_api.apdu = &scriptedApdu;
        terminal_api.message = &message;
        TestManager::slots[PROCESS_K] = &k;
        k.Start();
    }
    void TearDown() override {
        k.Stop();
        TestManager::clear();
        contactless_api = {};
        contact_api = {};
        terminal_api = {};
        Tag::clearPool();
    }
    // Stands in for the kernel: it records each reply P sends back.
    RecordingProcess k{PROCESS_K, TestManager::pmi()};
};

TEST_F(Level1Test, ContactlessAnswersByStatus) {
    ProcessP p(PROCESS_P, TestManager::pmi());
    TestManager::slots[PROCESS_P] = &p;
    p.Start();
    struct Case {
        int status;
        Bytes answer;
        const char* name;
        Bytes value;
    } cases[] = {
        {0, H("6A82"), "DF78", H("6A82")},
        {0, H("6F009000"), "DF78", H("6F009000")},
        {-1, {}, "DF77", {1}},
        {-10, {}, "DF77", {2}},
        {5, {}, "DF77", {3}},
        {0, H("90"), "DF77", {2}},  // shorter than a status word
    };
    // All six steps are queued before any command is sent, so the i-th SELECT PPSE takes the i-th
    // step.
    for (auto& c : cases) {
        std::lock_guard<std::mutex> lock(scriptMutex);
        script.push_back({c.status, c.answer, 0});
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Tag* ca = Apdu::MakeSelectPpse();
        TestManager::Send(PROCESS_P, PROCESS_K, ca);
    }
    ASSERT_TRUE(k.waitFor(std::size(cases)));
    auto got = k.snapshot();
    // As the cases show, status 0 with two bytes or more returns the answer whole under DF78, even
    // when it is not 9000. Statuses -1, -10 and 5 give DF77 with 1, 2 and 3. Status 0 with a
    // single byte gives DF77 2, the same as -10.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i]->GetSource(), PROCESS_P);
        EXPECT_EQ(got[i]->GetArgs()->GetName(), N(cases[i].name));
        EXPECT_EQ(got[i]->GetArgs()->value, cases[i].value);
    }
    p.Stop();
    std::lock_guard<std::mutex> lock(scriptMutex);
    // Only the first command is checked, because every case sent the same SELECT PPSE.
    EXPECT_EQ(commands.front(), H("00A404000E325041592E5359532E444446303100"));
}

TEST_F(Level1Test, ContactlessMeasuresTheExchange) {
    ProcessP p(PROCESS_P, TestManager::pmi());
    TestManager::slots[PROCESS_P] = &p;
    p.Start();
    // No 100 ms are taken off: a slow (relayed) exchange shows as slow,
    // whatever level 1 answered.
    std::size_t answered = 0;
    for (int status : {0, -1}) {
        // The counter is reset each round so the check reads this exchange alone. A 120 ms delay
        // must read as at least 120000, so the value counts microseconds.
        Apdu::TimeTaken = 0;
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            script.push_back({status, H("9000"), 120});
        }
        TestManager::Send(PROCESS_P, PROCESS_K, Apdu::MakeGetChallenge());
        ASSERT_TRUE(k.waitFor(++answered));
        EXPECT_GE(Apdu::TimeTaken, 120000) << status;
        EXPECT_LT(Apdu::TimeTaken, 20000000) << status;
    }
    p.Stop();
}

TEST_F(Level1Test, NoApduFunction) {
    contactless_api.apdu = nullptr;
    contact_api.apdu = nullptr;
    ProcessP p(PROCESS_P, TestManager::pmi());
    ProcessContactP c(PROCESS_P, TestManager::pmi());
    Tag* ca = Apdu::MakeGetChallenge();
    // Without an apdu function, the contactless path answers 2 and the contact path answers 1.
    // These are the codes -10 and -1 give when level 1 is there.
    EXPECT_EQ(p.sendRequest(ca)->value, Bytes{2});
    EXPECT_EQ(c.SendApdu(ca)->value, Bytes{1});
}

// Takes the apdu function out of the contactless table when the exchange's
// start is logged, on the thread that logs it.
class TableClearingSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // Matches on the message text, so any other line logged while the sink is installed leaves the
    // table alone.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string said(msg.payload.data(), msg.payload.size());
        if (said.find("LINUX CLESS APDU") != std::string::npos) contactless_api.apdu = nullptr;
    }
    void flush_() override {}
};

class QuietP : public ProcessP {
public:
    using ProcessP::ProcessP;
    // Both flags are read under the queue lock so they are seen together. True means the worker is
    // waiting with nothing running.
    bool asleep() {
        std::lock_guard<std::mutex> lock(queueMutex);
        return idleFlag && !running;
    }
};

// The table is looked at again where the exchange begins: gone by then, the
// exchange is a transmission error, said so, and level 1 is not called.
TEST_F(Level1Test, ApduFunctionGoneWhenTheExchangeBegins) {
    QuietP p(PROCESS_P, TestManager::pmi());
    ASSERT_TRUE(waitUntil([&] { return p.asleep(); }));  // its start line is written
    // Both workers are idle before the sink goes in, so the only exchange logged while it is
    // installed is the one sent here.
    ASSERT_TRUE(k.waitAsleep());
    kernel_test::DebugCapture capture;
    auto seam = std::make_shared<TableClearingSink>();
    // The logger is loaded atomically because set_log_type can swap it. The sink is added to that
    // logger and removed right after the request.
    std::shared_ptr<spdlog::logger> active = std::atomic_load(&syslog_logger);
    active->sinks().push_back(seam);
    Tag* reply = p.sendRequest(Apdu::MakeGetChallenge());
    active->sinks().pop_back();
    const std::string text = capture.text();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetName(), tagname::L1RSP);
    EXPECT_EQ(reply->value, Bytes{2});
    EXPECT_NE(text.find("nfc apdu callback is not installed"), std::string::npos);
    std::lock_guard<std::mutex> lock(scriptMutex);
    EXPECT_TRUE(commands.empty()) << "level 1 was called";
}

TEST_F(Level1Test, FieldOffSwitchesThePowerForTheRequestedTime) {
    ProcessP p(PROCESS_P, TestManager::pmi());
    TestManager::slots[PROCESS_P] = &p;
    p.Start();
    // Builds a FIELD_OFF signal, with the DF8129 bytes only when ops is given.
    auto fieldOff = [](const char* ops) {
        Tag* t = Tag::Create(tagname::FIELD_OFF, true);
        if (ops) t->Add(N("DF8129"), H(ops));
        return t;
    };
    TestManager::Send(PROCESS_P, PROCESS_M, fieldOff("10F0F0F0F0F0FFFF"));  // FF: nothing
    TestManager::Send(PROCESS_P, PROCESS_M, fieldOff(nullptr));             // no DF8129
    TestManager::Send(PROCESS_P, PROCESS_M, fieldOff("10F0"));              // too short
    TestManager::Send(PROCESS_P, PROCESS_M, fieldOff("10F0F0F0F0F002FF"));  // 200 ms
    p.Stop();  // drains all four
    // Without both switches the field is left alone.
    contactless_api.poweron = nullptr;
    // Each call lacks one of the two switches, so neither adds an event. Two events in all then
    // means only the 200 ms request switched the field.
    p.FieldOff(100);
    contactless_api.poweron = &powerOn;
    contactless_api.poweroff = nullptr;
    p.FieldOff(100);
    std::lock_guard<std::mutex> lock(scriptMutex);
    ASSERT_EQ(powerEvents.size(), 2u);
    // The gap between the two recorded events is the time the field stayed switched.
    EXPECT_GE(powerEvents[1] - powerEvents[0], std::chrono::milliseconds(200));
    // Units of 100 ms: 02 is well under the 2 s that units of a second would give.
    EXPECT_LT(powerEvents[1] - powerEvents[0], std::chrono::milliseconds(2000));
}

TEST_F(Level1Test, ContactAnswers) {
    // Called directly first, with no worker running; it takes slot P only later, for the signal
    // path.
    ProcessContactP c(PROCESS_P, TestManager::pmi());
    struct Case {
        int rc;
        Bytes answer;
        const char* name;
        Bytes value;
    } cases[] = {
        {0, H("9000"), "DF78", H("9000")},
        {3, H("6A82"), "DF78", H("6A82")},  // any rc from 0 up is an answer
        {-1, {}, "DF77", {1}},
        {-2, {}, "FF74", {}},
        {-5, {}, "DF77", {3}},
        {0, {}, "DF77", {2}},
    };
    // Per case: rc 0 or above with an answer returns the answer under DF78. Codes -1 and -5 give
    // DF77 with 1 and 3, -2 gives an empty FF74, and 0 with no answer gives DF77 2.
    for (auto& cs : cases) {
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            script.push_back({cs.rc, cs.answer, 0});
        }
        Tag* reply = c.SendApdu(Apdu::MakeGetChallenge());
        EXPECT_EQ(reply->GetName(), N(cs.name)) << cs.rc;
        EXPECT_EQ(reply->value, cs.value) << cs.rc;
    }
    // Calls counted so far, to show that the empty command below adds none.
    const std::size_t calls = commands.size();
    Tag* empty = Tag::Create(tagname::CA, true);
    EXPECT_EQ(c.SendApdu(empty)->value, Bytes{2});
    EXPECT_EQ(commands.size(), calls) << "an empty command never reaches level 1";

    // Through its signals: the answer goes back to the process that sent the
    // command, and so does the STOP of a -2.
    RecordingProcess m{PROCESS_M, TestManager::pmi()};
    TestManager::slots[PROCESS_M] = &m;
    TestManager::slots[PROCESS_P] = &c;
    m.Start();
    c.Start();
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        script.push_back({0, H("9000"), 0});
        script.push_back({-2, {}, 0});
    }
    TestManager::Send(PROCESS_P, PROCESS_M, Apdu::MakeGetChallenge());
    TestManager::Send(PROCESS_P, PROCESS_M, Apdu::MakeGetChallenge());
    // Two signals are expected: DF78 for the 9000 answer, then the FF74 of the -2.
    ASSERT_TRUE(m.waitFor(2)) << "the answers never reached the sender";
    c.Stop();
    m.Stop();
    const auto got = m.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->GetSource(), PROCESS_P);
    EXPECT_EQ(got[0]->GetArgs()->GetName(), N("DF78"));
    EXPECT_EQ(got[1]->GetArgs()->GetName(), N("FF74"));
    EXPECT_TRUE(k.snapshot().empty()) << "nothing for a process that sent nothing";
}

TEST_F(Level1Test, DisplayPassesTheRequestToTheHost) {
    ProcessD d(PROCESS_D, TestManager::pmi());
    TestManager::slots[PROCESS_D] = &d;
    d.Start();
    // This MSG reaches the host as 26 bytes: DF8116, a length byte of 16 hex (22), then 22 bytes
    // of the request starting 17 02. That makes 3 + 1 + 22 = 26.
    TestManager::Send(PROCESS_D, PROCESS_K, Tag::CreateMessage(0x17, 0x02));
    // A MSG without a UIRD, a MSG whose UIRD is only two bytes, and a signal that is not a MSG are
    // each dropped, so exactly one message is recorded.
    Tag* noUird = Tag::Create(tagname::MSG, true);
    TestManager::Send(PROCESS_D, PROCESS_K, noUird);
    Tag* shortUird = Tag::Create(tagname::MSG, true);
    shortUird->Add(tagname::UIRD, Bytes{1, 2});
    TestManager::Send(PROCESS_D, PROCESS_K, shortUird);
    TestManager::Send(PROCESS_D, PROCESS_K, Apdu::MakeGetChallenge());  // not a MSG
    // Stop drains D's queue first, so all four signals are handled before messages is read.
    d.Stop();
    std::lock_guard<std::mutex> lock(scriptMutex);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].size(), 26u);
    EXPECT_EQ(Bytes(messages[0].begin(), messages[0].begin() + 6), H("DF8116161702"));
}

}  // namespace
