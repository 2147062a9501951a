// Process M and the payment interface with stand-in selection and kernel
// processes: the stand-ins answer with scripted outcomes, so every branch
// of the outcome handling (messages, hold time, online processing with PIN,
// restart at C, STOP) is driven through the real payment functions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <kernel_core/crypto.h>
#include <kernel_core/function_tables.h>
#include <kernel_core/level1_process.h>
#include <kernel_core/tag.h>

#include "debug_capture.h"
#include "debug_texts.h"
#include "entry_fixture.h"
#include "kernel_entry/payment_api.h"
#include "process_contact_m.h"
#include "process_contact_s.h"
#include "process_m.h"

using namespace entry_test;
namespace tags = entry::tags;

namespace {

// A stand-in process that hands each signal to a script on its own thread.
class ScriptedProcess : public Process {
public:
    ScriptedProcess(int id) : Process(id, &pmi) {}
    ~ScriptedProcess() override { Process::Done(); }
    void OnSignal(SignalPtr& signal) override {
        std::function<void(ScriptedProcess&, Tag*)> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = script;
            received.push_back(signal->GetArgs() != nullptr ? signal->GetArgs()->GetName() : std::string());
        }
        // The real kernel process is not installed, so nothing clears its
        // database between transactions; the outcome still exports it.
        if (id == PROCESS_K && signal->TagOf(tagname::ACT)) prock.database.Clear();
        if (f && signal->GetArgs() != nullptr) f(*this, signal->GetArgs());
    }
    void sendTo(int slot, Tag* t) { Send(slot, t); }

    std::mutex mutex;
    std::function<void(ScriptedProcess&, Tag*)> script;
    std::vector<std::string> received;
};

ScriptedProcess fakeS(PROCESS_S);
ScriptedProcess fakeK(PROCESS_K);
ScriptedProcess fakeP(PROCESS_P);

// Host side of the terminal table.
std::mutex hostMutex;
std::vector<Bytes> messages;
std::vector<Bytes> onlineRequests;
Bytes hostAnswer;
int pinResult = 0;
// A message id whose showing makes the host throw (`throwInt` or a
// standard exception); -1 none.
int throwOnMessage = -1;
bool throwInt = false;

ByteVector onMessage(const ByteVector& tlv) {
    bool fail = false;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        messages.push_back(tlv);
        fail = tlv.size() == 26 && tlv[4] == throwOnMessage;
    }
    if (fail && throwInt) throw 42;
    if (fail) throw std::runtime_error("host failed");
    return ByteVector();
}
ByteVector onOnline(const ByteVector& request) {
    std::lock_guard<std::mutex> lock(hostMutex);
    onlineRequests.push_back(request);
    return hostAnswer;
}
// The parameter of each PIN entry asked for, online and offline.
std::vector<Bytes> pinParameters;
int onPin(const ByteVector&, ByteVector& pinBlock, const ByteVector& parameter) {
    pinBlock = hex("0412AC89ABCDEF67");
    std::lock_guard<std::mutex> lock(hostMutex);
    pinParameters.push_back(parameter);
    return pinResult;
}
int onOfflinePin(int, ByteVector& answer, const ByteVector& parameter) {
    answer = hex("9000");
    std::lock_guard<std::mutex> lock(hostMutex);
    pinParameters.push_back(parameter);
    return 0;
}
// A card's probe: present while its script says 0, gone (3) once the script ends.
int nextProbe(std::deque<int>& script, std::atomic<int>& count) {
    ++count;
    std::lock_guard<std::mutex> lock(hostMutex);
    if (script.empty()) return 3;
    const int r = script.front();
    script.pop_front();
    return r;
}
std::atomic<int> probes{0};
std::deque<int> probeScript;
int scriptedProbe() { return nextProbe(probeScript, probes); }

// The level-1 field entries in the order they were called.
std::vector<std::string> fieldCalls;
int recordField(const char* what) {
    std::lock_guard<std::mutex> lock(hostMutex);
    fieldCalls.push_back(what);
    return 0;
}
int fieldStop() { return recordField("stop"); }
int fieldStart() { return recordField("start"); }
int fieldOff() { return recordField("poweroff"); }
int contactStop() { return recordField("contact stop"); }
std::vector<int> holdTimes;
void recordHoldTime(int ms) {
    std::lock_guard<std::mutex> lock(hostMutex);
    holdTimes.push_back(ms);
}

std::deque<int> contactProbeScript;
std::atomic<int> contactProbes{0};
int scriptedContactProbe() { return nextProbe(contactProbeScript, contactProbes); }

// Selection's answer: candidate of the kernel id, status 1.
void selectKernel(ScriptedProcess& s, std::uint8_t kernelId) {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, hex("10F0F0F010F0FF00"), true);
    out->Add(tags::kBF35, true);
    Tag* candidate = out->Add(tags::kBF2E, true);
    candidate->Add(tags::k4F, hex("A0000000041010"), true);
    candidate->Add(tags::k9F2A, Bytes{kernelId}, true);
    out->Add(tags::kDF812F, hex("9000"), true);
    s.sendTo(PROCESS_M, out);
}

Tag* kernelOutcome(const char* ops, const std::function<void(Tag*)>& edit = nullptr) {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, hex(ops), true);
    Tag* record = out->Add(tags::kFF8105, true);
    record->Add(entry::tagName({0x5A}), hex("5413330089000013"), true);
    Tag* dd = out->Add(tags::kFF8106, true);
    dd->Add(entry::tagName({0x5F, 0x2D}), hex("656E"), true);
    if (edit) edit(out);
    return out;
}

class MainProcess : public EntryFixture {
protected:
    void SetUp() override {
        EntryFixture::SetUp();
        m_pm.setProcess(false, PROCESS_M, &procm);
        m_pm.setProcess(false, PROCESS_S, &fakeS);
        m_pm.setProcess(false, PROCESS_K, &fakeK);
        _TERMINAL_API terminal = {};
        terminal.message = onMessage;
        terminal.onlinerequest = onOnline;
        terminal.get_online_pinblock = onPin;
        terminal.getrandom = randomBytes;
        set_terminal_api(&terminal);
        _L1_API api = cardTable();
        api.probe = scriptedProbe;
        api.start = fieldStart;
        api.stop = fieldStop;
        api.poweroff = fieldOff;
        set_contactless_api(&api);
        _L1_API contact = {};
        contact.probe = scriptedContactProbe;
        contact.stop = contactStop;
        set_contact_api(&contact);
        // The contact main process between stand-in processes.
        m_pm.setProcess(true, PROCESS_P, &fakeP);
        m_pm.setProcess(true, PROCESS_S, &fakeS);
        m_pm.setProcess(true, PROCESS_K, &fakeK);
        entry::holdTimeWait = recordHoldTime;
        std::lock_guard<std::mutex> lock(hostMutex);
        messages.clear();
        onlineRequests.clear();
        hostAnswer = hex("8A023030");
        pinResult = 0;
        throwOnMessage = -1;
        probeScript.clear();
        probes = 0;
        contactProbeScript.clear();
        contactProbes = 0;
        fieldCalls.clear();
        holdTimes.clear();
        pinParameters.clear();
        set_global_flags(0);
    }
    void TearDown() override {
        fakeS.script = nullptr;
        fakeK.script = nullptr;
        fakeP.script = nullptr;
        m_pm.setProcess(false, PROCESS_S, &procs);
        m_pm.setProcess(false, PROCESS_K, &prock);
        m_pm.setProcess(true, PROCESS_P, &procpct);
        m_pm.setProcess(true, PROCESS_S, &procsct);
        m_pm.setProcess(true, PROCESS_K, &prock);
        entry::holdTimeWait = sleep_ms;
        EntryFixture::TearDown();
    }

    // One scripted kernel outcome for the kernel id, through the payment.
    Bytes payWithKernelOutcome(std::uint8_t kernelId, const char* ops, bool direct = true,
                               std::function<void(Tag*)> edit = nullptr) {
        fakeS.script = [kernelId](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF7E)) selectKernel(s, kernelId);
        };
        fakeK.script = [ops, edit](ScriptedProcess& k, Tag* t) {
            if (t->TagOf(tagname::ACT)) k.sendTo(PROCESS_M, kernelOutcome(ops, edit));
        };
        return payment(direct);
    }

    Bytes payment(bool direct, const char* requestHex = "9F0206000000000100 9C0100 5F2A020643") {
        return pay(direct ? direct_contactless_payment : contactless_payment, requestHex);
    }
    Bytes contactPayment(const char* requestHex = "9F0206000000000100 9C0100") {
        return pay(contact_payment, requestHex);
    }
    Bytes pay(int (*entry)(const std::uint8_t*, int, std::uint8_t*), const char* requestHex) {
        // The real kernel process is not installed, so nothing clears its
        // database between transactions; the outcome still exports it.
        prock.database.Clear();
        const Bytes request = hex(requestHex);
        Bytes out(kOutcomeCapacity, 0);
        const int n = entry(request.data(), int(request.size()), out.data());
        EXPECT_GE(n, 0);
        out.resize(std::size_t(std::max(n, 0)));
        return out;
    }

    static Bytes ops(const Bytes& outcome) {
        return KernelApi::getTagValue("DF8129", KernelApi::getTagValue("FF73", outcome));
    }
    static Bytes child(const Bytes& outcome, const char* parent, const char* name) {
        return KernelApi::getTagValue(name, KernelApi::getTagValue(parent, KernelApi::getTagValue("FF73", outcome)));
    }
    static std::vector<int> shownIds() {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::vector<int> ids;
        for (const Bytes& m : messages)
            if (m.size() == 26) ids.push_back(m[4]);
        return ids;
    }
    // The records shown (DF8116 values) in order.
    static std::vector<Bytes> shownRecords() {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::vector<Bytes> records;
        for (const Bytes& m : messages)
            if (m.size() == 26) records.emplace_back(m.begin() + 4, m.end());
        return records;
    }
    // Message and status of each record shown, as hex.
    static std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const Bytes& r : shownRecords()) out.push_back(hexOf(Bytes(r.begin(), r.begin() + 2)));
        return out;
    }
    static std::vector<std::string> fields() {
        std::lock_guard<std::mutex> lock(hostMutex);
        return fieldCalls;
    }
};

}  // namespace

