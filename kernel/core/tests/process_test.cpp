// Process life cycle: start, stop with drain, done, and the signal road
// between processes. Built with ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "debug_capture.h"
#include "process_fixture.h"

namespace {

const std::string kCA("\xDF\x7A", 2);

// Blocks in OnSignal until released, so a test can queue signals behind it.
class GateProcess : public RecordingProcess {
public:
    using RecordingProcess::RecordingProcess;
    ~GateProcess() override {
        open();
        Process::Done();
    }
    void OnSignal(SignalPtr& signal) override {
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            entered = true;
            gateCv.notify_all();
            gateCv.wait(lock, [this] { return released; });
        }
        RecordingProcess::OnSignal(signal);
    }
    void open() {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
        gateCv.notify_all();
    }
    bool refusing() {
        std::lock_guard<std::mutex> lock(queueMutex);
        return refuseFlag;
    }
    // Waits (boundedly) until a stop asked for from another thread refuses signals.
    bool waitRefusing() {
        return waitUntil([this] { return refusing(); });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateCv.wait_for(lock, std::chrono::seconds(20), [this] { return entered; });
    }
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool entered = false;
    bool released = false;
};

class ProcessTest : public testing::Test {
protected:
    void SetUp() override { TestManager::clear(); }
    void TearDown() override {
        TestManager::clear();
        Tag::clearPool();
    }
    SignalPtr sig() { return Signal::Create(PROCESS_OUTSIDE, Tag::Create(kCA, true)); }
};

TEST_F(ProcessTest, SignalsBeforeStartAreDropped) {
    RecordingProcess p(PROCESS_M, TestManager::pmi());
    p.Push(sig());
    EXPECT_TRUE(p.Empty());
    p.state = 5;
    p.Start();
    EXPECT_EQ(p.state, 0);
    p.Push(sig());
    ASSERT_TRUE(p.waitFor(1));
    ASSERT_TRUE(stopsWithin(p)) << "the stop of an idle worker never returned: no drain was reported";
    EXPECT_EQ(p.snapshot().size(), 1u);
}

TEST_F(ProcessTest, StopDrainsQueuedSignalsAndRefusesNewOnes) {
    GateProcess p(PROCESS_K, TestManager::pmi());
    p.Start();
    p.state = 7;
    p.Push(sig());
    ASSERT_TRUE(p.waitEntered());
    p.Push(sig());
    p.Push(sig());
    BoundedStop stopper(p);
    EXPECT_TRUE(p.waitRefusing());  // the stopper is joined either way
    p.Push(sig());  // during the drain: dropped
    p.open();
    ASSERT_TRUE(stopper.returned()) << "the stop never returned: the drain was not reported";
    const std::size_t handled = p.snapshot().size();
    EXPECT_EQ(handled, 3u);
    EXPECT_TRUE(p.Empty());
    EXPECT_EQ(p.state, 0);
    p.Push(sig());
    EXPECT_TRUE(p.Empty()) << "refusing after stop";
    EXPECT_EQ(p.snapshot().size(), handled);
}

// A push wakes the worker only when it sleeps: signals that queue up behind
// one being handled cost no further hand-off.
TEST_F(ProcessTest, OnlyASleepingWorkerIsWoken) {
    GateProcess p(PROCESS_K, TestManager::pmi());
    p.Start();
    ASSERT_TRUE(p.waitAsleep());
    const std::uint64_t before = Process::HandOffs();
    p.Push(sig());
    ASSERT_TRUE(p.waitEntered());
    EXPECT_EQ(Process::HandOffs() - before, 1u);
    p.Push(sig());
    p.Push(sig());
    EXPECT_EQ(Process::HandOffs() - before, 1u) << "the worker is busy";
    p.open();
    ASSERT_TRUE(p.waitFor(3));
    ASSERT_TRUE(p.waitAsleep());
    p.Push(sig());
    ASSERT_TRUE(p.waitFor(4));
    EXPECT_EQ(Process::HandOffs() - before, 2u);
    p.Stop();
}

// Answers every command to its sender, on a worker it lends.
class AnsweringProcess : public RecordingProcess {
public:
    AnsweringProcess(int id, _PROCESS_MANAGER_INTERFACE* manager) : RecordingProcess(id, manager) { LendWorker(); }
    ~AnsweringProcess() override { Process::Done(); }
    void OnSignal(SignalPtr& signal) override {
        {
            std::lock_guard<std::mutex> lock(m);
            thread = std::this_thread::get_id();
        }
        RecordingProcess::OnSignal(signal);
        Send(signal->GetSource(), Tag::Create(kCA, true));
    }
    std::thread::id thread;
};

