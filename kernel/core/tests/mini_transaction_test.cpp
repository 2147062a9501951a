// A small kernel on KernelBase runs a scripted transaction through the real
// contactless level-1 process and the test doubles of the process manager:
// SELECT PPSE, SELECT AID, GPO with PDOL data, READ RECORD, CA key lookup,
// outcome to M. Also a time-out and a stop while the timer runs.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "kernel_core/apdu.h"
#include "kernel_core/level1_process.h"
#include "kernel_fixture.h"

namespace {

// H turns hex text into bytes; N turns the same bytes into a string, the form that tag names are
// found by.
typedef std::vector<std::uint8_t> Bytes;
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }
std::string N(const char* hex) {
    const Bytes b = H(hex);
    return std::string(b.begin(), b.end());
}

// The card: a strict script of (expected command, answer, delay).
struct Exchange {
    // command must equal what level 1 sends; answer is returned whole, status word included; a
    // non-zero delayMs is slept first.
    Bytes command;
    Bytes answer;
    int delayMs;
};
// cardMutex guards card and unexpected, which the level-1 worker writes and the test reads.
std::mutex cardMutex;
std::deque<Exchange> card;
std::vector<Bytes> unexpected;

// A command that differs from the next scripted one, or comes after the script ends, goes into
// unexpected and is answered -10 without using a step. A match always returns 0.
int cardApdu(const ByteVector& command, ByteVector& response) {
    Exchange e;
    {
        std::lock_guard<std::mutex> lock(cardMutex);
        if (card.empty() || card.front().command != command) {
            unexpected.push_back(command);
            return -10;
        }
        e = card.front();
        card.pop_front();
    }
    // Slept outside the lock, so the test can inspect the card while the answer waits.
    if (e.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(e.delayMs));
    response = e.answer;
    return 0;
}

// Names the answer the kernel waits for: each command sent sets the next state, and finish sets
// IDLE.
enum State { IDLE = 0, WAIT_PPSE, WAIT_SELECT, WAIT_GPO, WAIT_RECORD };

class MiniKernel : public KernelBase {
public:
    // Zero means no timer; any other value starts a timer of that many milliseconds on activation.
    std::uint16_t timeoutMs = 0;

    // TIMEOUT and L1RSP end the transaction whatever the state. In IDLE only ACT starts a
    // transaction; later only an RA ending in 9000 moves it on. Each step sends its command, then
    // stores the next state, which dispatch receives with the following signal.
    void dispatch(int state, Tag* signal) override {
        if (signal == nullptr) return;
        if (signal->TagOf(tagname::TIMEOUT)) return finish(0x40, "timeout");
        if (signal->TagOf(tagname::L1RSP)) return finish(0x40, "level 1");
        if (state == IDLE) {
            if (!signal->TagOf(tagname::ACT)) return;
            if (timeoutMs) startTimer(timeoutMs);
            sendCA(Apdu::MakeSelectPpse());
            *kernelState = WAIT_PPSE;
            return;
        }
        // Any other signal is ignored, and the kernel keeps waiting.
        if (!signal->TagOf(tagname::RA)) return;
        const Bytes& ra = signal->value;
        if (Apdu::GetSW12(ra) != 0x9000) return finish(0x40, "status word");
        switch (state) {
            case WAIT_PPSE: {
                Tag* e3 = nullptr;
                Tag* e4 = nullptr;
                // Only the first directory entry is used, and it must carry an AID under 4F.
                auto entries = Tag::ReadDirectoryEntries(ra, e3, e4);
                if (entries.empty() || !entries.front()->IsPresent(N("4F"))) return finish(0x40, "no entry");
                sendCA(Apdu::MakeSelect(entries.front()->Find(N("4F"))->value));
                *kernelState = WAIT_SELECT;
                return;
            }
            case WAIT_SELECT: {
                Tag* fci = Tag::ReadFci(ra);
                Tag* a5 = fci->Find(N("A5"));
                Bytes pdolData;
                // The PDOL in kSelectAid asks for 9F02 of 6 bytes. The data is therefore the
                // amount 000000001000 from the database, wrapped as 83 06 and sent with Lc 08.
                // Without a PDOL the wrap is 83 00.
                if (a5 != nullptr && a5->IsPresent(N("9F38")))
                    pdolData = makeDOLData(Tag::ParseDOL(a5->Find(N("9F38"))->value), false);
                Bytes wrapped = {0x83, std::uint8_t(pdolData.size())};
                wrapped.insert(wrapped.end(), pdolData.begin(), pdolData.end());
                sendCA(Apdu::MakeGetProcessingOptions(wrapped));
                *kernelState = WAIT_GPO;
                return;
            }
            case WAIT_GPO: {
                // The TLV is read without its two status bytes.
                Tag* gpo = Tag::CreateFromTLV(ra.data(), std::uint32_t(ra.size() - 2));
                Tag* afl = gpo != nullptr ? gpo->Find(N("94")) : nullptr;
                // The AFL needs at least four bytes. Byte 0 shifted right by 3 gives the SFI and
                // byte 1 the record, so 08 01 01 00 reads record 1 of SFI 1, the 00B2010C00 of the
                // script.
                if (afl == nullptr || afl->value.size() < 4) return finish(0x40, "no AFL");
                database->SetTag(gpo->Find(N("82")));
                sendCA(Apdu::MakeReadRecord(afl->value[1], afl->value[0] >> 3));
                *kernelState = WAIT_RECORD;
                return;
            }
            case WAIT_RECORD: {
                Tag* record = Tag::CreateFromTLV(ra.data(), std::uint32_t(ra.size() - 2));
                if (record == nullptr) return finish(0x40, "record");
                // Every object of the record goes into the database, where 8F is then looked up.
                for (auto& kv : record->children) database->SetTag(kv.second);
                Tag* index = database->FindTag(N("8F"));
                // The first byte of 8F picks the CA key: F1 in kRecord has a key in the
                // configuration, 01 does not.
                if (index == nullptr || index->value.empty() || findCAKey(index->value[0]) == nullptr)
                    return finish(0x40, "no CA key");
                return finish(0x10, "approved");
            }
            default: return;
        }
    }

