#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "debug_capture.h"
#include "kernel_fixture.h"
#include "zone_guard.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }
std::string N(const char* hex) {
    const Bytes b = H(hex);
    return std::string(b.begin(), b.end());
}

class NullKernel : public KernelBase {
public:
    void dispatch(int, Tag*) override {}
    bool asleepUntilDeadline() { return timerThreadSleepsUntilDeadline(); }
    bool stopped() const { return timerStopped; }
    long armed() { return armedTimeoutMs(); }
};

int ioctlCalls = 0;
int fakeIoctl(int type, const ByteVector&, ByteVector& out) {
    ++ioctlCalls;
    if (type == 1) out = H("00000001");
    if (type == 4) out = H("3132333435");  // wrong length for 9F1C
    if (type == 5) return -1;
    return 0;
}
// Every object one byte longer than asked for.
int longerIoctl(int type, const ByteVector&, ByteVector& out) {
    ++ioctlCalls;
    if (type == 1) out = H("0000000102");
    if (type == 4) out = H("313233343536373839");
    if (type == 5) out = ByteVector(16, 'M');
    return 0;
}

class KernelBaseTest : public testing::Test {
protected:
    void SetUp() override {
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(2);
        TestManager::clear();
        TestManager::slots[PROCESS_K] = &k;
        k.wire(kernel, 2);
        k.Start();
        const char* tz = std::getenv("TZ");
        zone_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        kernel.stopTimer();
        k.Stop();
        TestManager::clear();
        Tag::clearPool();
        const char* tz = std::getenv("TZ");
        EXPECT_EQ(tz != nullptr ? std::optional<std::string>(tz) : std::nullopt, zone_) << "TZ left changed";
    }
    TestKProcess k{TestManager::pmi()};
    NullKernel kernel;
    std::optional<std::string> zone_;
};

TEST_F(KernelBaseTest, CvmChecks) {
    struct {
        std::uint8_t code;
        bool recognised;
    } codes[] = {{0x1F, true}, {0x5E, true}, {0x3F, false}, {0x7F, false}, {0x06, false}, {0x42, true},
                 {0x05, true}, {0x1D, false}};
    for (auto& c : codes) EXPECT_EQ(kernel.isCvmCodeRecognized(c.code), c.recognised) << int(c.code);
    EXPECT_TRUE(kernel.isConditionCodeRecognized(9));
    EXPECT_FALSE(kernel.isConditionCodeRecognized(10));
    EXPECT_TRUE(kernel.isCvmConditionDataPresent(3));
    EXPECT_FALSE(kernel.isCvmConditionDataPresent(1));
    k.db.SetTag(Tag::Create(N("9C"), H("00")));
    EXPECT_TRUE(kernel.isCvmConditionDataPresent(1));
    // An amount condition needs the application currency, the transaction currency and the amount.
    const char* amountData[] = {"9F42", "5F2A", "9F02"};
    for (const char* missing : amountData) {
        k.db.Clear();
        for (const char* name : amountData)
            if (std::string(name) != missing) k.db.SetTag(Tag::Create(N(name), H("0643")));
        EXPECT_FALSE(kernel.isCvmConditionDataPresent(6)) << missing << " missing";
    }
    k.db.SetTag(Tag::Create(N("9F02"), H("000000001000")));
    EXPECT_TRUE(kernel.isCvmConditionDataPresent(6));
    EXPECT_FALSE(kernel.isCvmConditionDataPresent(10));
}