// Sends a command for each answer until it has sent `commands`.
class AskingProcess : public RecordingProcess {
public:
    AskingProcess(int id, _PROCESS_MANAGER_INTERFACE* manager, std::size_t commands)
        : RecordingProcess(id, manager), commands(commands) {
        RunOnLentWorker();
    }
    ~AskingProcess() override { Process::Done(); }
    void OnSignal(SignalPtr& signal) override {
        {
            std::lock_guard<std::mutex> lock(m);
            threads.push_back(std::this_thread::get_id());
            sources.push_back(signal->GetSource());
        }
        RecordingProcess::OnSignal(signal);
        if (sent < commands) {
            ++sent;
            Send(PROCESS_P, Tag::Create(kCA, true));
        }
    }
    const std::size_t commands;
    std::size_t sent = 0;
    std::vector<std::thread::id> threads;
    std::vector<int> sources;
};

// Command and answer between a light process and the one answering it: the
// answering process's thread runs the light one's handlers, so only the
// first command wakes a thread; every signal is still handled, in order.
TEST_F(ProcessTest, AnAnsweringWorkerRunsTheLightProcessItAnswers) {
    AnsweringProcess card(PROCESS_P, TestManager::pmi());
    AskingProcess kernel(PROCESS_K, TestManager::pmi(), 6);
    TestManager::slots[PROCESS_P] = &card;
    TestManager::slots[PROCESS_K] = &kernel;
    card.Start();
    kernel.Start();
    ASSERT_TRUE(card.waitAsleep());
    ASSERT_TRUE(kernel.waitAsleep());
    const std::uint64_t before = Process::HandOffs();
    card.Push(Signal::Create(PROCESS_K, Tag::Create(kCA, true)));  // the first command, answered to the kernel
    ASSERT_TRUE(kernel.waitFor(7));
    ASSERT_TRUE(card.waitFor(7));
    ASSERT_TRUE(kernel.waitAsleep());
    ASSERT_TRUE(card.waitAsleep());
    EXPECT_EQ(Process::HandOffs() - before, 1u) << "only the card's worker is woken";
    std::lock_guard<std::mutex> lock(kernel.m);
    ASSERT_EQ(kernel.sources.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kernel.sources[i], PROCESS_P);
        EXPECT_EQ(kernel.threads[i], card.thread);
    }
    kernel.Stop();
    card.Stop();
}

// A light process being run by a lender: a stop asked for meanwhile still
// drains it and is reported once the lender gives it back.
class LightGate : public GateProcess {
public:
    LightGate(int id, _PROCESS_MANAGER_INTERFACE* manager) : GateProcess(id, manager) { RunOnLentWorker(); }
    ~LightGate() override {
        open();
        Process::Done();
    }
};

TEST_F(ProcessTest, StopOfALightProcessRunOnALendersThread) {
    AnsweringProcess card(PROCESS_P, TestManager::pmi());
    LightGate kernel(PROCESS_K, TestManager::pmi());
    TestManager::slots[PROCESS_P] = &card;
    TestManager::slots[PROCESS_K] = &kernel;
    card.Start();
    kernel.Start();
    ASSERT_TRUE(kernel.waitAsleep());
    card.Push(Signal::Create(PROCESS_K, Tag::Create(kCA, true)));  // answered to the kernel
    ASSERT_TRUE(kernel.waitEntered());
    kernel.Push(sig());  // queued behind the one the lender runs
    std::thread stopper([&] { kernel.Stop(); });
    EXPECT_TRUE(kernel.waitRefusing());  // the stopper is joined either way
    kernel.Push(sig());  // refused
    kernel.open();
    stopper.join();
    EXPECT_EQ(kernel.snapshot().size(), 2u);
    EXPECT_TRUE(kernel.Empty());
    card.Stop();
}

// An asking process that reports to M once the card answered `commands` times.
class ReportingKernel : public AskingProcess {
public:
    using AskingProcess::AskingProcess;
    ~ReportingKernel() override { Process::Done(); }
    void OnSignal(SignalPtr& signal) override {
        AskingProcess::OnSignal(signal);
        if (signal->GetSource() == PROCESS_P && ++answers == commands) Send(PROCESS_M, Tag::Create(kCA, true));
    }
    std::size_t answers = 0;
};

// Passes the request to K and is done at K's report.
class ServedMain : public GateProcess {
public:
    using GateProcess::GateProcess;
    ~ServedMain() override {
        open();
        Process::Done();
    }
    void OnSignal(SignalPtr& signal) override {
        {
            std::lock_guard<std::mutex> lock(m);
            threads.push_back(std::this_thread::get_id());
        }
        if (gated) GateProcess::OnSignal(signal);
        else RecordingProcess::OnSignal(signal);
        if (signal->GetSource() == PROCESS_OUTSIDE) {
            Send(PROCESS_K, Tag::Create(kCA, true));
        } else if (signal->GetSource() == PROCESS_K) {
            if (queueBehindRelease) Send(PROCESS_M, Tag::Create(kCA, true));
            Release();
        }
    }
    bool gated = false;
    bool queueBehindRelease = false;
    std::vector<std::thread::id> threads;
};