    // Stops the timer, then sends M an OUT. Its DF8129 is F0F0F0F0F0F0FF00 with the first byte set
    // to status, followed by the discretionary data. The state is back at IDLE before the send, so
    // the next ACT starts over.
    void finish(std::uint8_t status, const char* why) {
        stopTimer();
        reason = why;
        Tag* out = Tag::Create(tagname::OUT, true);
        Bytes ops = H("F0F0F0F0F0F0FF00");
        ops[0] = status;
        out->Add(N("DF8129"), ops);
        out->Add(createEmvDiscretionaryData());
        *kernelState = IDLE;
        send(PROCESS_M, out);
    }

    // Read by the tests to tell which path ended the transaction.
    std::string reason;
};

class MiniTransaction : public testing::Test {
protected:
    void SetUp() override {
        // Known tags and kernel 2 are set before any TLV is parsed, and the workers start only
        // after everything is wired.
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(2);
        {
            std::lock_guard<std::mutex> lock(cardMutex);
            card.clear();
            unexpected.clear();
        }
        contactless_api = {};
        contactless_api.apdu = &cardApdu;
        TestManager::clear();
        TestManager::slots[PROCESS_P] = &p;
        TestManager::slots[PROCESS_K] = &k;
        TestManager::slots[PROCESS_M] = &m;
        TestManager::root = configuration();
        // wire clears the database, so the amount 9F02 that the PDOL asks for, and 9F37, are set
        // after it.
        k.wire(kernel, 2);
        k.combination = Tag::Create(N("BF2E"));
        // The combination carries the same 9F36 value, A000000004, as the RID entry in the
        // configuration.
        k.combination->Add(N("FF0F"), true)->Add(N("9F36"), H("A000000004"));
        k.db.SetTag(Tag::Create(N("9F02"), H("000000001000")));
        k.db.SetTag(Tag::Create(N("9F37"), H("11223344")));
        p.Start();
        k.Start();
        m.Start();
    }
    void TearDown() override {
        // The manager's order: P, K, M stop; then the pool is emptied.
        p.Stop();
        k.Stop();
        m.Stop();
        // The kernel is reset only after K has stopped, so no signal reaches it during the reset.
        kernel.reset();
        TestManager::clear();
        contactless_api = {};
        Tag::clearPool();
    }
    // One RID entry with one key, whose index 9F3B is F1, the value that 8F in kRecord names.
    static Tag* configuration() {
        Tag* root = Tag::Create(N("FF0D"));
        Tag* rid = root->Add(N("BF33"), true)->Add(N("BF36"), true);
        rid->Add(N("9F36"), H("A000000004"));
        Tag* key = rid->Add(N("BF41"), true)->Add(N("BF34"), true);
        key->Add(N("9F3B"), H("F1"));
        key->Add(N("9F3E"), H("C0FFEE"));
        key->Add(N("9F3F"), H("03"));
        return root;
    }
    // Replaces the whole card script.
    void script(std::initializer_list<Exchange> steps) {
        std::lock_guard<std::mutex> lock(cardMutex);
        card.assign(steps.begin(), steps.end());
    }
    // ACT goes to K as if M had sent it.
    void activate() { TestManager::Send(PROCESS_K, PROCESS_M, Tag::Create(tagname::ACT, true)); }
    // Waits for M's first signal and returns its arguments, or nullptr if none comes in time.
    Tag* outcome() {
        if (!m.waitFor(1)) return nullptr;
        return m.snapshot()[0]->GetArgs();
    }

