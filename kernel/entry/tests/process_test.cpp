#include <chrono>
#include <functional>
#include <thread>

#include <kernel_core/kernel_base.h>
#include <kernel_core/level1_process.h>
#include <kernel_core/tag_base.h>

#include "entry_fixture.h"
#include "process_contact_m.h"
#include "process_contact_s.h"
#include "process_m.h"

using namespace entry_test;
namespace tags = entry::tags;

namespace {

// A process that counts the signals it handles.
class CountingProcess : public Process {
public:
    CountingProcess() : Process(PROCESS_M, &pmi) {}
    ~CountingProcess() override { Process::Done(); }
    void OnSignal(SignalPtr&) override { ++handled; }
    std::atomic<int> handled{0};
};

}  // namespace

TEST(ProcessManagerSlots, OnlyTheTwoInterfaceTypesInstallProcesses) {
    ProcessManager pm;
    CountingProcess contactlessM;
    CountingProcess contactlessP;
    pm.setProcess(false, PROCESS_M, &contactlessM);
    pm.setProcess(false, PROCESS_P, &contactlessP);
    pm.setProcess(false, PROCESS_K, &prock);
    pm.setProcess(true, PROCESS_K, &prock);
    EmvManager front(&pm);
    EXPECT_EQ(pm.manager, &front);
    for (int type : {0, 3, -1}) {
        front.Init(type);
        for (int i = 0; i < ProcessManager::kSlots; ++i) EXPECT_EQ(pm.slot(i), nullptr) << type << " " << i;
    }
    front.Init(2);
    EXPECT_FALSE(pm.contactMode());
    EXPECT_EQ(pm.slot(PROCESS_M), &contactlessM);
    EXPECT_EQ(pm.slot(PROCESS_K), &prock);
    EXPECT_EQ(pm.GetCfg(), &conf_contactless);
    pm.Send(PROCESS_M, PROCESS_OUTSIDE, Tag::Create(tagname::STOP, true));
    front.Done();  // drains M's queue
    EXPECT_EQ(contactlessM.handled.load(), 1);
    front.Init(1);
    EXPECT_TRUE(pm.contactMode());
    EXPECT_EQ(pm.slot(PROCESS_M), nullptr);
    EXPECT_EQ(pm.slot(PROCESS_K), &prock);
    EXPECT_EQ(pm.GetCfg(), &conf_contact);
    // A signal to an empty slot, or to no slot (5, the first number past
    // the last, included), reaches no process: the contactless M and P,
    // started again, see nothing of them.
    contactlessM.Start();
    contactlessP.Start();
    pm.Send(PROCESS_M, PROCESS_OUTSIDE, Tag::Create(tagname::STOP, true));
    for (int number : {ProcessManager::kSlots, 7, -1})
        pm.Send(number, PROCESS_OUTSIDE, Tag::Create(tagname::STOP, true));
    contactlessM.Stop();
    contactlessP.Stop();
    EXPECT_EQ(contactlessM.handled.load(), 1);
    EXPECT_EQ(contactlessP.handled.load(), 0);
    front.Done();
    EXPECT_EQ(pmGetMessageHoldTime(), 19);
    Tag::clearPool();
}

// The library's front installs each interface's five processes.
TEST(ProcessManagerSlots, EachInterfaceInstallsItsFiveProcesses) {
    const std::vector<Process*> contactless = {&procp, &procd,
                                               &prock, &procs,
                                               &procm};
    const std::vector<Process*> contact = {&procpct, &procd,
                                           &prock, &procsct, &procmct};
    // Transactions in a row: each one installs its own set over the last.
    m_pm.clearSlots();
    int run = 0;
    for (int type : {2, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "run " << ++run << ", type " << type);
        m_pmgr.Init(type);
        std::vector<Process*> installed;
        for (int i = 0; i < ProcessManager::kSlots; ++i) installed.push_back(m_pm.slot(i));
        EXPECT_EQ(installed, type == 2 ? contactless : contact);
        m_pmgr.Done();
    }
    m_pm.clearSlots();
    Tag::clearPool();
}