// The caller that waits for M runs M, and the light kernel M signals, on
// its own thread: at most the card's worker and the caller are woken, once
// each, where four threads took turns before. (Which thread runs the
// kernel's answer depends on who is free when the card answers.)
TEST_F(ProcessTest, AWaitingCallerRunsTheProcessItWaitsFor) {
    AnsweringProcess card(PROCESS_P, TestManager::pmi());
    ReportingKernel kernel(PROCESS_K, TestManager::pmi(), 1);
    ServedMain main(PROCESS_M, TestManager::pmi());
    TestManager::slots[PROCESS_P] = &card;
    TestManager::slots[PROCESS_K] = &kernel;
    TestManager::slots[PROCESS_M] = &main;
    for (Process* p : std::initializer_list<Process*>{&card, &kernel, &main}) p->Start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(card.waitAsleep());
        ASSERT_TRUE(kernel.waitAsleep());
        ASSERT_TRUE(main.waitAsleep());
        kernel.sent = 0;
        kernel.answers = 0;
        const std::uint64_t before = Process::HandOffs();
        EXPECT_TRUE(main.Serve(sig()));
        EXPECT_LE(Process::HandOffs() - before, 2u);
        const std::size_t n = std::size_t(round + 1);
        ASSERT_TRUE(main.waitFor(2 * n));
        ASSERT_TRUE(kernel.waitFor(2 * n));
        std::lock_guard<std::mutex> lockMain(main.m);
        std::lock_guard<std::mutex> lockKernel(kernel.m);
        EXPECT_EQ(main.threads[2 * n - 2], std::this_thread::get_id());
        EXPECT_EQ(main.threads[2 * n - 1], std::this_thread::get_id());
        EXPECT_EQ(kernel.threads[2 * n - 2], std::this_thread::get_id());
    }
    main.Stop();
    kernel.Stop();
    card.Stop();
}

// Released, the caller returns at once: a signal queued behind the release
// (a late stop, say) is the worker's, as if nobody had served.
TEST_F(ProcessTest, WhatIsQueuedBehindTheReleaseIsTheWorkers) {
    AnsweringProcess card(PROCESS_P, TestManager::pmi());
    ReportingKernel kernel(PROCESS_K, TestManager::pmi(), 1);
    ServedMain main(PROCESS_M, TestManager::pmi());
    TestManager::slots[PROCESS_P] = &card;
    TestManager::slots[PROCESS_K] = &kernel;
    TestManager::slots[PROCESS_M] = &main;
    for (Process* p : std::initializer_list<Process*>{&card, &kernel, &main}) p->Start();
    main.queueBehindRelease = true;
    ASSERT_TRUE(main.waitAsleep());
    EXPECT_TRUE(main.Serve(sig()));
    ASSERT_TRUE(main.waitFor(3));
    {
        std::lock_guard<std::mutex> lock(main.m);
        EXPECT_EQ(main.threads[1], std::this_thread::get_id());
        EXPECT_NE(main.threads[2], std::this_thread::get_id());
    }
    main.Stop();
    kernel.Stop();
    card.Stop();
}

// A stop asked for while the caller runs M waits for the caller to give M
// back; a stopped process serves nobody, and a second caller only queues.
TEST_F(ProcessTest, StopAndRefusalWhileACallerServes) {
    ServedMain main(PROCESS_M, TestManager::pmi());
    EXPECT_FALSE(main.Serve(sig())) << "not started";
    main.Start();
    main.gated = true;
    ASSERT_TRUE(main.waitAsleep());
    std::thread caller([&] { EXPECT_TRUE(main.Serve(sig())); });
    ASSERT_TRUE(main.waitEntered());
    std::thread second([&] { EXPECT_FALSE(main.Serve(Signal::Create(PROCESS_K, Tag::Create(kCA, true)))); });
    second.join();
    std::thread stopper([&] { main.Stop(); });
    EXPECT_TRUE(main.waitRefusing());  // the stopper is joined either way
    main.Push(sig());  // refused
    main.open();
    stopper.join();  // the queued report (Release) was handled before the stop ended
    caller.join();
    EXPECT_EQ(main.snapshot().size(), 2u);
    EXPECT_TRUE(main.Empty());
}