    ProcessP p{PROCESS_P, TestManager::pmi()};
    TestKProcess k{TestManager::pmi()};
    RecordingProcess m{PROCESS_M, TestManager::pmi()};
    MiniKernel kernel;
};

// A directory with one entry, AID A0000000041010 under 4F, followed by 9000.
const char* kPpse =
    "6F 2E 84 0E 325041592E5359532E4444463031 A5 1C BF0C 19"
    "61 13 4F 07 A0000000041010 87 01 01 9F2A 01 02 50 01 4D 9F3E 01 22 9000";
const char* kSelectAid = "6F 14 84 07 A0000000041010 A5 09 50 01 4D 9F38 03 9F0206 9000";
// AIP 1980 under 82 and the four-byte AFL 08010100 under 94.
const char* kGpo = "77 0A 82 02 1980 94 04 08 01 01 00 9000";
// A record holding the PAN 5A, the key index 8F F1 and 9F32.
const char* kRecord = "70 11 5A 08 5413330089601011 8F 01 F1 9F32 01 03 9000";

TEST_F(MiniTransaction, ApprovedWithTheCaKeyFound) {
    // The strict card answers -10 to any command out of this order, which would end the
    // transaction before READ RECORD.
    script({
        {H("00A404000E325041592E5359532E444446303100"), H(kPpse), 0},
        {H("00A4040007A000000004101000"), H(kSelectAid), 0},
        {H("80A8000008 8306 000000001000 00"), H(kGpo), 0},
        {H("00B2010C00"), H(kRecord), 0},
    });
    activate();
    Tag* out = outcome();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(kernel.reason, "approved");
    EXPECT_EQ(out->Find(N("DF8129"))->value[0], 0x10);
    // DF0B holds the first two bytes of each command, in the order sent. DF810C equals the 2 given
    // to wire.
    EXPECT_EQ(out->Find(N("FF8106"))->Find(N("DF0B"))->value, H("00A4 00A4 80A8 00B2"));
    EXPECT_EQ(out->Find(N("FF8106"))->Find(N("DF810C"))->value, Bytes{2});
    k.Stop();  // K's data is read after its worker has drained
    EXPECT_TRUE(k.db.IsPresentTag(N("5A")));
    std::lock_guard<std::mutex> lock(cardMutex);
    // Every scripted step was used and none came out of order.
    EXPECT_TRUE(card.empty());
    EXPECT_TRUE(unexpected.empty());
}

TEST_F(MiniTransaction, UnknownCaKeyEndsTheTransaction) {
    script({
        {H("00A404000E325041592E5359532E444446303100"), H(kPpse), 0},
        {H("00A4040007A000000004101000"), H(kSelectAid), 0},
        {H("80A8000008 8306 000000001000 00"), H(kGpo), 0},
        {H("00B2010C00"), H("70 03 8F 01 01 9000"), 0},
    });
    // The record names key 01, which the configuration lacks, so the lookup fails after all four
    // commands.
    activate();
    ASSERT_NE(outcome(), nullptr);
    EXPECT_EQ(kernel.reason, "no CA key");
}

TEST_F(MiniTransaction, CardTooSlowTimesOut) {
    // The card takes 800 ms over SELECT PPSE against a 200 ms timer, so TIMEOUT arrives first and
    // the outcome is 0x40.
    kernel.timeoutMs = 200;
    script({{H("00A404000E325041592E5359532E444446303100"), H(kPpse), 800}});
    const auto start = std::chrono::steady_clock::now();
    activate();
    Tag* out = outcome();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(kernel.reason, "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(out->Find(N("DF8129"))->value[0], 0x40);
}

TEST_F(MiniTransaction, StopWhileTheTimerRuns) {
    kernel.timeoutMs = 5000;
    script({});  // the card does not answer: level 1 reports a transmission error
    // With no apdu function, level 1 answers with L1RSP, which ends the first transaction before
    // any card exchange; finish stops its timer.
    contactless_api.apdu = nullptr;
    activate();
    ASSERT_NE(outcome(), nullptr);
    EXPECT_EQ(kernel.reason, "level 1");
    // A second activation leaves a timer running; stopping the processes and
    // resetting the kernel must not wait for it.
    kernel.timeoutMs = 5000;
    contactless_api.apdu = &cardApdu;
    script({{H("00A404000E325041592E5359532E444446303100"), H(kPpse), 300}});
    activate();
    // 50 ms lets K handle the ACT and start the 5 s timer, while the card's 300 ms delay keeps the
    // exchange open.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    p.Stop();
    k.Stop();
    kernel.reset();
    // Stopping must not wait out the 5 s timer; 2 s leaves room for the card's 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(m.snapshot().size(), 1u) << "no TIMEOUT outcome after the stop";
}

}  // namespace