TEST_F(KernelBaseTest, DolData) {
    k.db.SetTag(Tag::Create(N("9F02"), H("0000000100")));              // n, 5 bytes
    k.db.SetTag(Tag::Create(N("9F1C"), H("3132333435363738")));        // an, 8 bytes
    k.db.SetTag(Tag::Create(N("5A"), H("1234")));                      // cn
    k.db.SetTag(Tag::Create(N("9F37"), H("01020304")));
    struct Case {
        const char* dol;
        bool dsdol;
        const char* want;
    } cases[] = {
        {"9F0206", false, "000000000100"},
        {"9F1C04", false, "31323334"},
        {"5A04", false, "1234FFFF"},
        {"9F4C03", false, "000000"},  // not stored
        {"9F0203", false, "000100"},  // numeric keeps the rightmost bytes
        {"9F370A", false, "01020304000000000000"},
        {"9F0206 9F370A", true, "000000000100 01020304"},  // last DSDOL entry taken as it is
        {"7003", false, "000000"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(kernel.makeDOLData(Tag::ParseDOL(H(c.dol)), c.dsdol), H(c.want)) << c.dol;
    }
}

TEST_F(KernelBaseTest, Dates) {
    EXPECT_TRUE(KernelBase::verifyDate(H("240229")));
    EXPECT_FALSE(KernelBase::verifyDate(H("230229")));
    EXPECT_FALSE(KernelBase::verifyDate(H("241301")));
    EXPECT_FALSE(KernelBase::verifyDate(H("240100")));
    EXPECT_FALSE(KernelBase::verifyDate(H("2401")));
    EXPECT_TRUE(KernelBase::verifyDate(H("000229"))) << "2000 is a leap year";
    EXPECT_EQ(KernelBase::daysInMonth(1900, 2), 28);
    const kernel_test::ZoneGuard utc("UTC");
    k.db.SetTag(Tag::Create(N("9A"), H("240301")));
    EXPECT_EQ(kernel.getTransactionDate(), time_t(1709251200));
    k.db.FindTag(N("9A"))->value = H("240229");
    EXPECT_EQ(kernel.getTransactionDate(), time_t(1709164800));
    // Not a date of the calendar: the current time, never a day of another month.
    for (const char* bad : {"241301", "240300", "240431", "230229", "240232"}) {
        k.db.FindTag(N("9A"))->value = H(bad);
        const time_t now = std::time(nullptr);
        EXPECT_GE(kernel.getTransactionDate(), now) << bad;
    }
}

TEST_F(KernelBaseTest, DiscretionaryDataAndTrace) {
    Tag* dd = kernel.createEmvDiscretionaryData();
    ASSERT_NE(dd, nullptr);
    EXPECT_EQ(dd->GetName(), N("FF8106"));
    EXPECT_TRUE(dd->IsEmpty(N("DF0B")));
    EXPECT_EQ(dd->Find(N("DF810C"))->value, Bytes{2});
    EXPECT_EQ(k.db.Find(43), dd);
    k.db.Set(65, H("000000000000"));
    kernel.sendDEK(Tag::Create(tagname::DEK, true));
    kernel.sendCA(nullptr);
    EXPECT_EQ(k.trace, H("444B"));
    Tag* again = kernel.createEmvDiscretionaryData();
    EXPECT_NE(again, dd);
    EXPECT_TRUE(again->IsPresent(N("DF8115")));
    EXPECT_EQ(again->Find(N("DF0B"))->value, H("444B"));
    kernel.lists[3] = H("01");
    kernel.reset();
    EXPECT_TRUE(k.trace.empty());
    EXPECT_TRUE(kernel.lists[3].empty());
}

TEST_F(KernelBaseTest, HostTerminalData) {
    ioctlCalls = 0;
    k.services.ioctl = &fakeIoctl;
    kernel.requestTags();
    EXPECT_EQ(ioctlCalls, 3);
    ASSERT_TRUE(k.db.IsPresentTag(N("9F41")));
    EXPECT_EQ(k.db.FindTag(N("9F41"))->value, H("00000001"));
    EXPECT_FALSE(k.db.IsPresentTag(N("9F1C"))) << "wrong length";
    EXPECT_FALSE(k.db.IsPresentTag(N("9F16"))) << "host failed";
    kernel.requestTags();
    EXPECT_EQ(ioctlCalls, 5) << "9F41 is not asked for again";
}

TEST_F(KernelBaseTest, HostTerminalDataLongerThanAskedIsLeftOut) {
    ioctlCalls = 0;
    k.services.ioctl = &longerIoctl;
    kernel.requestTags();
    EXPECT_EQ(ioctlCalls, 3);
    for (const char* name : {"9F41", "9F1C", "9F16"}) EXPECT_FALSE(k.db.IsPresentTag(N(name))) << name;
}

// BF33 { BF36 {RID A, BF41 {keys}, BF38 {revoked}}, BF36 {RID B, ...} }
// Keys of two RIDs; with `laterEntry`, a third entry repeats the second RID
// with another key and another revoked certificate.
Tag* caKeys(bool laterEntry = false) {
    Tag* root = Tag::Create(N("FF0D"));
    Tag* bf33 = root->Add(N("BF33"), true);
    auto rid = [&](const char* r, std::uint8_t index, const char* modulus) {
        Tag* e = bf33->Add(N("BF36"), true);
        e->Add(N("9F36"), H(r));
        Tag* keys = e->Add(N("BF41"), true);
        Tag* empty = keys->Add(N("BF34"), true);
        empty->Add(N("9F3B"), Bytes());  // an empty index matches nothing
        Tag* key = keys->Add(N("BF34"), true);
        key->Add(N("9F3B"), Bytes{index});
        key->Add(N("9F3E"), H(modulus));
        Tag* crl = e->Add(N("BF38"), true);
        Tag* revoked = crl->Add(N("BF39"), true);
        revoked->Add(N("9F3B"), Bytes{index});
        revoked->Add(N("9F3A"), H("000102"));
    };
    rid("A000000003", 0x92, "AA");
    rid("A000000004", 0x92, "BB");
    if (laterEntry) rid("A000000004", 0x93, "CC");
    return root;
}

TEST_F(KernelBaseTest, CaKeysAndRevocation) {
    EXPECT_EQ(kernel.findCAKey(0x92), nullptr) << "no configuration";
    TestManager::root = caKeys(true);
    EXPECT_EQ(kernel.findCAKey(0x92), nullptr) << "no selected combination";
    k.combination = Tag::Create(N("BF2E"));
    Tag* ff0f = k.combination->Add(N("FF0F"), true);
    ff0f->Add(N("9F36"), H("A000000004"));
    Tag* key = kernel.findCAKey(0x92);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Find(N("9F3E"))->value, H("BB"));
    EXPECT_EQ(kernel.findCAKey(0x01), nullptr);
    EXPECT_TRUE(kernel.isKeyInRevocationList(0x92, H("000102")));
    EXPECT_FALSE(kernel.isKeyInRevocationList(0x92, H("000103")));
    EXPECT_FALSE(kernel.isKeyInRevocationList(0x01, H("000102")));
    // The first entry of the RID decides: a later one of the same RID is not searched.
    EXPECT_EQ(kernel.findCAKey(0x93), nullptr);
    EXPECT_FALSE(kernel.isKeyInRevocationList(0x93, H("000102")));
    ff0f->Find(N("9F36"))->value = H("A000000099");
    EXPECT_EQ(kernel.findCAKey(0x92), nullptr);
}