// A stop of an idle process is reported without waking it, in the stop's
// own order of lines; it and a second stop in a row each leave the process
// reset and refusing.
TEST_F(ProcessTest, StopOnAnIdleProcessAndTwiceInARow) {
    RecordingProcess p(PROCESS_S, TestManager::pmi());
    ASSERT_TRUE(stopsWithin(p)) << "the stop of a process never started never returned";
    EXPECT_TRUE(p.Refusing());
    p.Start();
    p.Push(sig());
    ASSERT_TRUE(p.waitFor(1));
    ASSERT_TRUE(p.waitAsleep());
    for (int stop = 0; stop < 2; ++stop) {
        SCOPED_TRACE(stop);
        p.state = 7;  // as a derived state machine leaves it
        std::string text;
        bool returned = false;
        {
            kernel_test::DebugCapture capture;
            returned = stopsWithin(p);
            text = capture.text();
        }
        ASSERT_TRUE(returned) << "the stop of an idle worker never returned: no drain was reported";
        EXPECT_EQ(kernel_test::labelsOutOfOrder(
                      text, {"wait end processing 3", "notify ep 3", "received ep", "processing is completed 3"}),
                  "");
        EXPECT_EQ(p.state, 0);
        EXPECT_TRUE(p.Refusing());
        p.Push(sig());
        EXPECT_TRUE(p.Empty()) << "refused";
    }
    EXPECT_EQ(p.snapshot().size(), 1u);
}

// Stopping several processes at once: each drains its own queue, an idle
// one is done without being woken, and both serve the next transaction.
TEST_F(ProcessTest, StopRequestedForSeveralProcessesBeforeWaiting) {
    GateProcess busy(PROCESS_K, TestManager::pmi());
    RecordingProcess idle(PROCESS_S, TestManager::pmi());
    busy.Start();
    idle.Start();
    idle.Push(sig());
    ASSERT_TRUE(idle.waitFor(1));
    busy.Push(sig());
    ASSERT_TRUE(busy.waitEntered());
    busy.Push(sig());
    busy.RequestStop();
    idle.RequestStop();
    busy.Push(sig());  // refused once the stop is requested
    idle.Push(sig());
    idle.FinishStop();
    busy.open();
    busy.FinishStop();
    EXPECT_EQ(busy.snapshot().size(), 2u);
    EXPECT_EQ(idle.snapshot().size(), 1u);
    EXPECT_TRUE(busy.refusing());
    for (int round = 0; round < 3; ++round) {
        idle.Start();
        idle.Push(sig());
        ASSERT_TRUE(idle.waitFor(2 + std::size_t(round)));
        idle.Stop();
    }
    EXPECT_EQ(idle.snapshot().size(), 4u);
}

// A stop right after a push: the signals are handled once each and in
// order, by the woken worker or, when it has not taken them yet, by the
// stopper; either way no report is left over for the next stop.
TEST_F(ProcessTest, StopRightAfterAPushHandlesEachSignalOnce) {
    RecordingProcess p(PROCESS_D, TestManager::pmi());
    std::vector<Tag*> sent;
    for (int round = 0; round < 300; ++round) {
        p.Start();
        ASSERT_TRUE(p.waitAsleep());
        for (int i = 0; i < 3; ++i) {
            sent.push_back(Tag::Create(kCA, true));
            p.Push(Signal::Create(PROCESS_M, sent.back()));
        }
        p.Stop();
        ASSERT_EQ(p.snapshot().size(), sent.size()) << "round " << round;
    }
    const std::vector<SignalPtr> got = p.snapshot();
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i]->GetArgs(), sent[i]) << i;
    // An idle stop still completes, with nothing handled.
    p.Start();
    p.Stop();
    EXPECT_EQ(p.snapshot().size(), sent.size());
}

// Counts the handlers of one process running at once. A handler run on
// the holding thread (a stopper draining the queue) holds on until the
// worker has arrived and gone to sleep, or has started a handler of its own.
class OverlapProcess : public RecordingProcess {
public:
    using RecordingProcess::RecordingProcess;
    ~OverlapProcess() override { Process::Done(); }
    void OnSignal(SignalPtr& signal) override {
        const int now = ++inHandler;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++entries;
        if (std::this_thread::get_id() == holder.load()) waitForTheWorker();
        RecordingProcess::OnSignal(signal);
        --inHandler;
    }
    void waitForTheWorker() {
        waitUntil([this] {
            if (inHandler.load() >= 2) return true;
            std::lock_guard<std::mutex> lock(queueMutex);
            return idleFlag;
        });
    }
    // Pushes n signals; their tags, in order.
    std::vector<Tag*> pushSome(int n) {
        std::vector<Tag*> tags;
        for (int i = 0; i < n; ++i) {
            tags.push_back(Tag::Create(kCA, true));
            Push(Signal::Create(PROCESS_M, tags.back()));
        }
        return tags;
    }
    // One handler at a time, and every signal handled, in order, by the
    // time the stop returned.
    void expectDrainedOneAtATime(const std::vector<Tag*>& sent) {
        EXPECT_EQ(most.load(), 1) << "two handlers ran at once";
        const std::vector<SignalPtr> got = snapshot();
        ASSERT_EQ(got.size(), sent.size()) << "the stop returned before the drain";
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i]->GetArgs(), sent[i]) << i;
    }
    std::atomic<std::thread::id> holder{std::this_thread::get_id()};
    std::atomic<int> inHandler{0};
    std::atomic<int> most{0};
    std::atomic<int> entries{0};
};