namespace {

std::size_t received(ScriptedProcess& p, const std::string& name) {
    std::lock_guard<std::mutex> lock(p.mutex);
    return std::size_t(std::count(p.received.begin(), p.received.end(), name));
}

}  // namespace

TEST(MainProcessPan, PanIsTakenFromTrack2UpToTheSeparator) {
    struct Case {
        const char* track2;
        const char* pan;
    } cases[] = {{"4761739001010010D25121", "4761739001010010"},
                 {"541333008900001D25", "541333008900001F"},
                 {"D123", ""},
                 {"", ""},
                 {"1122334455667788990011D1", ""},
                 {"11223344556677889900D251", "11223344556677889900"}};  // ten bytes: the longest PAN
    for (const Case& c : cases) {
        Tag* track2 = Tag::Create(entry::tagName({0x57}), hex(c.track2), false);
        Tag* pan = ProcessM::panFromTrack2Data(track2);
        EXPECT_EQ(pan != nullptr ? pan->value : Bytes(), hex(c.pan)) << c.track2;
        delete track2;
    }
    EXPECT_EQ(ProcessM::panFromTrack2Data(nullptr), nullptr);
    Tag::clearPool();
}

TEST_F(MainProcess, OfflineApprovalIsReturnedWithItsRecords) {
    const Bytes out = payWithKernelOutcome(2, "10F0F01010F0FF00");
    EXPECT_EQ(ops(out), hex("10F0F01010F0FF00"));
    // Signature CVM: the record is marked for the receipt.
    EXPECT_EQ(child(out, "FF8105", "D1"), hex("01"));
    EXPECT_TRUE(onlineRequests.empty());
}

TEST_F(MainProcess, OnlineRequestGoesToTheHostAndTheArcDecides) {
    struct Case {
        std::uint8_t kernel;
        const char* answer;
        const char* ops;
        std::uint8_t status;
        int finalMessage;
    } cases[] = {
        {2, "8A023030", "30F0F01010F0FF00", 0x30, 0x1A},  // Mastercard keeps ONLINE REQUEST
        {3, "8A023030", "30F0F00010F0FF00", 0x10, 0x03},  // approved online
        {3, "8A023035", "30F0F00010F0FF00", 0x20, 0x07},  // declined, receipt bit
        {3, "8A023130", "30F0F00010F0FF00", 0x10, 0x03},  // "10" approves too
        {3, "8A023131", "30F0F00010F0FF00", 0x10, 0x03},  // and "11"
        {2, "", "30F0F00010F0FF00", 0x20, 0x07},          // no 8A: Z3, declined
    };
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            hostAnswer = hex(c.answer);
            messages.clear();
        }
        const Bytes out = payWithKernelOutcome(c.kernel, c.ops);
        const Bytes o = ops(out);
        ASSERT_EQ(o.size(), 8u) << c.answer;
        EXPECT_EQ(o[0], c.status) << c.answer;
        EXPECT_EQ(o[1] >> 4, 0xF);
        if (c.kernel == 3) {
            EXPECT_EQ(o[4] & 0x08, 0x08);
        }
        const Bytes arc = child(out, "FF8105", "8A");
        const Bytes expectedArc = std::string(c.answer).empty() ? Bytes{'Z', '3'} : KernelApi::getTagValue("8A", hex(c.answer));
        EXPECT_EQ(arc, expectedArc);
        const std::vector<int> ids = shownIds();
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids[0], 0x1B);  // authorising
        EXPECT_EQ(ids[1], c.finalMessage);
    }
    // The host got the data record and the discretionary data.
    std::lock_guard<std::mutex> lock(hostMutex);
    ASSERT_FALSE(onlineRequests.empty());
    EXPECT_EQ(onlineRequests[0][0], 0xFF);
    EXPECT_EQ(onlineRequests[0][2], 0x05);
}

TEST_F(MainProcess, OnlinePinBlockJoinsTheDiscretionaryDataAndAFailedEntryDeclines) {
    Bytes out = payWithKernelOutcome(2, "30F0F02010F0FF00");
    EXPECT_EQ(child(out, "FF8106", "D0"), hex("0412AC89ABCDEF67"));
    EXPECT_EQ(onlineRequests.size(), 1u);
    pinResult = 1;
    out = payWithKernelOutcome(2, "30F0F02010F0FF00");
    EXPECT_EQ(ops(out)[0], 0x20);
    EXPECT_EQ(child(out, "FF8105", "8A"), Bytes({'Z', '1'}));
    EXPECT_EQ(onlineRequests.size(), 1u);  // the host was not asked
}