// An outcome returned before the caller starts waiting is not lost, and it
// comes back with the kernel database export.
TEST(ProcessManagerSlots, OutcomeReturnedBeforeWaitIsKept) {
    ProcessManager pm;
    pm.setProcess(false, PROCESS_K, &prock);
    pm.Init(0);
    Tag* outcome = Tag::Create(tagname::OUT, true);
    std::thread returner([&] { pm.ReturnOutcome(outcome); });
    returner.join();
    Tag* got = pm.Wait();
    ASSERT_EQ(got, outcome);
    Tag* exported = got->Find(std::string("!"));
    ASSERT_NE(exported, nullptr);
    ASSERT_NE(exported->Find(tags::kDF0B), nullptr);
    pm.Done();
    Tag::clearPool();
}

// Its next Reset marks the process, then holds on until a Start waits for
// it, and tells whether the mark outlived the hold: a Start's own work done
// meanwhile clears it.
template <class P>
class HeldResetProcess : public P {
public:
    HeldResetProcess(std::function<void(P&)> mark, std::function<bool(P&)> marked)
        : P(PROCESS_S, &pmi), mark(std::move(mark)), marked(std::move(marked)) {}
    ~HeldResetProcess() override { Process::Done(); }
    void Reset() override {
        if (hold.exchange(false)) {
            mark(*this);
            entered = true;
            waitUntil([this] { return startWaits(); });
            startWorkBeside = !marked(*this);
        }
        P::Reset();
    }
    bool startWaits() {
        std::lock_guard<std::mutex> lock(this->queueMutex);
        return this->startsWaiting > 0;
    }
    std::function<void(P&)> mark;
    std::function<bool(P&)> marked;
    std::atomic<bool> hold{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> startWorkBeside{false};
};

// A Start made while a stop's Reset is held waits for it before it does its
// own start work, and the Reset does not undo the Start: it accepts signals.
template <class P>
void startDuringAHeldReset(std::function<void(P&)> mark, std::function<bool(P&)> marked) {
    {
        HeldResetProcess<P> p(std::move(mark), std::move(marked));
        p.Start();
        p.hold = true;
        std::thread stopper([&] { p.Stop(); });
        EXPECT_TRUE(waitUntil([&] { return p.entered.load(); })) << "no Reset was held";
        std::thread starter([&] { p.Start(); });
        starter.join();
        stopper.join();
        EXPECT_FALSE(p.startWorkBeside.load()) << "the Start's own work ran beside the Reset";
        EXPECT_FALSE(p.Refusing()) << "the stop's Reset undid the Start";
        p.Stop();
    }
    Tag::clearPool();
}

// Selection's start work clears its candidates.
template <class P>
void startSelectionDuringAHeldReset() {
    startDuringAHeldReset<P>([](P& s) { s.candidates.assign(1, Tag::Create(tags::kDF8129, true)); },
                             [](P& s) { return s.candidates.size() == 1; });
}

TEST(EntryStart, SelectionStartsOnlyOnceAHeldResetEnded) {
    startSelectionDuringAHeldReset<ProcessS>();
    startSelectionDuringAHeldReset<ProcessContactS>();
}

TEST(EntryStart, KernelProcessStartsOnlyOnceAHeldResetEnded) {
    startDuringAHeldReset<ProcessK>([](ProcessK& k) { k.trace.assign(1, 'X'); },
                                    [](ProcessK& k) { return k.trace.size() == 1; });
}

// The kernels' random and ioctl services belong to no kernel process
// object: one built and gone (a test's own) leaves the library's kernels
// theirs.
TEST(EntryStart, KernelServicesOutliveAnotherKernelProcess) {
    { ProcessK other(PROCESS_K, &pmi); }
    _TERMINAL_API terminal = {};
    terminal.getrandom = [](int n) { return ByteVector(std::size_t(n), 0x5A); };
    terminal.ioctl = [](int type, const ByteVector&, ByteVector& out) {
        out.assign(1, std::uint8_t(type));
        return 0;
    };
    set_terminal_api(&terminal);
    KernelBase* jcb = prock.heldKernel(5);
    ASSERT_NE(jcb, nullptr);
    ASSERT_NE(jcb->services, nullptr);
    EXPECT_EQ(jcb->services->random(4), ByteVector(4, 0x5A));
    ByteVector out;
    EXPECT_EQ(jcb->services->ioctl(7, ByteVector(), out), 0);
    EXPECT_EQ(out, ByteVector(1, 7));
    // The host's result comes back as it stands.
    terminal.ioctl = [](int, const ByteVector&, ByteVector&) { return -3; };
    set_terminal_api(&terminal);
    EXPECT_EQ(jcb->services->ioctl(1, ByteVector(), out), -3);
    const _TERMINAL_API none = {};
    set_terminal_api(&none);
}

class EntryProcesses : public EntryFixture {};

// STOP from another thread, at any moment of the transaction, ends it with
// an outcome and the processes stop cleanly afterwards.
TEST_F(EntryProcesses, StopFromAnotherThreadAlwaysEndsTheTransaction) {
    useScenario("scenario_mastercard.json");
    bkr::contactlessField().setCommandDelay(std::chrono::microseconds(300));
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        m_pmgr.Init(2);
        std::thread stopper([i] {
            std::this_thread::sleep_for(std::chrono::microseconds(250 * i));
            m_pmgr.SendStop();
        });
        Tag* outcome = m_pmgr.payment(purchase());
        stopper.join();
        ASSERT_NE(outcome, nullptr);
        EXPECT_FALSE(opsOf(outcome).empty());
        m_pmgr.Done();
        Tag::clearPool();
    }
}