// Stopped right after it is made and given signals, a process's worker may
// take its first signal only while the stopper drains the queue: the drain
// stays the stopper's, and the stop returns once it is done.
TEST_F(ProcessTest, AStopRightAfterConstructionDrainsAlone) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        OverlapProcess p(PROCESS_D, TestManager::pmi());
        p.Start();
        const std::vector<Tag*> sent = p.pushSome(2);
        p.Stop();
        p.expectDrainedOneAtATime(sent);
    }
}

// The same with a worker that certainly starts late: none runs when the
// stop begins, and one starts while the stopper handles the first signal.
TEST_F(ProcessTest, AWorkerStartedDuringAStopLeavesTheDrainToTheStopper) {
    OverlapProcess p(PROCESS_D, TestManager::pmi());
    p.Done();  // no worker from here on
    p.Reset();
    p.Start();
    const std::vector<Tag*> sent = p.pushSome(2);
    std::thread starter([&] {
        waitUntil([&] { return p.entries.load() > 0; });
        p.Init();
    });
    p.Stop();
    p.expectDrainedOneAtATime(sent);
    starter.join();
    p.Start();
    const std::vector<Tag*> next = p.pushSome(1);
    ASSERT_TRUE(p.waitFor(3)) << "the late worker serves the next transaction";
    EXPECT_EQ(p.snapshot()[2]->GetArgs(), next[0]);
    p.Stop();
}

bool allSet(const std::vector<std::atomic<bool>>& flags) {
    for (const auto& f : flags)
        if (!f.load()) return false;
    return true;
}

// A gate process that counts its Resets and the callers waiting for a stop.
class StoppedTogetherProcess : public GateProcess {
public:
    using GateProcess::GateProcess;
    ~StoppedTogetherProcess() override {
        open();
        Process::Done();
    }
    void Reset() override {
        Process::Reset();
        ++resets;
    }
    int waiters() {
        std::lock_guard<std::mutex> lock(completionMutex);
        return completionWaiters;
    }
    bool waitWaiters(int n) {
        return waitUntil([this, n] { return waiters() >= n; });
    }
    int resets = 0;
};

// Two threads stop one process while its first signal is handled, by the
// worker or (none runs) by the first stopper, which drains the queue
// itself: both return once the queue is drained, whichever thread drained,
// and the process is reset once.
TEST_F(ProcessTest, TwoThreadsStoppingAtOnceBothReturnAfterTheDrainAndResetOnce) {
    for (const bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "the worker drains" : "a stopper drains");
        StoppedTogetherProcess p(PROCESS_D, TestManager::pmi());
        if (!worker) {
            p.Done();
            p.Reset();
        }
        p.Start();
        p.resets = 0;
        p.Push(sig());
        p.Push(sig());
        std::vector<std::atomic<bool>> returned(2);
        std::vector<std::size_t> seen(2);
        auto stopper = [&](int i) {
            p.Stop();
            seen[std::size_t(i)] = p.snapshot().size();
            returned[std::size_t(i)] = true;
        };
        std::vector<std::thread> threads;
        if (worker) {
            ASSERT_TRUE(p.waitEntered());
            threads.emplace_back(stopper, 0);
            threads.emplace_back(stopper, 1);
            ASSERT_TRUE(p.waitWaiters(2));
        } else {
            threads.emplace_back(stopper, 0);
            ASSERT_TRUE(p.waitEntered());
            threads.emplace_back(stopper, 1);
            ASSERT_TRUE(p.waitWaiters(1));
        }
        EXPECT_FALSE(returned[0].load() || returned[1].load()) << "a stop returned before the drain";
        p.open();
        const bool both = waitUntil([&] { return allSet(returned); });
        EXPECT_TRUE(both) << "a stopper still waits after the drain";
        if (!both) p.notifyProcessingCompleted();  // let it go, so the test ends
        for (auto& t : threads) t.join();
        EXPECT_EQ(seen, (std::vector<std::size_t>{2, 2}));
        EXPECT_EQ(p.resets, 1);
        EXPECT_TRUE(p.refusing());
    }
}