// The texts process M writes, one row per way through it: each step writes
// its own text, in order, and no other step writes it. The PIN block is
// written as its length only.
TEST_F(MainProcess, DebugTextsFollowTheSteps) {
    const std::vector<std::string> selected = {"OnSignal. state = 0", "p:state_initial (act)", "OnSignal. state = 2",
                                               "p:state_selection (out)", "p:state_selection (approved)"};
    const std::vector<std::string> outcome = {"OnSignal. state = 3", "p:state_kernel", "B:3.5.1.1"};
    using kernel_test::joined;
    // The kernel's outcomes in turn; an empty text: an FF73 without DF8129.
    auto kernelOutcomes = [](std::uint8_t kernelId, std::vector<const char*> outcomes,
                                 std::function<void(Tag*)> edit = nullptr) {
        fakeS.script = [kernelId](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF7E) || t->TagOf(tags::kFF6A)) selectKernel(s, kernelId);
        };
        auto next = std::make_shared<std::size_t>(0);
        fakeK.script = [outcomes, edit, next](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT) || *next >= outcomes.size()) return;
            const char* ops = outcomes[(*next)++];
            k.sendTo(PROCESS_M, *ops ? kernelOutcome(ops, *next == 1 ? edit : nullptr) : Tag::Create(tagname::OUT, true));
        };
    };
    auto visaQualifies = [](Tag* out) {
        out->Add(entry::tagName({0x9F, 0x6C}), hex("0040"), true);
        out->Add(tags::k4F, hex("A0000000031010"), true);
    };
    struct Row {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> lines;
    } rows[] = {
        {"approved offline, field off for 100 ms", [&] { payWithKernelOutcome(2, "10F0F01010F00100"); },
         joined({selected, outcome, {"B:3.5.1.2", "B:3.5.1.2-1", "FIELD OFF FOR HT = 1", "restart 0F, 10", "Outcome"}})},
        {"a message asked for without a record", [&] { payWithKernelOutcome(2, "10F0F01090F0FF00"); },
         joined({selected, outcome, {"B:3.5.1.1-2", "B:3.5.1.2", "restart 0F, 10", "Outcome"}})},
        {"online PIN, approved", [&] { payWithKernelOutcome(2, "30F0F02010F0FF00"); },
         joined({selected, outcome,
                 {"B:3.5.1.2", "restart 0F, 30", "AUTHORIZATION", "Call for online PIN", "ONLINE PIN HEX: 8 bytes",
                  "Parsed Host Response:", "code = 3030", "Approved Online", "Outcome"}})},
        {"Visa declined online, no scripts for an issuer update",
         [&] {
             hostAnswer = hex("8A023035");
             payWithKernelOutcome(3, "30F0F00010F0FF00", true, visaQualifies);
         },
         joined({selected, outcome,
                 {"B:3.5.1.2", "restart 0F, 30", "AUTHORIZATION", "Parsed Host Response:", "IUP = 0", "code = 3035",
                  "Outcome"}})},
        {"restart at C, then approved",
         [&] {
             kernelOutcomes(2, {"5020F0F010F0FF00", "10F0F0F010F0FF00"});
             payment(true);
         },
         joined({selected, outcome,
                 {"B:3.5.1.2", "restart 02, 50", "do restart", "OnSignal. state = 2", "p:state_selection (out)",
                  "p:state_selection (approved)"},
                 outcome, {"B:3.5.1.2", "restart 0F, 10", "Outcome"}})},
        {"restart at B",
         [&] {
             kernelOutcomes(2, {"7010F0F000F0FF00"});
             payment(false);
         },
         joined({selected, outcome,
                 {"B:3.5.1.2", "restart 01, 70", "do restart", "start b. sending outcome", "Outcome"}})},
        {"restart at A", [&] { payWithKernelOutcome(2, "4000F0F010F0FF00"); },
         joined({selected, outcome, {"B:3.5.1.2", "restart 00, 40", "do restart", "end transaction", "Outcome"}})},
        {"an outcome without its parameters",
         [&] {
             kernelOutcomes(2, {""});
             payment(true);
         },
         joined({selected, {"OnSignal. state = 3", "p:state_kernel", "ERROR: ops not found"}})},
        {"no combination of the request's type", [&] { payment(true, "9F0206000000000100 9C0177"); },
         {"OnSignal. state = 0", "p:state_initial (act)", "PREPROCESSING FAILED", "OnSignal. state = 0"}},
        {"clean",
         [&] {
             fakeK.script = [](ScriptedProcess& k, Tag* t) {
                 if (!t->TagOf(tagname::CLEAN)) return;
                 Tag* cleaned = Tag::Create(tagname::OUT, true);
                 cleaned->Add(tagname::CLEAN, true);
                 k.sendTo(PROCESS_M, cleaned);
                 k.sendTo(PROCESS_M, kernelOutcome("10F0F0F010F0FF00"));
             };
             const Bytes request = hex("9C0100");
             Bytes out(kOutcomeCapacity, 0);
             prock.database.Clear();
             contactless_clean(request.data(), int(request.size()), out.data());
         },
         joined({{"OnSignal. state = 0", "Sending CLEAN from Process M to Process K", "OnSignal. state = 3"}, outcome,
                 {"B:3.5.1.2", "restart 0F, 10", "Outcome"}})},
        {"data exchange without the host's entry",
         [&] {
             kernelOutcomes(2, {});
             fakeK.script = [](ScriptedProcess& k, Tag* t) {
                 if (t->TagOf(tagname::ACT)) k.sendTo(PROCESS_M, Tag::Create(tagname::DEK, true));
                 if (t->TagOf(tagname::TIMEOUT)) k.sendTo(PROCESS_M, kernelOutcome("10F0F0F010F0FF00"));
             };
             payment(true);
         },
         joined({selected, {"OnSignal. state = 3", "terminal_api_dek = 0", "det: : "}, outcome,
                 {"B:3.5.1.2", "restart 0F, 10", "Outcome"}})},
        {"Visa issuer update: the second tap",
         [&] {
             hostAnswer = hex("8A023030" "910A11223344556677883030");
             probeScript = {0, 0};
             kernelOutcomes(3, {"30F0F00010F0FF00", "10F0F0F090F0FF00"}, visaQualifies);
             payment(false);
         },
         joined({selected, outcome,
                 {"B:3.5.1.2", "restart 0F, 30", "AUTHORIZATION", "Parsed Host Response:", "IUP = 1", "code = 3030",
                  "Approved Online", "Outcome", "OnSignal. state = 0", "OnSignal. state = 2",
                  "p:state_selection (out)", "p:state_selection (approved)", "OnSignal. state = 3", "p:state_kernel",
                  "Send IUP message", "B:3.5.1.1-1"}})},
    };
    std::vector<std::string> texts = entry_test::mainProcessTexts();
    for (const std::string& t : entry_test::hostCallTexts()) texts.push_back(t);
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string debug = kernel_test::writtenWhile(r.run);
        EXPECT_EQ(entry_test::linesOf(debug, texts), r.lines);
        EXPECT_FALSE(kernel_test::showsInClear(debug, "0412AC89ABCDEF67"))
            << kernel_test::linesShowing(debug, "0412AC89ABCDEF67");
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023030");
        probeScript.clear();
    }
}

// Both main processes answer SELECT NEXT (restart at C) with FF7E to
// selection, carrying the payment request's objects, and no outcome yet.
TEST_F(MainProcess, RestartAtCSendsTheNextCandidateRequestToSelection) {
    for (const bool contact : {false, true}) {
        SCOPED_TRACE(contact ? "contact" : "contactless");
        std::atomic<int> activations{0};
        // The request for the next candidate carries the payment request's objects.
        std::atomic<bool> nextHoldsTheAmount{false};
        fakeS.script = [&nextHoldsTheAmount](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7E)) {
                Tag* amount = t->Find(tags::k9F02);
                nextHoldsTheAmount = amount != nullptr && amount->value == hex("000000000100");
            }
            if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF7E)) selectKernel(s, 2);
        };
        fakeK.script = [&activations](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT)) return;
            // First kernel: select next (restart at C); second: approved.
            k.sendTo(PROCESS_M, kernelOutcome(activations++ == 0 ? "5020F0F010F0FF00" : "10F0F0F010F0FF00"));
        };
        {
            std::lock_guard<std::mutex> lock(fakeS.mutex);
            fakeS.received.clear();
        }
        const Bytes out = contact ? contactPayment("9F0206000000000100 9C0100 5F2A020643") : payment(true);
        EXPECT_EQ(ops(out), hex("10F0F0F010F0FF00"));
        EXPECT_EQ(activations.load(), 2);
        EXPECT_TRUE(nextHoldsTheAmount.load());
        std::lock_guard<std::mutex> lock(fakeS.mutex);
        EXPECT_NE(std::find(fakeS.received.begin(), fakeS.received.end(), tags::kFF7E), fakeS.received.end());
    }
}

// A contact selection that ends with any status but 1 is the final outcome:
// no kernel is activated, whatever the status.
TEST_F(MainProcess, ContactSelectionOutcomesOtherThanSelectedEndThePayment) {
    for (const char* selection : {"40F0F0F010F0FF00", "60F0F0F010F0FF00", "7010F0F010F0FF00"}) {
        SCOPED_TRACE(selection);
        fakeS.script = [selection](ScriptedProcess& s, Tag* t) {
            if (!t->TagOf(tags::kFF7C)) return;
            Tag* out = Tag::Create(tagname::OUT, true);
            out->Add(tags::kDF8129, hex(selection), true);
            out->Add(tags::kFF8106, true)->Add(tags::kDF8115, hex("000000000000"), true);
            s.sendTo(PROCESS_M, out);
        };
        std::atomic<int> activations{0};
        fakeK.script = [&activations](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT)) return;
            ++activations;
            k.sendTo(PROCESS_M, kernelOutcome("10F0F0F010F0FF00"));
        };
        const Bytes out = contactPayment();
        EXPECT_EQ(ops(out), hex(selection));
        EXPECT_EQ(activations.load(), 0);
    }
}

// The contact main process ends a kernel's final outcome with a new FF73
// holding the kernel's DF8129, FF8106, FF8105, FF39 and FF35, and no other
// object of it.
TEST_F(MainProcess, ContactKernelOutcomeKeepsItsListedObjects) {
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    fakeK.script = [](ScriptedProcess& k, Tag* t) {
        if (!t->TagOf(tagname::ACT)) return;
        k.sendTo(PROCESS_M, kernelOutcome("20F0F0F000F0FF00", [](Tag* out) {
                     out->Add(entry::tagName({0xFF, 0x39}), true)->Add(entry::tagName({0x9F, 0x27}), hex("00"), true);
                     out->Add(entry::tagName({0xFF, 0x35}), true)->Add(entry::tagName({0x95}), hex("0000008000"), true);
                     out->Add(entry::tagName({0x9F, 0x26}), hex("0102030405060708"), true);
                 }));
    };
    const Bytes out = contactPayment("9F0206000000000100 9C0100 5F2A020643");
    EXPECT_EQ(ops(out), hex("20F0F0F000F0FF00"));
    EXPECT_EQ(child(out, "FF8105", "5A"), hex("5413330089000013"));
    EXPECT_EQ(child(out, "FF8106", "5F2D"), hex("656E"));
    EXPECT_EQ(child(out, "FF39", "9F27"), hex("00"));
    EXPECT_EQ(child(out, "FF35", "95"), hex("0000008000"));
    EXPECT_TRUE(KernelApi::getTagValue("9F26", KernelApi::getTagValue("FF73", out)).empty());
}

TEST_F(MainProcess, KernelOutcomeWithoutParametersStillEndsTheTransaction) {
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    fakeK.script = [](ScriptedProcess& k, Tag* t) {
        if (t->TagOf(tagname::ACT)) k.sendTo(PROCESS_M, Tag::Create(tagname::OUT, true));
    };
    EXPECT_EQ(ops(payment(true)), hex("40F0F0F010F0FF00"));
}

