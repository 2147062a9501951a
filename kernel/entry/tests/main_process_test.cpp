// Process M and the payment interface with stand-in selection and kernel
// processes: the stand-ins answer with scripted outcomes, so every branch
// of the outcome handling (messages, hold time, online processing with PIN,
// restart at C, STOP) is driven through the real payment functions.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <kernel_core/function_tables.h>
#include <kernel_core/tag.h>

#include "debug_capture.h"
#include "entry_fixture.h"
#include "kernel_entry/payment_api.h"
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

// Host side of the terminal table.
std::mutex hostMutex;
std::vector<Bytes> messages;
std::vector<Bytes> onlineRequests;
Bytes hostAnswer;
int pinResult = 0;

ByteVector onMessage(const ByteVector& tlv) {
    std::lock_guard<std::mutex> lock(hostMutex);
    messages.push_back(tlv);
    return ByteVector();
}
ByteVector onOnline(const ByteVector& request) {
    std::lock_guard<std::mutex> lock(hostMutex);
    onlineRequests.push_back(request);
    return hostAnswer;
}
int onPin(const ByteVector&, ByteVector& pinBlock, const ByteVector&) {
    pinBlock = hex("0412AC89ABCDEF67");
    return pinResult;
}
std::atomic<int> probes{0};
std::deque<int> probeScript;
int scriptedProbe() {
    ++probes;
    std::lock_guard<std::mutex> lock(hostMutex);
    if (probeScript.empty()) return 3;
    const int r = probeScript.front();
    probeScript.pop_front();
    return r;
}
int okEntry() { return 0; }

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

Tag* kernelOutcome(const char* ops) {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, hex(ops), true);
    Tag* record = out->Add(tags::kFF8105, true);
    record->Add(entry::tagName({0x5A}), hex("5413330089000013"), true);
    Tag* dd = out->Add(tags::kFF8106, true);
    dd->Add(entry::tagName({0x5F, 0x2D}), hex("656E"), true);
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
        api.start = okEntry;
        api.stop = okEntry;
        api.poweroff = okEntry;
        set_contactless_api(&api);
        std::lock_guard<std::mutex> lock(hostMutex);
        messages.clear();
        onlineRequests.clear();
        hostAnswer = hex("8A023030");
        pinResult = 0;
        probeScript.clear();
        probes = 0;
        set_global_flags(0);
    }
    void TearDown() override {
        fakeS.script = nullptr;
        fakeK.script = nullptr;
        m_pm.setProcess(false, PROCESS_S, &procs);
        m_pm.setProcess(false, PROCESS_K, &prock);
        EntryFixture::TearDown();
    }

    // One scripted kernel outcome for the kernel id, through the payment.
    Bytes payWithKernelOutcome(std::uint8_t kernelId, const char* ops, bool direct = true) {
        fakeS.script = [kernelId](ScriptedProcess& s, Tag* t) {
            if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF7E)) selectKernel(s, kernelId);
        };
        fakeK.script = [ops](ScriptedProcess& k, Tag* t) {
            if (t->TagOf(tagname::ACT)) k.sendTo(PROCESS_M, kernelOutcome(ops));
        };
        return payment(direct);
    }

    Bytes payment(bool direct) {
        // The real kernel process is not installed, so nothing clears its
        // database between transactions; the outcome still exports it.
        prock.database.Clear();
        const Bytes request = hex("9F0206000000000100" "9C0100" "5F2A020643");
        Bytes out(kOutcomeCapacity, 0);
        const int n = (direct ? direct_contactless_payment : contactless_payment)(request.data(),
                                                                                   int(request.size()), out.data());
        EXPECT_GE(n, 0);
        out.resize(std::size_t(n));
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
};

}  // namespace