// Counts the Resets the stops run, unguarded as a derived process's own
// state is: two at once are a race.
class ResetCountingProcess : public OverlapProcess {
public:
    using OverlapProcess::OverlapProcess;
    ~ResetCountingProcess() override { Process::Done(); }
    void Reset() override {
        Process::Reset();
        ++resets;
    }
    int resets = 0;
};

// Two or three threads stop one busy process at once, with its worker
// running or starting only once the first signal is handled: every stopper
// returns, once the queue is drained, handled one signal at a time, and the
// process serves the next transaction. A stopper that comes once the others
// are done stops an idle process, and resets it again.
TEST_F(ProcessTest, SeveralThreadsStopOneProcessAtOnce) {
    struct Case {
        int stoppers;
        bool lateWorker;
    };
    for (const Case c : {Case{2, false}, Case{3, false}, Case{2, true}, Case{3, true}}) {
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(testing::Message() << c.stoppers << " stoppers, late worker " << c.lateWorker << ", round "
                                            << round);
            ResetCountingProcess p(PROCESS_D, TestManager::pmi());
            p.holder = std::thread::id();  // no stopper holds its handler
            if (c.lateWorker) {
                p.Done();
                p.Reset();
            }
            p.Start();
            p.resets = 0;
            const std::vector<Tag*> sent = p.pushSome(3);
            std::atomic<bool> go{false};
            std::vector<std::atomic<bool>> returned(std::size_t(c.stoppers));
            std::vector<std::size_t> seen(std::size_t(c.stoppers));
            std::vector<std::thread> threads;
            for (int i = 0; i < c.stoppers; ++i) {
                threads.emplace_back([&, i] {
                    while (!go.load()) std::this_thread::yield();
                    p.Stop();
                    seen[std::size_t(i)] = p.snapshot().size();
                    returned[std::size_t(i)] = true;
                });
            }
            std::thread starter;
            if (c.lateWorker) {
                starter = std::thread([&] {
                    waitUntil([&] { return p.entries.load() > 0; });
                    p.Init();
                });
            }
            go = true;
            const bool all = waitUntil([&] { return allSet(returned); });
            EXPECT_TRUE(all) << "a stopper still waits after the drain";
            if (!all) p.notifyProcessingCompleted();
            for (auto& t : threads) t.join();
            if (starter.joinable()) starter.join();
            p.expectDrainedOneAtATime(sent);
            for (std::size_t seenBy : seen) EXPECT_EQ(seenBy, sent.size()) << "a stop returned before the drain";
            EXPECT_GE(p.resets, 1);
            EXPECT_LE(p.resets, c.stoppers);
            p.Start();
            p.pushSome(1);
            ASSERT_TRUE(p.waitFor(sent.size() + 1)) << "the next transaction is served";
            p.Stop();
            if (HasFailure()) return;
        }
    }
}

// A stopper process that also counts the Resets run while a handler runs.
class HandlerWatchingProcess : public StoppedTogetherProcess {
public:
    using StoppedTogetherProcess::StoppedTogetherProcess;
    ~HandlerWatchingProcess() override {
        open();
        Process::Done();
    }
    void OnSignal(SignalPtr& signal) override {
        ++handling;
        StoppedTogetherProcess::OnSignal(signal);
        --handling;
    }
    void Reset() override {
        if (handling.load() > 0) ++resetsWhileHandling;
        StoppedTogetherProcess::Reset();
    }
    std::atomic<int> handling{0};
    std::atomic<int> resetsWhileHandling{0};
};