TEST_F(MainProcess, StopDuringTheKernelGivesTheStopOutcome) {
    std::atomic<bool> activated{false};
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    fakeK.script = [&activated](ScriptedProcess& k, Tag* t) {
        if (t->TagOf(tagname::ACT)) activated = true;
        if (t->TagOf(tagname::STOP)) {
            Tag* out = Tag::Create(tagname::OUT, true);
            out->Add(tags::kDF8129, hex("40F0F0F010F0FF00"), true);
            out->Add(tags::kFF8106, true)->Add(tags::kDF8115, hex("000002000000"), true);
            k.sendTo(PROCESS_M, out);
        }
    };
    Bytes out;
    std::thread payer([&] { out = payment(true); });
    // Bounded: a kernel never activated fails the test instead of hanging it;
    // the stop then ends a payment still waiting.
    const bool reached = waitUntil([&activated] { return activated.load(); });
    stop();
    payer.join();
    ASSERT_TRUE(reached) << "the kernel was never activated";
    EXPECT_EQ(ops(out), hex("40F0F0F010F0FF00"));
    EXPECT_EQ(child(out, "FF8106", "DF8115"), hex("000002000000"));
}

TEST_F(MainProcess, RestartAtBRediscoversAndPaysAgainOrEndsTryAgain) {
    // TRY AGAIN at B; the card does not come back (probe 3): END APPLICATION, start N/A.
    std::atomic<int> activations{0};
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    fakeK.script = [&activations](ScriptedProcess& k, Tag* t) {
        if (!t->TagOf(tagname::ACT)) return;
        k.sendTo(PROCESS_M, kernelOutcome(activations++ == 0 ? "7010F0F000F0FF00" : "10F0F0F010F0FF00"));
    };
    Bytes out = payment(false);
    EXPECT_EQ(ops(out), hex("40F0F0F000F0FF00"));
    EXPECT_EQ(probes.load(), 1);
    std::vector<int> ids = shownIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], 0x15);  // present card again
    // The card comes back: the second run's outcome... is the first of a new run.
    activations = 0;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        probeScript = {-13, -9, -13, 0};
        messages.clear();
    }
    out = payment(false);
    EXPECT_EQ(ops(out), hex("10F0F0F010F0FF00"));
    ids = shownIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x19), 1) << "a collision is shown once";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x1E), 1);
}

TEST_F(MainProcess, PaymentInterfaceHelpers) {
    // A record one byte short or long is refused before the host sees
    // anything, whatever its length would have made of it.
    for (const std::size_t size : {std::size_t{21}, std::size_t{23}}) {
        const Bytes ui(size, 0x15);
        EXPECT_EQ(jibe_message_ex(&ui), -1) << size;
        std::lock_guard<std::mutex> lock(hostMutex);
        EXPECT_TRUE(messages.empty()) << size << " bytes reached the host";
    }
    const Bytes ui22 = hex("15 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(jibe_message_ex(&ui22), 0);
    EXPECT_EQ(shownRecords(), std::vector<Bytes>{ui22});
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        messages.clear();
    }
    EXPECT_EQ(set_global_flags(2), 2);
    set_global_flags(0);
    EXPECT_EQ(l2_get_outcome(2), hex("FF731A" "DF812908" "40F0F0F010F0FF00" "FF81060A" "DF811506" "0000020000FF"));
    EXPECT_EQ(KernelApi::getTagValue("DF8115", KernelApi::getTagValue("FF8106", KernelApi::getTagValue("FF73", l2_get_outcome(4)))),
              hex("000A000000FF"));
    const std::pair<int, const char*> errors[] = {{1, "0100000000FF"}, {3, "0200000000FF"}, {9, "0300000000FF"}};
    for (const auto& e : errors) {
        const Bytes outcome = l2_get_outcome(e.first);
        EXPECT_EQ(KernelApi::getTagValue("DF8115", KernelApi::getTagValue("FF8106", KernelApi::getTagValue("FF73", outcome))),
                  hex(e.second))
            << e.first;
        // Only a level-1 error byte makes a level-1 error.
        Tag* tree = Tag::CreateFromTLV(outcome.data(), std::uint32_t(outcome.size()), false);
        EXPECT_TRUE(L1_error(tree)) << e.first;
        delete tree;
    }
    const Bytes stopOutcome = l2_get_outcome(2);
    Tag* tree = Tag::CreateFromTLV(stopOutcome.data(), std::uint32_t(stopOutcome.size()), false);
    EXPECT_FALSE(L1_error(tree));
    delete tree;
    EXPECT_FALSE(rediscover_contactless());
    EXPECT_EQ(probes.load(), 1);
    // discover returns the probe's last answer: 0 once the card is there.
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        probeScript = {-9, 0};
    }
    probes = 0;
    EXPECT_EQ(discover(), 0);
    EXPECT_EQ(probes.load(), 2);
}

namespace {
int contactlessLed(int) { return 1; }
int contactLed(int) { return 2; }
}  // namespace

// The LED entry of the contactless table comes first; without probe entries
// the card-removal waits return at once and rediscovery finds nothing.
TEST_F(MainProcess, LevelOneEntriesThatAreUnset) {
    _L1_API contactless = {};
    _L1_API contact = {};
    contactless.setled = contactlessLed;
    contact.setled = contactLed;
    set_contactless_api(&contactless);
    set_contact_api(&contact);
    EXPECT_EQ(setled(0), 1);
    contactless.setled = nullptr;
    set_contactless_api(&contactless);
    EXPECT_EQ(setled(0), 2);
    contact.setled = nullptr;
    set_contact_api(&contact);
    EXPECT_EQ(setled(0), -8);

    set_global_flags(3);
    std::string debug;
    {
        kernel_test::DebugCapture capture;
        detect_contactless_card_removal();
        detect_contact_card_removal();
        EXPECT_FALSE(rediscover_contactless());
        debug = capture.text();
    }
    EXPECT_TRUE(shownIds().empty());
    // Both waits write the same line; rediscovery never probed.
    EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, {"detect contactless card removal 3", "detect contactless card removal 3",
                                                     "res = 100 found = 0, cd = 0"}),
              "");
    EXPECT_EQ(debug.find("detect contact card"), std::string::npos);
    EXPECT_EQ(discover(), 100);
}

// A message's record goes to the host as DF8116's TLV; the debug line is
// the label "MESSAGE TLV:", the dump's own ": " and the bytes.
TEST_F(MainProcess, DisplayedMessageIsDumped) {
    std::string debug;
    {
        kernel_test::DebugCapture capture;
        jibe_message(0x21, 2);
        debug = capture.text();
    }
    ASSERT_EQ(shown(), std::vector<std::string>{"2102"});
    const std::size_t at = debug.find("MESSAGE TLV:: ");
    ASSERT_NE(at, std::string::npos) << debug;
    EXPECT_NE(debug.find("df 81 16 16 21 02 00", at), std::string::npos) << debug;
    EXPECT_NE(debug.find("MESSAGE PROCESSED", at), std::string::npos);
}

TEST_F(MainProcess, AnOutcomeNeverOverrunsTheCallersBuffer) {
    for (std::size_t size : {std::size_t(8000), std::size_t(9000)}) {
        fakeS.script = [](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
        };
        fakeK.script = [size](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT)) return;
            Tag* out = kernelOutcome("10F0F0F010F0FF00");
            out->Find(tags::kFF8105)->Add(entry::tagName({0xDF, 0x01}), Bytes(size, 0xAB), true);
            k.sendTo(PROCESS_M, out);
        };
        prock.database.Clear();
        const Bytes request = hex("9F0206000000000100");
        // Guard bytes after the buffer must stay untouched.
        Bytes out(kOutcomeCapacity + 64, 0xEE);
        const int n = direct_contactless_payment(request.data(), int(request.size()), out.data());
        if (size == 8000) {
            EXPECT_GT(n, 8000);
            EXPECT_LE(n, kOutcomeCapacity);
        } else {
            EXPECT_EQ(n, 0);
        }
        for (std::size_t i = kOutcomeCapacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
    }
}