// The first entry of the RID decides even when it holds neither keys nor a
// revocation list: a later entry of the same RID that holds both is not read.
TEST_F(KernelBaseTest, AnEmptyFirstEntryOfTheRidDecides) {
    Tag* root = Tag::Create(N("FF0D"));
    Tag* bf33 = root->Add(N("BF33"), true);
    bf33->Add(N("BF36"), true)->Add(N("9F36"), H("A000000004"));
    Tag* later = bf33->Add(N("BF36"), true);
    later->Add(N("9F36"), H("A000000004"));
    Tag* key = later->Add(N("BF41"), true)->Add(N("BF34"), true);
    key->Add(N("9F3B"), Bytes{0x92});
    key->Add(N("9F3E"), H("BB"));
    Tag* revoked = later->Add(N("BF38"), true)->Add(N("BF39"), true);
    revoked->Add(N("9F3B"), Bytes{0x92});
    revoked->Add(N("9F3A"), H("000102"));
    TestManager::root = root;
    k.combination = Tag::Create(N("BF2E"));
    k.combination->Add(N("FF0F"), true)->Add(N("9F36"), H("A000000004"));
    EXPECT_EQ(kernel.findCAKey(0x92), nullptr);
    EXPECT_FALSE(kernel.isKeyInRevocationList(0x92, H("000102")));
}

// The kernel's own lines of a capture that start with one of the prefixes, in order.
std::vector<std::string> linesStarting(const std::string& text, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    for (const std::string& said : kernel_test::debugLines(text)) {
        for (const auto& p : prefixes) {
            if (said.compare(0, p.size(), p) == 0) out.push_back(said);
        }
    }
    return out;
}