// A stop asked for on an idle process is drained at once; the process is
// started again and a later stop waits for a handler that blocks. The first
// stopper's FinishStop returns without waiting for the later stop, and
// runs no Reset: a Start came after its stop, and a handler runs.
TEST_F(ProcessTest, AStopperWaitsForItsOwnStopNotALaterOne) {
    HandlerWatchingProcess p(PROCESS_D, TestManager::pmi());
    ASSERT_TRUE(p.waitAsleep());
    std::atomic<bool> asked{false};
    std::atomic<bool> go{false};
    std::atomic<bool> returned{false};
    std::thread first([&] {
        p.RequestStop();
        asked = true;
        waitUntil([&] { return go.load(); });
        p.FinishStop();
        returned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return asked.load(); }));
    p.Start();
    p.resets = 0;
    p.Push(sig());
    ASSERT_TRUE(p.waitEntered());
    std::thread later([&] { p.Stop(); });
    ASSERT_TRUE(p.waitWaiters(1));
    go = true;
    const bool ownOnly = waitUntil([&] { return returned.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(ownOnly) << "the first stopper waits for the later stop's drain";
    EXPECT_EQ(p.resets, 0) << "a Reset for the first stop undid the Start";
    p.open();
    later.join();
    first.join();
    EXPECT_EQ(p.resetsWhileHandling.load(), 0);
    EXPECT_EQ(p.resets, 1);
    EXPECT_EQ(p.snapshot().size(), 1u);
}

// Its Reset holds on until a Start has returned or waits for it.
class SlowResetProcess : public RecordingProcess {
public:
    using RecordingProcess::RecordingProcess;
    ~SlowResetProcess() override { Process::Done(); }
    void Reset() override {
        if (slow.exchange(false)) {
            resetEntered = true;
            waitUntil([this] {
                if (started.load()) return true;
                std::lock_guard<std::mutex> lock(queueMutex);
                return startsWaiting > 0;
            });
        }
        Process::Reset();
    }
    std::atomic<bool> slow{false};
    std::atomic<bool> resetEntered{false};
    std::atomic<bool> started{false};
};

// A Start made while a stop's Reset runs waits for it, and is not undone
// by it: what is pushed after the Start returned is handled.
TEST_F(ProcessTest, AStartThatReturnedIsNeverUndone) {
    SlowResetProcess p(PROCESS_M, TestManager::pmi());
    p.Start();
    ASSERT_TRUE(p.waitAsleep());
    p.slow = true;
    std::thread stopper([&] { p.Stop(); });
    ASSERT_TRUE(waitUntil([&] { return p.resetEntered.load(); }));
    std::thread starter([&] {
        p.Start();
        p.started = true;
    });
    starter.join();
    stopper.join();
    EXPECT_FALSE(p.Refusing()) << "the stop's Reset undid the Start";
    p.Push(sig());
    EXPECT_TRUE(p.waitFor(1, std::chrono::seconds(5)));
    p.Stop();
}

// A stop asked for while no worker runs stays asked for when one starts:
// the new worker handles the queue and reports the drain.
TEST_F(ProcessTest, AWorkerStartedAfterAStopRequestReportsTheDrain) {
    RecordingProcess p(PROCESS_D, TestManager::pmi());
    p.Done();
    p.Reset();
    p.Start();
    p.Push(sig());
    p.RequestStop();
    p.Init();
    std::atomic<bool> returned{false};
    std::thread finisher([&] {
        p.FinishStop();
        returned = true;
    });
    const bool done = waitUntil([&] { return returned.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(done) << "the stop was forgotten by the new worker";
    if (!done) p.notifyProcessingCompleted();  // let it go, so the test ends
    finisher.join();
    EXPECT_EQ(p.snapshot().size(), 1u);
}

TEST_F(ProcessTest, StartDiscardsWhatIsQueued) {
    GateProcess p(PROCESS_K, TestManager::pmi());
    p.Start();
    p.Push(sig());
    ASSERT_TRUE(p.waitEntered());
    p.Push(sig());
    p.Push(sig());
    p.Start();  // discards the two queued signals
    p.open();
    p.Stop();
    EXPECT_EQ(p.snapshot().size(), 1u);
}

TEST_F(ProcessTest, DoneHandlesQueuedSignalsThenEnds) {
    // A started process whose worker holds the first of three queued signals.
    auto held = [this] {
        auto g = std::make_unique<GateProcess>(PROCESS_K, TestManager::pmi());
        g->Start();
        g->Push(sig());
        EXPECT_TRUE(g->waitEntered());
        g->Push(sig());
        g->Push(sig());
        return g;
    };
    auto p = held();
    p->open();
    p->Done();
    EXPECT_EQ(p->snapshot().size(), 3u);
    p.reset();

    // Done asked from another thread while the first signal is still held:
    // it returns only once the worker has handled all three.
    auto q = held();
    std::thread ender([&] { q->Done(); });
    ASSERT_TRUE(q->waitRefusing());
    q->open();
    ender.join();
    EXPECT_EQ(q->snapshot().size(), 3u);
    q.reset();
}

TEST_F(ProcessTest, SendGoesThroughTheManagerWithTheSourceNumber) {
    RecordingProcess m(PROCESS_M, TestManager::pmi());
    RecordingProcess k(PROCESS_K, TestManager::pmi());
    TestManager::slots[PROCESS_M] = &m;
    TestManager::slots[PROCESS_K] = &k;
    m.Start();
    k.Start();
    Tag* out = Tag::Create(tagname::OUT, true);
    k.Send(PROCESS_M, out);
    ASSERT_TRUE(m.waitFor(1));
    EXPECT_EQ(m.snapshot()[0]->GetSource(), PROCESS_K);
    EXPECT_EQ(m.snapshot()[0]->GetArgs(), out);
    EXPECT_TRUE(m.snapshot()[0]->TagOf(tagname::OUT));
    m.Stop();
    k.Stop();
}

class ThrowingProcess : public RecordingProcess {
public:
    using RecordingProcess::RecordingProcess;
    ~ThrowingProcess() override { Process::Done(); }
    void OnSignal(SignalPtr& signal) override {
        if (signal->GetArgs()->value.empty()) throw 10;  // as a short card value would
        RecordingProcess::OnSignal(signal);
    }
};

TEST_F(ProcessTest, AnExceptionInAHandlerDropsOnlyThatSignal) {
    ThrowingProcess p(PROCESS_K, TestManager::pmi());
    p.Start();
    p.Push(sig());
    p.Push(Signal::Create(PROCESS_P, Tag::Create(kCA, std::vector<std::uint8_t>{1}, true)));
    ASSERT_TRUE(p.waitFor(1));
    p.Stop();
    EXPECT_EQ(p.snapshot().size(), 1u);
}

TEST_F(ProcessTest, ConfigurationAndVendorTags) {
    RecordingProcess p(PROCESS_K, TestManager::pmi());
    EXPECT_EQ(p.GetCfg(), nullptr);
    EXPECT_EQ(p.getVendorTag(std::string("\xDF\x50", 2)), nullptr);
    Tag* root = Tag::Create(std::string("\xFF\x0D", 2), true);
    TestManager::root = root;
    EXPECT_EQ(p.GetCfg(), root);
    EXPECT_EQ(p.getVendorTag(std::string("\xDF\x50", 2)), nullptr) << "no BF50";
    Tag* vendor = root->Add(std::string("\xBF\x50", 2), true);
    EXPECT_EQ(p.getVendorTag(std::string("\xDF\x50", 2)), nullptr) << "no child";
    Tag* df50 = vendor->Add(std::string("\xDF\x50", 2), std::vector<std::uint8_t>{0x02});
    EXPECT_EQ(p.getVendorTag(std::string("\xDF\x50", 2)), df50);
}

// Pushers racing Start and Stop: every signal a push queued is handled once
// (a refused one is released by the push itself, an accepted one is still
// held by the queue or the process's record), and none after the last stop.
TEST_F(ProcessTest, PushersRacingStartStopCycles) {
    RecordingProcess p(PROCESS_K, TestManager::pmi());
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    std::vector<std::vector<Signal*>> accepted(3);
    for (auto& mine : accepted) {
        pushers.emplace_back([&] {
            while (!stop) {
                SignalPtr s = Signal::Create(PROCESS_OUTSIDE, nullptr);
                p.Push(s);
                if (s.use_count() > 1) mine.push_back(s.get());
                std::this_thread::yield();  // the worker keeps up: stops drain little
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = p.snapshot().size();
        p.Start();
        const bool through = p.waitFor(before + 1);  // open until a push got through
        p.Stop();
        if (!through) {
            ADD_FAILURE() << "no push got through";
            break;
        }
    }
    stop = true;
    for (auto& t : pushers) t.join();
    EXPECT_TRUE(p.Empty());
    std::vector<Signal*> pushed;
    for (const auto& mine : accepted) pushed.insert(pushed.end(), mine.begin(), mine.end());
    std::vector<Signal*> handled;
    for (const SignalPtr& s : p.snapshot()) handled.push_back(s.get());
    std::sort(pushed.begin(), pushed.end());
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled.size(), pushed.size()) << "handled against accepted";
    EXPECT_TRUE(handled == pushed) << "a signal lost or handled twice";
}

}  // namespace

namespace {

// Before its first Start a process takes nothing: a stop's drain finds no
// signal to handle either.
TEST_F(ProcessTest, ASignalBeforeTheFirstStartIsNotEvenDrained) {
    RecordingProcess p(PROCESS_M, TestManager::pmi());
    ASSERT_TRUE(p.waitAsleep());
    EXPECT_TRUE(p.Refusing());
    p.Push(sig());
    p.Stop();
    EXPECT_TRUE(p.snapshot().empty());
    p.Start();
    p.Push(sig());
    ASSERT_TRUE(p.waitFor(1));
    p.Stop();
    EXPECT_EQ(p.snapshot().size(), 1u);
}

// Vendor tags live in BF50 only: the same name at the top of the
// configuration is no vendor tag.
TEST_F(ProcessTest, AVendorTagIsLookedForInBF50Only) {
    RecordingProcess p(PROCESS_K, TestManager::pmi());
    Tag* root = Tag::Create(std::string("\xFF\x0D", 2), true);
    root->Add(std::string("\xDF\x50", 2), std::vector<std::uint8_t>{0x01});
    TestManager::root = root;
    EXPECT_EQ(p.getVendorTag(std::string("\xDF\x50", 2)), nullptr) << "no BF50";
    root->Add(std::string("\xBF\x50", 2), true);
    EXPECT_EQ(p.getVendorTag(std::string("\xDF\x50", 2)), nullptr) << "BF50 without the child";
}

}  // namespace