// A second tap whose outcome asks for start B again restarts the field,
// shows message 21 and rediscovers once more, sending the first outcome's
// FF6A again.
TEST_F(MainProcess, VisaIssuerUpdateRunsASecondTapAndKeepsItsScriptResults) {
    // With removal flag 2 the first card must leave before the second tap:
    // present once (10, 1E), gone, then back for the second tap.
    struct Run {
        int restarts;
        int flags;
    } runs[] = {{0, 0}, {1, 0}, {0, 2}};
    for (const Run& run : runs) {
        const int restarts = run.restarts;
        SCOPED_TRACE(testing::Message() << "restarts " << restarts << ", flags " << run.flags);
        set_global_flags(run.flags);
        std::atomic<int> activations{0};
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            hostAnswer = hex("8A023030" "910A11223344556677883030");
            probeScript = run.flags != 0 ? std::deque<int>{0, 3, 0} : std::deque<int>{0, 0};
            messages.clear();
            fieldCalls.clear();
        }
        {
            std::lock_guard<std::mutex> lock(fakeS.mutex);
            fakeS.received.clear();
        }
        fakeS.script = [](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF6A)) selectKernel(s, 3);
        };
        std::atomic<bool> secondTapMarked{false};
        fakeK.script = [&, restarts](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT)) return;
            const int n = activations++;
            if (n == 0) {
                Tag* out = kernelOutcome("30F0F00010F0FF00");
                // Without discretionary data it is made for the script
                // results; with earlier results they are replaced.
                if (restarts == 0) out->Remove(tags::kFF8106);
                else {
                    out->Find(tags::kFF8106)->Add(entry::tagName({0x9F, 0x5B}), hex("1111111111"), true);
                    out->Find(tags::kFF8106)->Add(entry::tagName({0x9F, 0x5D}), hex("000000020000"), true);
                }
                out->Add(entry::tagName({0x9F, 0x6C}), hex("0040"), true);
                out->Add(tags::k4F, hex("A0000000031010"), true);
                out->Find(tags::kFF8105)->Add(entry::tagName({0x9F, 0x5D}), hex("000000010000"), true);
                k.sendTo(PROCESS_M, out);
            } else if (n <= restarts) {
                k.sendTo(PROCESS_M, kernelOutcome("7010F0F000F0FF00"));  // present the card again
            } else {
                Tag* request = t->Find(tags::kBF36);
                secondTapMarked = request != nullptr && request->Find(tags::k9F46) != nullptr;
                // A message asked for, with no record to show.
                Tag* out = kernelOutcome("10F0F0F090F0FF00");
                out->Add(entry::tagName({0x9F, 0x5B}), hex("2000000000"), true);
                k.sendTo(PROCESS_M, out);
            }
        };
        std::string debug;
        Bytes out;
        {
            kernel_test::DebugCapture capture;
            out = payment(false);
            debug = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, {"Send IUP message", "B:3.5.1.1-1"}), "");
        EXPECT_EQ(activations.load(), 2 + restarts);
        EXPECT_TRUE(secondTapMarked);
        EXPECT_EQ(received(fakeS, tags::kFF6A), std::size_t(1 + restarts)) << "the first outcome's FF6A each time";
        const Bytes o = ops(out);
        ASSERT_EQ(o.size(), 8u);
        EXPECT_EQ(o[0], 0x10);  // approved online
        EXPECT_EQ(child(out, "FF8106", "9F5B"), hex("2000000000"));
        EXPECT_EQ(KernelApi::getTagValue("FF8106", KernelApi::getTagValue("FF73", out)).size(), restarts == 0 ? 8u : 13u)
            << "one 9F5B";
        EXPECT_TRUE(child(out, "FF8105", "9F5D").empty());
        EXPECT_TRUE(child(out, "FF8106", "9F5D").empty());
        const Bytes secondTap = KernelApi::getTagValue("FF6A", KernelApi::getTagValue("FF73", out));
        EXPECT_EQ(KernelApi::getTagValue("91", secondTap), hex("11223344556677883030"));
        const std::vector<int> ids = shownIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x21), 1 + restarts);  // present the card again
        // The first outcome's record (approved, 03) is shown once, after the second tap.
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.back(), 0x03);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x03), 1);
        const std::vector<std::string> f = fields();
        EXPECT_EQ(std::count(f.begin(), f.end(), "start"), 1 + restarts);
        // The removal waits: before the second tap and at the end.
        EXPECT_EQ(probes.load(), run.flags != 0 ? 4 : 1 + restarts);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x1E), run.flags != 0 ? 1 : 0);
        if (run.flags != 0)
            EXPECT_LT(std::find(ids.begin(), ids.end(), 0x1E) - ids.begin(),
                      std::find(ids.begin(), ids.end(), 0x21) - ids.begin())
                << "the first card left before the second tap's message";
        probes = 0;
    }
}

// Restart at B: the field is stopped first only for a field-off request of
// FF, and the message 15 record carries the request's amount and currency
// (06 43 when it has none), unless the outcome asks for its own message.
TEST_F(MainProcess, RestartAtBStopsTheFieldOnlyWhenAskedAndShowsTheAmount) {
    struct Case {
        const char* what;
        const char* ops;
        const char* request;
        std::vector<std::string> fields;
        const char* message;  // DF8116 of message 15; null: none shown
        const char* returned = "40f0";  // start of the parameters returned
        int rediscoveries = 1;
    } cases[] = {
        {"field off request FF: stop, then start", "7010F0F000F0FF00", "9F0206000000000150 9C0100 5F2A020978",
         {"stop", "start"}, "1502000000" "0000000000000000" "10" "000000000150" "0978"},
        {"field off request 01: no stop", "7010F0F000F00100", "9F0206000000000150 9C0100",
         {"poweroff", "start"}, "1502000000" "0000000000000000" "10" "000000000150" "0643"},
        {"no amount: no value", "7010F0F000F0FF00", "9C0100", {"stop", "start"},
         "1502000000" "0000000000000000" "00" "000000000000" "0643"},
        {"a currency of 3 bytes is no currency", "7010F0F000F0FF00", "9C0100 5F2A03097800", {"stop", "start"},
         "1502000000" "0000000000000000" "00" "000000000000" "0643"},
        {"a message of the outcome's own on restart", "7010F0F040F0FF00", "9C0100", {"stop", "start"}, nullptr},
        {"a message of the outcome's own, bit 0x80", "7010F0F080F0FF00", "9C0100", {"stop", "start"}, nullptr},
        {"another status is returned unchanged", "2010F0F000F0FF00", "9C0100", {"stop", "start"},
         "1502000000" "0000000000000000" "00" "000000000000" "0643", "2010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            messages.clear();
            fieldCalls.clear();
        }
        probes = 0;
        const char* kernelOps = c.ops;
        fakeS.script = [](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
        };
        fakeK.script = [kernelOps](ScriptedProcess& k, Tag* t) {
            if (t->TagOf(tagname::ACT)) k.sendTo(PROCESS_M, kernelOutcome(kernelOps));
        };
        // The card does not come back: TRY AGAIN becomes END APPLICATION.
        const Bytes out = payment(false, c.request);
        EXPECT_EQ(hexOf(ops(out)).substr(0, 4), c.returned);
        EXPECT_EQ(fields(), c.fields);
        EXPECT_EQ(probes.load(), c.rediscoveries);
        std::vector<Bytes> restart;
        for (const Bytes& r : shownRecords())
            if (r[0] == 0x15) restart.push_back(r);
        if (c.message == nullptr) {
            EXPECT_TRUE(restart.empty());
        } else {
            ASSERT_EQ(restart.size(), 1u);
            EXPECT_EQ(hexOf(restart[0]), hexOf(hex(c.message)));
        }
    }
}

// Parameters too short to hold what the payment reads leave the outcome as
// it is: a first outcome of seven bytes does not restart at B, a second
// tap's outcome of one byte does not tap again.
TEST_F(MainProcess, ParametersTooShortToReadAreLeftAlone) {
    ScriptedProcess fakeM(PROCESS_M);
    fakeM.script = [](ScriptedProcess&, Tag* t) {
        Tag* out = Tag::Create(tagname::OUT, true);
        if (t->TagOf(tags::kFF7C)) {
            out->Add(tags::kDF8129, hex("7010F0F000F0FF"), true);
            out->Add(tags::kFF6A, true);
        } else {
            out->Add(tags::kDF8129, hex("70"), true);
        }
        m_pm.ReturnOutcome(out);
    };
    m_pm.setProcess(false, PROCESS_M, &fakeM);
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        probeScript = {0};
    }
    const Bytes out = payment(false);
    m_pm.setProcess(false, PROCESS_M, &procm);
    m_pmgr.Init(2);  // no slot keeps the stand-in past this test
    EXPECT_EQ(ops(out), hex("7010F0F000F0FF"));
    EXPECT_EQ(received(fakeM, tags::kFF7C), 1u);
    EXPECT_EQ(received(fakeM, tags::kFF6A), 1u);
    EXPECT_EQ(fields(), (std::vector<std::string>{"stop", "start"})) << "the second tap's field restart only";
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(shown(), std::vector<std::string>{"2102"});
}

// Whatever a payment's host callback throws ends the payment with 0, its
// transaction ended and its tags freed.
TEST_F(MainProcess, AnExceptionEndsThePaymentWithNothing) {
    struct Case {
        const char* what;
        bool direct;
        const char* ops;
        int message;  // the host throws when it shows this message
        bool asInt;
        const char* lines[2];
    } cases[] = {
        {"card removal message, an int", true, "10F0F0F010F0FF00", 0x10, true,
         {"direct payment fatal error:", "ex = int 42"}},
        {"restart message, an int", false, "7010F0F000F0FF00", 0x15, true,
         {"contactless_payment fatal error:", "ex = int 42"}},
        {"restart message, a standard exception", false, "7010F0F000F0FF00", 0x15, false,
         {"contactless_payment fatal error:", "ex = host failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            throwOnMessage = c.message;
            throwInt = c.asInt;
            probeScript = {0, 3};  // the card stays for one probe of the removal wait
        }
        set_global_flags(c.direct ? 2 : 0);
        std::string debug;
        Bytes out;
        {
            kernel_test::DebugCapture capture;
            out = payWithKernelOutcome(2, c.ops, c.direct);
            debug = capture.text();
        }
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, {c.lines[0], c.lines[1]}), "");
        EXPECT_EQ(Tag::PoolSize(), 0u) << "the transaction's tags are freed";
        std::lock_guard<std::mutex> lock(hostMutex);
        throwOnMessage = -1;
    }
}