// A key lookup prints its markers along each of its paths, in the order
// of its steps; the revocation check, on the same walk, prints none.
TEST_F(KernelBaseTest, KeyLookupMarkersByPath) {
    const std::vector<std::string> upToRid = {"fkey-1", "fkey-2", "fkey-3", "fkey-4", "fkey-5", "fkey-6"};
    const std::vector<std::string> otherRid = {"fkey-7", "fkey-8", "fkey-9"};
    const std::vector<std::string> keys = {"fkey-7", "fkey-8", "fkey-9", "fley-10", "fkey-11", "fkey-12", "fkey-12"};
    using kernel_test::joined;
    struct Case {
        const char* what;
        bool configured;
        const char* rid;
        std::uint8_t index;
        std::vector<std::string> want;
    } cases[] = {
        {"no configuration", false, "A000000004", 0x92, {"fkey-1"}},
        {"key of the first RID", true, "A000000003", 0x92, joined({upToRid, keys, {"fkey-13"}})},
        {"key of the second RID", true, "A000000004", 0x92, joined({upToRid, otherRid, keys, {"fkey-13"}})},
        {"no key of that index", true, "A000000004", 0x01, joined({upToRid, otherRid, keys, {"DBG-7"}})},
        {"no entry of the RID", true, "A000000099", 0x92, joined({upToRid, otherRid, otherRid})},
    };
    k.combination = Tag::Create(N("BF2E"));
    Tag* ff0f = k.combination->Add(N("FF0F"), true);
    Tag* r = ff0f->Add(N("9F36"), Bytes());
    Tag* configured = caKeys();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestManager::root = c.configured ? configured : nullptr;
        r->value = H(c.rid);
        kernel_test::DebugCapture capture;
        kernel.findCAKey(c.index);
        kernel.isKeyInRevocationList(c.index, H("000102"));
        EXPECT_EQ(linesStarting(capture.text(), {"fkey-", "fley-", "DBG-"}), c.want);
    }
}

// Each timer says once that it works; its stop says how it found it:
// cancelled while the timer's thread counted it, or stopped before that
// thread ever looked at it. One that fired says so instead.
TEST_F(KernelBaseTest, TimerLinesSayHowEachTimerEnded) {
    const std::vector<std::string> prefixes = {"start timer", "timer is working", "timer cancelled",
                                               "Timer is timed out", "stop timer"};
    auto linesOf = [&](const std::function<void()>& run) {
        kernel_test::DebugCapture capture;
        run();
        return linesStarting(capture.text(), prefixes);
    };
    {
        NullKernel fresh;
        fresh.process = &k;
        EXPECT_EQ(linesOf([&] {
                      fresh.startTimer(1200);  // its thread starts with it
                      fresh.stopTimer();
                  }),
                  (std::vector<std::string>{"start timer for 1200 ms", "timer is working 1200", "timer cancelled",
                                            "stop timer"}));
    }
    EXPECT_EQ(linesOf([&] {
                  kernel.startTimer(60000);
                  EXPECT_TRUE(waitUntil([&] { return kernel.asleepUntilDeadline(); }));
                  kernel.stopTimer();
              }),
              (std::vector<std::string>{"start timer for 60000 ms", "timer is working 60000", "timer cancelled",
                                        "stop timer"}));
    // The thread sleeps until that first deadline: a later one does not wake it.
    EXPECT_EQ(linesOf([&] {
                  kernel.startTimer(60000);
                  kernel.stopTimer();
              }),
              (std::vector<std::string>{"start timer for 60000 ms", "timer is working 60000",
                                        "Timer is timed out in 0 ms (stop = 1)", "stop timer"}));
    EXPECT_EQ(linesOf([&] {
                  kernel.startTimer(10);
                  EXPECT_TRUE(k.waitFor(1));
                  kernel.stopTimer();
              }),
              (std::vector<std::string>{"start timer for 10 ms", "timer is working 10",
                                        "Timer is timed out in 10 ms (stop = 0)", "stop timer"}));
}

// How late a TIMEOUT may be seen after its deadline: room for a busy
// machine to schedule the timer's thread and the test's, far below the half
// second by which a timer's length is rounded.
constexpr std::chrono::milliseconds kLateness(250);

TEST_F(KernelBaseTest, TimerFiresAtItsDeadline) {
    using clock = std::chrono::steady_clock;
    std::size_t fired = 0;
    // Each run fires no earlier than its length; the quickest of up to three
    // is held to the lateness bound: a busy machine may hold a thread once,
    // a late timer is late every time.
    auto quickest = [&](std::uint16_t ms, bool alsoAShorterOne) {
        auto best = clock::duration::max();
        for (int run = 0; run < 3 && best > std::chrono::milliseconds(ms) + kLateness; ++run) {
            const auto start = clock::now();
            kernel.startTimer(ms);
            if (alsoAShorterOne) kernel.startTimer(50);  // ignored: one is running
            if (!k.waitFor(++fired)) return clock::duration::max();
            const auto elapsed = clock::now() - start;
            EXPECT_GE(elapsed, std::chrono::milliseconds(ms));
            EXPECT_TRUE(k.snapshot()[fired - 1]->TagOf(tagname::TIMEOUT));
            best = std::min(best, elapsed);
        }
        return best;
    };
    EXPECT_LE(quickest(300, true), std::chrono::milliseconds(300) + kLateness);
    // Fired without a stop: the next start re-arms it.
    EXPECT_LE(quickest(100, false), std::chrono::milliseconds(100) + kLateness);
    kernel.stopTimer();
}