// A stop from another thread makes nothing in the transaction pool: the
// payment's end frees the pool whenever it comes, also between a stopper
// making its STOP and sending it, and the next payment would read it freed.
TEST_F(EntryProcesses, AStopFromAnotherThreadLeavesNothingInThePool) {
    m_pm.setProcess(false, PROCESS_M, nullptr);
    m_pmgr.Init(2);
    const std::size_t before = Tag::PoolSize();
    std::thread stopper([] { m_pmgr.SendStop(); });
    stopper.join();
    EXPECT_EQ(Tag::PoolSize(), before);
    m_pmgr.Done();
}

// Process M itself answers a STOP that comes before any request.
TEST_F(EntryProcesses, StopBeforeAnythingRunsEndsWithTheStopOutcome) {
    useScenario("scenario_mastercard.json");
    m_pm.setProcess(false, PROCESS_M, &procm);
    m_pmgr.Init(2);
    m_pmgr.SendStop();
    Tag* outcome = m_pm.Wait();
    EXPECT_EQ(opsOf(outcome), "40f0f0f010f0ff00");
    EXPECT_EQ(errorsOf(outcome), "0000020000ff");
}

// The contact main process's outcome for a host's tests: the outcome's own
// objects and the 9F39 of its data record, then the listed data objects the
// kernel database holds; objects not listed stay out.
TEST_F(EntryProcesses, OutcomeForTestAddsTheListedDatabaseObjects) {
    prock.database.Clear();
    prock.database.SetTag(Tag::Create(tags::k9F02, hex("000000000100"), true));
    prock.database.SetTag(Tag::Create(std::string("\x5F\x2A", 2), hex("0643"), true));
    prock.database.SetTag(Tag::Create(std::string("\x9F\x4E", 2), hex("41"), true));
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, hex("10F0F0F0A0F0FF00"), true);
    out->Add(tags::kFF8105, true)->Add(Tag::Create(std::string("\x9F\x39", 2), hex("05"), true));
    out->Add(tags::kDF8116, hex("03"), true);
    Tag* made = ProcessContactM::MakeKernelOutcomeForTest(out);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(hexOf(made->Find(tags::kDF8129)->value), "10f0f0f0a0f0ff00");
    EXPECT_NE(made->Find(tags::kFF8105), nullptr);
    ASSERT_NE(made->Find(std::string("\x9F\x39", 2)), nullptr) << "the record's 9F39 beside it";
    EXPECT_EQ(hexOf(made->Find(tags::k9F02)->value), "000000000100");
    EXPECT_NE(made->Find(std::string("\x5F\x2A", 2)), nullptr);
    EXPECT_EQ(made->Find(std::string("\x9F\x4E", 2)), nullptr) << "not a listed object";
    EXPECT_EQ(made->Find(tags::kDF8116), nullptr) << "not an object of the outcome record";
    prock.database.Clear();
}