// Each payment waits for its own interface's card to leave: the contactless
// ones on bit 1, the contact one on bit 0, showing messages 10 and 1E.
TEST_F(MainProcess, PaymentsWaitForTheirOwnInterfacesCardRemoval) {
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    fakeK.script = [](ScriptedProcess& k, Tag* t) {
        if (t->TagOf(tagname::ACT)) k.sendTo(PROCESS_M, kernelOutcome("10F0F0F000F0FF00"));
    };
    using Pay = int (*)(const std::uint8_t*, int, std::uint8_t*);
    struct Case {
        const char* what;
        int flags;
        Pay pay;
        int contactlessProbes;
        int contactProbesSeen;
        std::vector<std::string> shown;
    } cases[] = {
        {"direct contactless, bit 1", 2, direct_contactless_payment, 3, 0, {"10ff", "1eff"}},
        {"direct contactless, bit 0 only", 1, direct_contactless_payment, 0, 0, {}},
        {"contactless, bit 1", 2, contactless_payment, 3, 0, {"10ff", "1eff"}},
        {"contactless, bit 0 only", 1, contactless_payment, 0, 0, {}},
        {"contact, bit 0", 1, contact_payment, 0, 3, {"1603", "10ff", "1eff"}},
        {"contact, bit 1 only", 2, contact_payment, 0, 0, {"1603"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            messages.clear();
            probeScript = {0, 0, 3};
            contactProbeScript = {0, 0, 3};
            fieldCalls.clear();
        }
        probes = 0;
        contactProbes = 0;
        set_global_flags(c.flags);
        Bytes out(kOutcomeCapacity, 0);
        const Bytes request = hex("9F0206000000000100 9C0100");
        prock.database.Clear();
        const int n = c.pay(request.data(), int(request.size()), out.data());
        EXPECT_GT(n, 0);
        EXPECT_EQ(probes.load(), c.contactlessProbes);
        EXPECT_EQ(contactProbes.load(), c.contactProbesSeen);
        EXPECT_EQ(shown(), c.shown);
        const std::vector<std::string> f = fields();
        EXPECT_EQ(std::count(f.begin(), f.end(), "contact stop"), c.pay == contact_payment ? 1 : 0)
            << "the contact card's stop";
    }
}

// A field-off request switches the field off and waits its hold time in
// units of 100 ms; FF asks for nothing.
TEST_F(MainProcess, FieldOffRequestWaitsItsHoldTime) {
    struct Case {
        const char* ops;
        std::vector<std::string> fields;
        std::vector<int> waits;
    } cases[] = {{"10F0F0F010F00500", {"poweroff"}, {500}}, {"10F0F0F010F0FF00", {}, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ops);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            fieldCalls.clear();
            holdTimes.clear();
        }
        EXPECT_EQ(ops(payWithKernelOutcome(2, c.ops)), hex(c.ops));
        std::lock_guard<std::mutex> lock(hostMutex);
        EXPECT_EQ(fieldCalls, c.fields);
        EXPECT_EQ(holdTimes, c.waits);
    }
}

// Mir (kernel FD) reports online PIN as CVM 02 and signature as 1E; the
// other kernels' codes mean nothing there, and Mir's nothing elsewhere.
TEST_F(MainProcess, MirCvmCodesAskForThePinAndMarkTheSignature) {
    struct Case {
        const char* what;
        std::uint8_t kernel;
        const char* ops;
        bool pin;
        const char* d1;
        int finalMessage;  // 0: offline, none
    } cases[] = {
        {"Mir signature, offline", 0xFD, "10F0F01E10F0FF00", false, "01", 0},
        {"Mir, CVM 10 offline", 0xFD, "10F0F01010F0FF00", false, "", 0},
        {"Mastercard, CVM 1E offline", 2, "10F0F01E10F0FF00", false, "", 0},
        {"Mir online PIN", 0xFD, "30F0F00210F0FF00", true, "", 0x03},
        {"Mir signature, online", 0xFD, "30F0F01E10F0FF00", false, "01", 0x1A},
        {"Mir, CVM 20 online", 0xFD, "30F0F02010F0FF00", false, "", 0x03},
        {"Mastercard, CVM 02 online", 2, "30F0F00210F0FF00", false, "", 0x03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            messages.clear();
        }
        const Bytes out = payWithKernelOutcome(c.kernel, c.ops);
        EXPECT_EQ(child(out, "FF8106", "D0"), c.pin ? hex("0412AC89ABCDEF67") : Bytes());
        EXPECT_EQ(child(out, "FF8105", "D1"), hex(c.d1));
        const std::vector<int> ids = shownIds();
        if (c.finalMessage != 0) {
            ASSERT_FALSE(ids.empty());
            EXPECT_EQ(ids.back(), c.finalMessage);
        }
    }
}

// A Visa online outcome without an issuer update shows its balance: value
// qualifier 2x, 9F5D as the value and the data record's 5F2A.
TEST_F(MainProcess, VisaBalanceIsShownWithTheFinalMessage) {
    struct Case {
        const char* what;
        std::function<void(Tag*)> edit;
        const char* record;  // the final DF8116
    } cases[] = {
        {"balance and currency in the data record",
         [](Tag* out) {
             Tag* record = out->Find(tags::kFF8105);
             record->Add(entry::tagName({0x9F, 0x5D}), hex("000000012345"), true);
             record->Add(tags::k5F2A, hex("0978"), true);
         },
         "0302000000" "656E000000000000" "20" "000000012345" "0978"},
        {"balance in the discretionary data, no currency",
         [](Tag* out) { out->Find(tags::kFF8106)->Add(entry::tagName({0x9F, 0x5D}), hex("000000000777"), true); },
         "0302000000" "656E000000000000" "20" "000000000777" "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            messages.clear();
        }
        const Bytes out = payWithKernelOutcome(3, "30F0F00010F0FF00", true, c.edit);
        EXPECT_EQ(ops(out)[4] & 0x08, 0x08) << "receipt";
        const std::vector<Bytes> records = shownRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(hexOf(records.back()), hexOf(hex(c.record)));
    }
}

namespace {
// A card that is not there while another thread stops the payment; gone
// after many probes, so a stop that is not seen ends the search too.
std::atomic<int> probesUntilStop{0};
int probeThatStops() {
    if (probesUntilStop++ == 0) stop();
    return probesUntilStop.load() > 1000 ? 3 : 1;
}
}  // namespace

// STOP is sent to process M like any request: process M receives the STOP
// signal from outside, and the lines show it. A STOP during rediscovery
// ends it at the next probe.
TEST_F(MainProcess, StopIsSentToTheMainProcess) {
    ScriptedProcess fakeM(PROCESS_M);
    m_pm.setProcess(false, PROCESS_M, &fakeM);
    m_pmgr.Init(2);
    _L1_API api = cardTable();
    api.probe = probeThatStops;
    set_contactless_api(&api);
    probesUntilStop = 0;
    std::string debug;
    {
        kernel_test::DebugCapture capture;
        EXPECT_FALSE(rediscover_contactless());
        debug = capture.text();
    }
    EXPECT_EQ(probesUntilStop.load(), 1);
    EXPECT_NE(debug.find("res = 1 found = 0, cd = 1"), std::string::npos) << debug;
    const auto stops = [&fakeM] {
        std::lock_guard<std::mutex> lock(fakeM.mutex);
        return std::count(fakeM.received.begin(), fakeM.received.end(), tagname::STOP);
    };
    const bool reached = waitUntil([&stops] { return stops() > 0; });
    m_pmgr.Done();
    m_pm.setProcess(false, PROCESS_M, &procm);
    m_pmgr.Init(2);  // no slot keeps the stand-in past this test
    EXPECT_TRUE(reached) << "process M never received the STOP signal";
    EXPECT_EQ(stops(), 1);
    EXPECT_EQ(fakeM.received.size(), 1u);
    EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, {"BEGIN STOP SIGNAL", "we send", "END STOP SIGNAL"}), "");
}

// The contact main process's lines: "NO UIRD" only for an outcome that asks
// for no message, "ProessM::OUT" only for an outcome it sent itself.
TEST_F(MainProcess, ContactMainProcessLinesFollowTheirSteps) {
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    struct Case {
        const char* what;
        const char* ops;  // the kernel's outcome; null: a clean
        bool withMessage;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"no message asked for", "10F0F0F000F0FF00", false, {"p:state_kernel-i", "NO UIRD", "status = 1"},
         {"ProessM::OUT"}},
        {"a message asked for, no record", "10F0F0F080F0FF00", false, {"p:state_kernel-i", "status = 1"},
         {"NO UIRD", "ProessM::OUT"}},
        {"a message asked for and shown", "10F0F0F080F0FF00", true, {"p:state_kernel-i", "status = 1"},
         {"NO UIRD", "ProessM::OUT"}},
        {"clean", nullptr, false, {"ProcessM::STAG CLEAN", "ProessM::OUT"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* kernelOps = c.ops;
        const bool withMessage = c.withMessage;
        fakeK.script = [kernelOps, withMessage](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT)) return;
            k.sendTo(PROCESS_M, kernelOutcome(kernelOps, [withMessage](Tag* out) {
                         if (withMessage) out->Add(Tag::CreateUserInterfaceRequest(0x17, 0x02));
                     }));
        };
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            messages.clear();
        }
        const Bytes request = hex("9F0206000000000100 9C0100");
        Bytes out(kOutcomeCapacity, 0);
        prock.database.Clear();
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            (kernelOps != nullptr ? contact_payment : contact_clean)(request.data(), int(request.size()), out.data());
            debug = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, c.present), "");
        for (const std::string& line : kernel_test::debugLines(debug)) {
            for (const std::string& word : c.absent) EXPECT_NE(line, word);
        }
        const std::vector<int> ids = shownIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x17), withMessage ? 1 : 0);
    }
}