// When each timer is due, as armed: below half a second at its length,
// from there on at the next half second; 0 never.
TEST_F(KernelBaseTest, TimerIsDueAtItsLengthOrTheNextHalfSecond) {
    const struct {
        std::uint16_t ms;
        long due;
    } cases[] = {{1, 1},       {300, 300},   {499, 499},   {500, 500},   {501, 1000},    {1000, 1000},
                 {1200, 1500}, {1500, 1500}, {1501, 2000}, {65000, 65000}, {65535, 66000}, {0, -1}};
    for (const auto& c : cases) {
        kernel.startTimer(c.ms);
        kernel.stopTimer();
        EXPECT_EQ(kernel.armed(), c.due) << c.ms;
    }
}

TEST_F(KernelBaseTest, TimerRoundsLongDurationsToHalfSeconds) {
    const auto start = std::chrono::steady_clock::now();
    kernel.startTimer(600);
    ASSERT_TRUE(k.waitFor(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_LE(elapsed, std::chrono::milliseconds(1000) + kLateness);
    kernel.stopTimer();
}

TEST_F(KernelBaseTest, StopReturnsAtOnceAndNothingFires) {
    for (std::uint16_t ms : {std::uint16_t(1200), std::uint16_t(0)}) {
        kernel.startTimer(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        kernel.stopTimer();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400)) << ms;
    }
    EXPECT_FALSE(k.waitFor(1, std::chrono::milliseconds(1600)));
}

// The timer's thread outlives each timer: one stopped and re-armed at once
// (before the thread saw the stop) ends quietly, and the new one fires once.
TEST_F(KernelBaseTest, ReArmedRightAfterAStopFiresOnce) {
    std::size_t fired = 0;
    for (std::uint16_t first : {std::uint16_t(0), std::uint16_t(1200)}) {
        kernel.startTimer(first);
        kernel.stopTimer();
        kernel.startTimer(30);
        ASSERT_TRUE(k.waitFor(++fired)) << first;
        kernel.stopTimer();
        EXPECT_FALSE(k.waitFor(fired + 1, std::chrono::milliseconds(300))) << first;
    }
    for (const auto& signal : k.snapshot()) EXPECT_TRUE(signal->TagOf(tagname::TIMEOUT));
}

// A kernel arms its timer before each card command and stops it when the
// answer comes: that leaves the timer's thread asleep until its first
// deadline, without a hand-off per command.
TEST_F(KernelBaseTest, ArmingAndStoppingLeavesTheTimerThreadAsleep) {
    kernel.startTimer(60000);  // the thread starts and sleeps until this deadline
    kernel.stopTimer();
    const std::uint64_t before = Process::HandOffs();
    for (int i = 0; i < 50; ++i) {
        kernel.startTimer(60000);
        kernel.stopTimer();
    }
    // At most one: the thread may not have gone to sleep yet at the start.
    EXPECT_LE(Process::HandOffs() - before, 1u);
    kernel.startTimer(20);  // nearer than the thread's wake-up: it still fires in time
    ASSERT_TRUE(k.waitFor(1));
    kernel.stopTimer();
}

// Timers of 0 to 2 ms stopped at once, racing their thread: each stop
// leaves the timer stopped, a TIMEOUT that fired first has been sent before
// the stop returned, and none comes after the stops; a kernel destroyed
// with a running timer stops it too.
TEST_F(KernelBaseTest, StartStopRaces) {
    for (int i = 0; i < 200; ++i) {
        kernel.startTimer(std::uint16_t(i % 3));
        kernel.stopTimer();
        ASSERT_TRUE(kernel.stopped()) << i;
    }
    {
        NullKernel dropped;
        dropped.process = &k;
        dropped.startTimer(20);
    }  // destroyed with a running timer: stopped, not aborted
    k.Stop();  // handles every TIMEOUT sent so far
    const std::vector<SignalPtr> fired = k.snapshot();
    EXPECT_LE(fired.size(), 133u) << "the 1 and 2 ms timers at most";
    for (const SignalPtr& s : fired) EXPECT_TRUE(s->TagOf(tagname::TIMEOUT));
    k.Start();
    EXPECT_FALSE(k.waitFor(fired.size() + 1, std::chrono::milliseconds(200))) << "a TIMEOUT after its stop";
}

}  // namespace