TEST(MainProcessPan, PanIsTakenFromTrack2UpToTheSeparator) {
    struct Case {
        const char* track2;
        const char* pan;
    } cases[] = {{"4761739001010010D25121", "4761739001010010"},
                 {"541333008900001D25", "541333008900001F"},
                 {"D123", ""},
                 {"", ""},
                 {"1122334455667788990011D1", ""}};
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

// The debug labels process M writes on a kernel outcome's steps, in order:
// a label that goes missing or moves fails its row. The PIN block is
// written as its length only.
TEST_F(MainProcess, DebugLabelsFollowTheOutcomeSteps) {
    struct Path {
        const char* what;
        std::uint8_t kernel;
        const char* ops;
        std::vector<std::string> labels;
    } paths[] = {
        {"approved offline, field off for 100 ms", 2, "10F0F01010F00100",
         {"p:state_kernel", "B:3.5.1.1", "B:3.5.1.2", "B:3.5.1.2-1", "FIELD OFF FOR HT = 1", "restart 0F, 10",
          "Outcome"}},
        {"online PIN", 2, "30F0F02010F0FF00",
         {"p:state_kernel", "B:3.5.1.1", "B:3.5.1.2", "restart 0F, 30", "AUTHORIZATION", "Call for online PIN",
          "ONLINE PIN HEX: 8 bytes", "Parsed Host Response:", "code = 3030", "Approved Online", "Outcome"}},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        std::string debug;
        {
            kernel_test::DebugCapture capture;
            payWithKernelOutcome(p.kernel, p.ops);
            debug = capture.text();
        }
        EXPECT_EQ(kernel_test::labelsOutOfOrder(debug, p.labels), "");
        EXPECT_FALSE(kernel_test::showsInClear(debug, "0412AC89ABCDEF67"))
            << kernel_test::linesShowing(debug, "0412AC89ABCDEF67");
    }
}

TEST_F(MainProcess, RestartAtCSendsTheNextCandidateRequestToSelection) {
    std::atomic<int> activations{0};
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF7E)) selectKernel(s, 2);
    };
    fakeK.script = [&activations](ScriptedProcess& k, Tag* t) {
        if (!t->TagOf(tagname::ACT)) return;
        // First kernel: select next (restart at C); second: approved.
        k.sendTo(PROCESS_M, kernelOutcome(activations++ == 0 ? "5020F0F010F0FF00" : "10F0F0F010F0FF00"));
    };
    const Bytes out = payment(true);
    EXPECT_EQ(ops(out), hex("10F0F0F010F0FF00"));
    EXPECT_EQ(activations.load(), 2);
    std::lock_guard<std::mutex> lock(fakeS.mutex);
    EXPECT_NE(std::find(fakeS.received.begin(), fakeS.received.end(), tags::kFF7E), fakeS.received.end());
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
    while (!activated) std::this_thread::yield();
    stop();
    payer.join();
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
        probeScript = {-9, -13, 0};
        messages.clear();
    }
    out = payment(false);
    EXPECT_EQ(ops(out), hex("10F0F0F010F0FF00"));
    ids = shownIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x19), ids.end());  // collision shown
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x1E), ids.end());
}

TEST_F(MainProcess, PaymentInterfaceHelpers) {
    const Bytes ui(21, 0);
    EXPECT_EQ(jibe_message_ex(&ui), -1);
    const Bytes ui23(23, 0);
    EXPECT_EQ(jibe_message_ex(&ui23), -1);
    EXPECT_TRUE(shownIds().empty());
    EXPECT_EQ(set_global_flags(2), 2);
    set_global_flags(0);
    EXPECT_EQ(l2_get_outcome(2), hex("FF731A" "DF812908" "40F0F0F010F0FF00" "FF81060A" "DF811506" "0000020000FF"));
    EXPECT_EQ(KernelApi::getTagValue("DF8115", KernelApi::getTagValue("FF8106", KernelApi::getTagValue("FF73", l2_get_outcome(4)))),
              hex("000A000000FF"));
    EXPECT_EQ(KernelApi::getTagValue("DF8115", KernelApi::getTagValue("FF8106", KernelApi::getTagValue("FF73", l2_get_outcome(9)))),
              hex("0300000000FF"));
    EXPECT_FALSE(rediscover_contactless());
    EXPECT_EQ(probes.load(), 1);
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

TEST_F(MainProcess, VisaIssuerUpdateRunsASecondTapAndKeepsItsScriptResults) {
    std::atomic<int> activations{0};
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        hostAnswer = hex("8A023030" "910A11223344556677883030");
        probeScript = {0};
    }
    fakeS.script = [](ScriptedProcess& s, Tag* t) {
        if (t->TagOf(tags::kFF7C) || t->TagOf(tags::kFF6A)) selectKernel(s, 3);
    };
    std::atomic<bool> secondTapMarked{false};
    fakeK.script = [&](ScriptedProcess& k, Tag* t) {
        if (!t->TagOf(tagname::ACT)) return;
        if (activations++ == 0) {
            Tag* out = kernelOutcome("30F0F00010F0FF00");
            out->Add(entry::tagName({0x9F, 0x6C}), hex("0040"), true);
            out->Add(tags::k4F, hex("A0000000031010"), true);
            out->Find(tags::kFF8105)->Add(entry::tagName({0x9F, 0x5D}), hex("000000010000"), true);
            k.sendTo(PROCESS_M, out);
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
    EXPECT_EQ(activations.load(), 2);
    EXPECT_TRUE(secondTapMarked);
    const Bytes o = ops(out);
    ASSERT_EQ(o.size(), 8u);
    EXPECT_EQ(o[0], 0x10);  // approved online
    EXPECT_EQ(child(out, "FF8106", "9F5B"), hex("2000000000"));
    EXPECT_TRUE(child(out, "FF8105", "9F5D").empty());
    const Bytes secondTap = KernelApi::getTagValue("FF6A", KernelApi::getTagValue("FF73", out));
    EXPECT_EQ(KernelApi::getTagValue("91", secondTap), hex("11223344556677883030"));
    const std::vector<int> ids = shownIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x21), ids.end());  // present the card again
}