// A PIN request of the contact kernel reaches the host with the language of
// its user interface record, bytes 5 to 12; a record of another size gives
// no language.
TEST_F(MainProcess, ContactPinRequestsCarryTheLanguageOfTheirRecord) {
    _TERMINAL_API terminal = {};
    terminal.message = onMessage;
    terminal.get_online_pinblock = onPin;
    terminal.get_offline_pin = onOfflinePin;
    terminal.getrandom = randomBytes;
    set_terminal_api(&terminal);
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C)) selectKernel(s, 2);
    };
    Bytes record(22);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::uint8_t(0xA0 + i);
    const struct {
        const char* what;
        bool online;
        std::size_t recordSize;
        Bytes language;
    } cases[] = {
        {"offline", false, 22, hex("A5A6A7A8A9AAABAC")},
        {"online", true, 22, hex("A5A6A7A8A9AAABAC")},
        {"offline, a record one byte short", false, 21, {}},
        {"online, a record one byte long", true, 23, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes ui = record;
        ui.resize(c.recordSize, 0xEE);
        const bool online = c.online;
        fakeK.script = [online, ui](ScriptedProcess& k, Tag* t) {
            if (t->TagOf(tagname::ACT)) {
                Tag* ask = Tag::Create(online ? entry::tagName({0xDF, 0x67}) : entry::tagName({0xDF, 0x7B}), true);
                if (online) ask->Add(entry::tagName({0x5A}), hex("5413330089000013"), true);
                else ask->Add(entry::tagName({0x9F, 0x17}), hex("03"), true);
                ask->Add(tags::kDF8116, ui, true);
                k.sendTo(PROCESS_M, ask);
            } else if (t->TagOf(entry::tagName({0xDF, 0x7C}))) {
                k.sendTo(PROCESS_M, kernelOutcome("10F0F0F000F0FF00"));
            }
        };
        const Bytes out = contactPayment();
        EXPECT_EQ(ops(out), hex("10F0F0F000F0FF00"));
        std::lock_guard<std::mutex> lock(hostMutex);
        EXPECT_EQ(pinParameters, std::vector<Bytes>{c.language});
        pinParameters.clear();
    }
}

// STOP while contact selection waits for any of the card's answers ends
// the application with the end flag D2 cleared.
TEST_F(MainProcess, ContactStopDuringSelectionEndsWithD2Zero) {
    const Bytes record = KernelApi::makeTag(
        "FF0F", [] {
            Bytes v = KernelApi::makeTag("9F06", std::string("A0000000041010"));
            // Partial matching: a longer DF name asks for SELECT NEXT.
            const Bytes cfg = KernelApi::makeTag("FF0C", std::string("DF7E0101"));
            v.insert(v.end(), cfg.begin(), cfg.end());
            return v;
        }());
    const Bytes cfg = KernelApi::makeTag("FF0D", KernelApi::makeTag("FF0E", record));
    ASSERT_EQ(configure_emv_contact(cfg.data(), int(cfg.size())), 0);
    m_pm.setProcess(true, PROCESS_S, &procsct);
    // The card's answers to the commands in turn; the last command gets
    // none. 6A82 to the PSE's SELECT sends selection to the list of AIDs, an
    // FCI with an SFI to the directory's records; an AID's FCI with a longer
    // DF name asks for SELECT NEXT, one with the configured name ends the
    // list and the only candidate gets the final SELECT.
    struct Case {
        const char* what;
        std::vector<const char*> answers;
    } cases[] = {{"waiting for the PSE", {}},
                 {"waiting for an AID", {"6A82"}},
                 {"waiting for a directory record", {"6F15 840E315041592E5359532E4444463031 A503 880101 9000"}},
                 {"waiting for SELECT NEXT", {"6A82", "6F0F 8408A000000004101001 A503500141 9000"}},
                 {"waiting for the final SELECT", {"6A82", "6F0E 8407A0000000041010 A503500141 9000"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<const char*> answers = c.answers;
        {
            std::lock_guard<std::mutex> lock(fakeP.mutex);
            fakeP.received.clear();
        }
        fakeP.script = [answers](ScriptedProcess& p, Tag* t) {
            if (!t->TagOf(std::string("\xDF\x7A", 2))) return;
            const std::size_t n = received(p, std::string("\xDF\x7A", 2));
            if (n <= answers.size()) p.sendTo(PROCESS_S, Tag::Create(tagname::RA, hex(answers[n - 1]), true));
        };
        Bytes out;
        std::thread payer([&] { out = contactPayment(); });
        const std::size_t commands = answers.size() + 1;
        EXPECT_TRUE(waitUntil([&] { return received(fakeP, std::string("\xDF\x7A", 2)) >= commands; }));
        stop();
        payer.join();
        EXPECT_EQ(hexOf(ops(out)).substr(0, 2), "40");
        EXPECT_EQ(child(out, "FF8106", "D2"), hex("00"));
    }
}

namespace {

// The applications a cardholder was offered (their AIDs, in the order
// shown) and the choice the host gives back.
std::vector<std::string> offeredAids;
int hostChoice = 0;
ByteVector onSelectAid(const ByteVector& record) {
    std::lock_guard<std::mutex> lock(hostMutex);
    for (int i = 0; record.size() > 2 && i < record[2]; ++i)
        offeredAids.push_back(hexOf(Bytes(record.begin() + 14 + 16 * i, record.begin() + 14 + 16 * i + record[3 + i])));
    return {std::uint8_t(hostChoice), 0x00, 0x00};
}

// An application's FCI with its DF name and the data objects of A5.
Bytes fci(const char* dfName, const char* a5 = "500141") {
    Bytes v = KernelApi::makeTag("84", dfName);
    const Bytes proprietary = KernelApi::makeTag("A5", a5);
    v.insert(v.end(), proprietary.begin(), proprietary.end());
    Bytes out = KernelApi::makeTag("6F", v);
    out.insert(out.end(), {0x90, 0x00});
    return out;
}

}  // namespace

// Contact selection against a scripted card and configuration: the
// directory or the list of AIDs gives the candidates, priorities order them,
// the cardholder or automatic selection picks one, and the contact kernel is
// activated with it. A declining kernel stops the card before the outcome.
TEST_F(MainProcess, ContactSelectionFollowsTheCardAndTheConfiguration) {
    const char* const kMc = "A0000000041010";
    const char* const kPse = "315041592E5359532E4444463031";
    const std::string pseFci = hexOf(fci(kPse, "880101"));
    struct Case {
        const char* what;
        // Configuration records: the AID, then the data objects of FF0C.
        std::vector<std::pair<const char*, const char*>> records;
        // The card's answer to each command (hex of the whole C-APDU);
        // 6A82 to any other.
        std::map<std::string, std::string> card;
        int choice;
        const char* kernelOps;
        std::vector<std::string> offered;
        std::vector<std::string> selects;  // SELECT commands' names, in order
        const char* activated;             // 4F of the candidate the kernel got; null: none
        int status;
        const char* d2 = nullptr;          // the end flag of an ended application; null: not checked
        const char* position = nullptr;    // DF42 of the candidate the kernel got; null: not checked
    } cases[] = {
        {"a directory entry matching two configuration records gives two candidates of its record's number",
         {{kMc, "DF7E0100"}, {"A000000004", "DF7E0101"}},
         {{"00A404000E" + std::string(kPse) + "00", pseFci},
          {"00B2010C00", "700F610D4F07" + std::string(kMc) + "5002414D9000"},
          {"00B2020C00", "6A83"},
          {"00A4040007" + std::string(kMc) + "00", hexOf(fci(kMc))}},
         2, "10F0F0F010F0FF00", {kMc, kMc}, {kPse, kMc}, kMc, 1, nullptr, "00000001"},
        {"a directory whose first record is missing falls back to the list of AIDs",
         {{kMc, "DF7E0100"}},
         {{"00A404000E" + std::string(kPse) + "00", pseFci},
          {"00B2010C00", "6A83"},
          {"00A4040007" + std::string(kMc) + "00", hexOf(fci(kMc))}},
         0, "20F0F0F010F0FF00", {}, {kPse, kMc, kMc}, kMc, 2},
        {"a PSE whose FCI names no directory falls back to the list of AIDs",
         {{kMc, "DF7E0100"}},
         {{"00A404000E" + std::string(kPse) + "00", hexOf(fci(kPse))},
          {"00A4040007" + std::string(kMc) + "00", hexOf(fci(kMc))}},
         0, "20F0F0F010F0FF00", {}, {kPse, kMc, kMc}, kMc, 2},
        {"without partial matching a longer DF name is not taken",
         {{"A000000004", ""}},
         {{"00A4040005A00000000400", hexOf(fci(kMc))}},
         0, nullptr, {}, {kPse, "A000000004"}, nullptr, 4, "01"},
        {"priority 1 first, then priority 0 and none by their order found",
         {{"A0000000041011", ""}, {"A0000000041012", ""}, {"A0000000041013", ""}},
         {{"00A4040007A000000004101100", hexOf(fci("A0000000041011"))},
          {"00A4040007A000000004101200", hexOf(fci("A0000000041012", "500141870100"))},
          {"00A4040007A000000004101300", hexOf(fci("A0000000041013", "500141870101"))}},
         0, nullptr, {"A0000000041013", "A0000000041011", "A0000000041012"},
         {kPse, "A0000000041011", "A0000000041012", "A0000000041013"}, nullptr, 4},
        {"automatic selection passes the applications asking for confirmation",
         {{"A0000000041011", "DF430102"}, {"A0000000041012", "DF430102"}, {"A0000000041013", "DF430102"}},
         {{"00A4040007A000000004101100", hexOf(fci("A0000000041011", "500141870181"))},
          {"00A4040007A000000004101200", hexOf(fci("A0000000041012", "500141870181"))},
          {"00A4040007A000000004101300", hexOf(fci("A0000000041013", "500141870102"))}},
         0, "10F0F0F010F0FF00", {},
         {kPse, "A0000000041011", "A0000000041012", "A0000000041013", "A0000000041013"}, "A0000000041013", 1},
        {"a Mir record configured for Russia removes the other providers' candidates",
         {{"A0000006581010", "9F1A020643"}, {kMc, ""}},
         {{"00A4040007A000000658101000", hexOf(fci("A0000006581010"))},
          {"00A4040007" + std::string(kMc) + "00", hexOf(fci(kMc))}},
         0, "10F0F0F010F0FF00", {}, {kPse, "A0000006581010", kMc, "A0000006581010"}, "A0000006581010", 1},
        {"a Mir record of another country keeps them",
         {{"A0000006581010", "9F1A020840"}, {kMc, ""}},
         {{"00A4040007A000000658101000", hexOf(fci("A0000006581010"))},
          {"00A4040007" + std::string(kMc) + "00", hexOf(fci(kMc))}},
         0, nullptr, {"A0000006581010", kMc}, {kPse, "A0000006581010", kMc}, nullptr, 4},
        {"a blocked card ends selection at its first answer 6A81",
         {{"A0000000041011", ""}, {"A0000000041012", ""}},
         {{"00A4040007A000000004101100", "6A81"}},
         0, nullptr, {}, {kPse, "A0000000041011"}, nullptr, 4, "00"},
    };
    m_pm.setProcess(true, PROCESS_S, &procsct);
    const _TERMINAL_API plain = crt_get_terminal_api();
    _TERMINAL_API terminal = plain;
    terminal.selectaid = onSelectAid;
    set_terminal_api(&terminal);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes combinations;
        for (const auto& r : c.records) {
            Bytes v = KernelApi::makeTag("9F06", r.first);
            const Bytes cfg = KernelApi::makeTag("FF0C", r.second);
            v.insert(v.end(), cfg.begin(), cfg.end());
            const Bytes record = KernelApi::makeTag("FF0F", v);
            combinations.insert(combinations.end(), record.begin(), record.end());
        }
        const Bytes cfg = KernelApi::makeTag("FF0D", KernelApi::makeTag("FF0E", combinations));
        ASSERT_EQ(configure_emv_contact(cfg.data(), int(cfg.size())), 0);
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            offeredAids.clear();
            hostChoice = c.choice;
        }
        auto selects = std::make_shared<std::vector<std::string>>();
        std::map<std::string, std::string> card;
        for (const auto& answer : c.card) card[hexOf(hex(answer.first.c_str()))] = answer.second;
        fakeP.script = [card, selects](ScriptedProcess& p, Tag* t) {
            if (!t->TagOf(std::string("\xDF\x7A", 2))) return;
            const std::string command = hexOf(t->value);
            if (t->value.size() > 5 && t->value[1] == 0xA4)
                selects->push_back(hexOf(Bytes(t->value.begin() + 5, t->value.begin() + 5 + t->value[4])));
            auto it = card.find(command);
            p.sendTo(PROCESS_S, Tag::Create(tagname::RA, hex(it != card.end() ? it->second.c_str() : "6A82"), true));
        };
        auto activated = std::make_shared<std::string>();
        auto position = std::make_shared<std::string>();
        const char* kernelOps = c.kernelOps;
        fakeK.script = [activated, position, kernelOps](ScriptedProcess& k, Tag* t) {
            if (!t->TagOf(tagname::ACT)) return;
            Tag* candidate = t->Find(tags::kBF2E);
            Tag* adf = candidate != nullptr ? candidate->Find(tags::k4F) : nullptr;
            *activated = adf != nullptr ? hexOf(adf->value) : "no 4F";
            Tag* found = candidate != nullptr ? candidate->Find(tags::kDF42) : nullptr;
            *position = found != nullptr ? hexOf(found->value) : "no DF42";
            // A kernel activated where none should be still ends the payment:
            // the case fails on its checks instead of waiting for ever.
            k.sendTo(PROCESS_M, kernelOutcome(kernelOps != nullptr ? kernelOps : "60F0F0F010F0FF00"));
        };
        {
            std::lock_guard<std::mutex> lock(fakeP.mutex);
            fakeP.received.clear();
        }
        const Bytes out = contactPayment();
        ASSERT_FALSE(ops(out).empty()) << hexOf(out);
        EXPECT_EQ(ops(out)[0] >> 4, c.status) << hexOf(out);
        if (c.d2 != nullptr) {
            EXPECT_EQ(child(out, "FF8106", "D2"), hex(c.d2));
        }
        {
            std::lock_guard<std::mutex> lock(hostMutex);
            std::vector<std::string> expected;
            for (const std::string& a : c.offered) expected.push_back(hexOf(hex(a.c_str())));
            EXPECT_EQ(offeredAids, expected);
        }
        std::vector<std::string> expectedSelects;
        for (const std::string& s : c.selects) expectedSelects.push_back(hexOf(hex(s.c_str())));
        EXPECT_EQ(*selects, expectedSelects);
        EXPECT_EQ(*activated, c.activated != nullptr ? hexOf(hex(c.activated)) : "");
        if (c.position != nullptr) {
            EXPECT_EQ(*position, c.position) << "the directory record's number";
        }
        // The card is stopped once the kernel has ended the transaction.
        EXPECT_EQ(received(fakeP, tagname::STOP), c.kernelOps != nullptr ? 1u : 0u);
    }
    set_terminal_api(&plain);
    fakeP.script = nullptr;
    fakeK.script = nullptr;
    release_configuration();
}

// A card that answers every READ RECORD with a directory record is read up
// to record 255, the last a one-byte record number names; selection then
// goes on with what it found.
TEST_F(MainProcess, ContactDirectoryEndsAtTheLastRecordNumber) {
    const Bytes record = KernelApi::makeTag("FF0F", "9F0607A0000000041010 FF0C00");
    const Bytes cfg = KernelApi::makeTag("FF0D", KernelApi::makeTag("FF0E", record));
    ASSERT_EQ(configure_emv_contact(cfg.data(), int(cfg.size())), 0);
    m_pm.setProcess(true, PROCESS_S, &procsct);
    auto readRecords = std::make_shared<std::vector<int>>();
    fakeP.script = [readRecords](ScriptedProcess& p, Tag* t) {
        if (!t->TagOf(std::string("\xDF\x7A", 2)) || t->value.size() < 5) return;
        const char* answer = "6A82";
        if (t->value[1] == 0xA4 && t->value[4] == 14) {
            answer = "6F15 840E315041592E5359532E4444463031 A503 880101 9000";
        } else if (t->value[1] == 0xB2) {
            readRecords->push_back(t->value[2]);
            // A stand-in for a card that never runs out of records.
            if (readRecords->size() < 300) answer = "700F 610D 4F07A0000000041099 5002414D 9000";
        }
        p.sendTo(PROCESS_S, Tag::Create(tagname::RA, hex(answer), true));
    };
    const Bytes out = contactPayment();
    ASSERT_FALSE(ops(out).empty()) << hexOf(out);
    EXPECT_EQ(ops(out)[0] >> 4, 4) << "no application in common";
    ASSERT_EQ(readRecords->size(), 255u);
    EXPECT_EQ(readRecords->front(), 1);
    EXPECT_EQ(readRecords->back(), 255);
    fakeP.script = nullptr;
    release_configuration();
}
