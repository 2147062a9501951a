#include "zu/thread/system_thread.h"
#include "zu/thread/system_thread_manager.h"
#include "zu/thread/thread.h"
#include "zu/thread/thread_control.h"

#include <boost/make_shared.hpp>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "eventually.h"
#include "observe.h"

namespace zt = zu::thread;
using zu::thread::testing::eventually;
using zu::thread::testing::expectReturns;
using zu::thread::testing::Observe;

namespace {

// Counts its passes; also asks the registry something on every pass, so a
// caller that waited on it while holding the registry lock would deadlock.
class Counter : public zt::UserThread {
public:
    void process(zt::ThreadControl& control) override {
        ownId = boost::this_thread::get_id();
        zt::count();
        int policy = 0;
        sched_param param{};
        if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) this->policy = policy;
        ++passes;
        UserThread::process(control);
    }
    std::atomic<int> passes{0};
    std::atomic<int> policy{-1};
    std::atomic<boost::thread::id> ownId{};
};

// A loop that ends by itself at once.
class OneShot : public zt::UserThread {
public:
    void loop(zt::ThreadControl&) override {
        ownId = boost::this_thread::get_id();
        ++runs;
    }
    std::atomic<int> runs{0};
    std::atomic<boost::thread::id> ownId{};
};

TEST(ThreadFramework, StartsOnceStopsAndForgetsTheThread) {
    Counter t;
    const std::size_t before = zt::count();
    EXPECT_EQ(zt::getId(t), boost::thread::id());
    ASSERT_TRUE(zt::start(t));
    EXPECT_TRUE(zt::isRunning(t));  // the loop has begun
    EXPECT_FALSE(zt::start(t));
    EXPECT_EQ(zt::count(), before + 1);
    ASSERT_TRUE(eventually([&] { return t.passes > 0; }));
    EXPECT_EQ(zt::getId(t), t.ownId.load());
    EXPECT_TRUE(zt::stop(t));
    EXPECT_FALSE(zt::isRunning(t));
    EXPECT_EQ(zt::count(), before);
    for (bool result : {zt::stop(t), zt::wait(t), zt::suspend(t), zt::resume(t), zt::isIdle(t)})
        EXPECT_FALSE(result);  // no longer registered
}

TEST(ThreadFramework, SuspendsResumesAndStopsAnIdleThread) {
    Counter t;
    EXPECT_FALSE(zt::suspend(t));
    ASSERT_TRUE(zt::start(t));
    ASSERT_TRUE(zt::suspend(t));
    EXPECT_TRUE(zt::isIdle(t));
    EXPECT_TRUE(zt::suspend(t));  // already idle
    const int parked = t.passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t.passes, parked);
    ASSERT_TRUE(zt::resume(t));
    EXPECT_FALSE(zt::isIdle(t));
    EXPECT_TRUE(eventually([&] { return t.passes > parked; }));
    ASSERT_TRUE(zt::suspend(t));
    const std::size_t registered = zt::count();
    EXPECT_TRUE(zt::stop(t));  // resumes it first
    EXPECT_EQ(zt::count(), registered - 1);
    EXPECT_FALSE(zt::resume(t));
}

TEST(ThreadFramework, HoldsAtMostSeventeenEntries) {
    const std::size_t before = zt::count();
    ASSERT_EQ(before, 0u) << "another test left threads registered";
    std::vector<std::unique_ptr<Counter>> threads(17);
    for (auto& t : threads) t = std::make_unique<Counter>();
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(zt::start(*threads[i])) << i;
    OneShot ended;  // the seventeenth entry, its loop over at once
    ASSERT_TRUE(zt::start(ended));
    EXPECT_TRUE(eventually([&] { return !zt::isRunning(ended); }));
    EXPECT_FALSE(zt::start(*threads[16]));
    EXPECT_EQ(zt::count(), 17u);
    EXPECT_FALSE(zt::stop(*threads[16]));  // never registered (and never left running)
    // A registered thread starts again on its own entry, the registry full or not.
    EXPECT_TRUE(zt::start(ended));
    EXPECT_TRUE(eventually([&] { return ended.runs == 2 && !zt::isRunning(ended); }));
    EXPECT_EQ(zt::count(), 17u);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(zt::stop(*threads[i]));
    EXPECT_TRUE(zt::wait(ended));
    EXPECT_EQ(zt::count(), 0u);
}

TEST(ThreadFramework, ALoopThatEndsByItselfStaysRegisteredUntilWaitedFor) {
    OneShot t;
    ASSERT_TRUE(zt::start(t));  // returns although the loop may be over already
    EXPECT_TRUE(eventually([&] { return !zt::isRunning(t); }));
    EXPECT_EQ(zt::count(), 1u);
    EXPECT_EQ(zt::getId(t), t.ownId.load()) << "the identifier outlives the run";
    EXPECT_FALSE(zt::suspend(t)) << "registered but not running";
    EXPECT_FALSE(zt::resume(t)) << "registered but not running";
    ASSERT_TRUE(zt::start(t));  // the same entry, a new run
    EXPECT_TRUE(eventually([&] { return t.runs == 2 && !zt::isRunning(t); }));
    EXPECT_TRUE(zt::wait(t));
    EXPECT_EQ(zt::count(), 0u);
    ASSERT_TRUE(zt::start(t));
    EXPECT_TRUE(eventually([&] { return !zt::isRunning(t); }));
    EXPECT_TRUE(zt::stop(t));  // ended already: removed without a join
    EXPECT_EQ(zt::count(), 0u);
}

// Stopping itself cannot join: the thread library's deadlock error reaches
// the thread, and the stop request it left ends the loop.
class SelfStopper : public zt::UserThread {
public:
    void process(zt::ThreadControl& control) override {
        try {
            zt::stop(*this);
        } catch (const boost::thread_resource_error&) {
            refused = true;
        }
        UserThread::process(control);
    }
    std::atomic<bool> refused{false};
};

TEST(ThreadFramework, AThreadThatStopsItselfEndsAfterThatPass) {
    SelfStopper t;
    ASSERT_TRUE(zt::start(t));
    EXPECT_TRUE(eventually([&] { return !zt::isRunning(t); }));
    EXPECT_TRUE(t.refused);
    EXPECT_TRUE(zt::wait(t));
}

class SelfParking : public zt::UserThread {
public:
    void process(zt::ThreadControl& control) override {
        if (++passes == 3) requestForIdle(control);
        UserThread::process(control);
    }
    std::atomic<int> passes{0};
};

TEST(ThreadFramework, AThreadParksItselfAndASlowpokeRunsUnderIdlePolicy) {
    SelfParking parking;
    ASSERT_TRUE(zt::start(parking));
    EXPECT_TRUE(eventually([&] { return zt::isIdle(parking); }));
    EXPECT_EQ(parking.passes, 3);
    EXPECT_TRUE(zt::stop(parking));

    Counter slow;
    ASSERT_TRUE(zt::slowpoke(slow));
    EXPECT_TRUE(eventually([&] { return slow.policy == SCHED_IDLE; }));
    EXPECT_TRUE(zt::stop(slow));
}

// Asks for idle on its third pass and holds on, before its standby test,
// until the test has resumed it.
class ResumedBeforeParking : public zt::UserThread {
public:
    void process(zt::ThreadControl& control) override {
        if (++passes == 3) {
            requestForIdle(control);
            asked = true;
            eventually([this] { return resumed.load(); });
        }
        UserThread::process(control);
    }
    std::atomic<int> passes{0};
    std::atomic<bool> asked{false};
    std::atomic<bool> resumed{false};
};

// Resuming a thread that is not idle changes nothing: a request for idle
// on its way stands, and the thread parks at its standby test.
TEST(ThreadFramework, ResumingAThreadThatIsNotIdleChangesNothing) {
    ResumedBeforeParking t;
    ASSERT_TRUE(zt::start(t));
    ASSERT_TRUE(eventually([&] { return t.asked.load(); }));
    EXPECT_TRUE(zt::resume(t));
    t.resumed = true;
    EXPECT_TRUE(eventually([&] { return zt::isIdle(t); })) << "the resume withdrew the request for idle";
    EXPECT_EQ(t.passes, 3);
    EXPECT_TRUE(zt::suspend(t));
    EXPECT_TRUE(zt::stop(t));
}

// Many short runs with every operation racing the thread's own steps; a lost
// wake-up or a deadlock shows as a hang, caught by the test's time-out.
TEST(ThreadFramework, SurvivesManyRacingStartsSuspendsAndStops) {
    Counter t;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(zt::start(t)) << i;
        if (i % 3 == 0) {
            EXPECT_TRUE(zt::suspend(t));
        } else if (i % 3 == 1) {
            zt::suspend(t);
            EXPECT_TRUE(zt::resume(t));
        }
        std::thread other([&] { zt::isIdle(t); });
        EXPECT_TRUE(zt::stop(t));
        other.join();
    }
    EXPECT_EQ(zt::count(), 0u);
}

// Runs until a stop is requested or it is told to end a run; counts the runs
// under way at once.
class Looper : public zt::UserThread {
public:
    void loop(zt::ThreadControl& control) override {
        const int now = ++active;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        while (!control.isStopped() && !endRun.exchange(false) && !ending) sleep(1);
        --active;
    }
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::atomic<bool> endRun{false};
    std::atomic<bool> ending{false};  // every run, for good
};

// A stop that comes while a start holds the entry waits for that start and
// stops the run it began: no run goes on outside the registry, and a user
// thread never runs twice at once.
TEST(ThreadFramework, AStopRacingAStartStopsTheRunItBegan) {
    Looper t;
    ASSERT_TRUE(zt::start(t));
    t.endRun = true;
    ASSERT_TRUE(eventually([&] { return !zt::isRunning(t); }));  // ended, still registered
    std::thread stopper;
    std::atomic<bool> raced{false}, stopWaits{false}, stopped{false};
    Observe observe([&](zt::SyncPoint point, const zt::UserThread* thread) {
        if (thread != &t) return;
        if (point == zt::SyncPoint::RegistryBusy) stopWaits = true;
        if (point != zt::SyncPoint::StartingEntry || raced.exchange(true)) return;
        stopper = std::thread([&] { stopped = zt::stop(t); });
        // Either the stop takes the registry now and ends, or it waits for
        // this start to end.
        EXPECT_TRUE(eventually([&] { return stopped || stopWaits; }));
    });
    EXPECT_TRUE(zt::start(t));
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(t.active, 0) << "a run goes on outside the registry";
    EXPECT_EQ(zt::count(), 0u);
    ASSERT_TRUE(zt::start(t));
    EXPECT_FALSE(zt::start(t));
    EXPECT_EQ(t.most, 1) << "two runs of one user thread at once";
    EXPECT_TRUE(zt::stop(t));
    t.ending = true;
    EXPECT_TRUE(eventually([&] { return t.active == 0; }));
}

// A stop joins the run it asked to end, even when that run ends and a new
// one starts before the join: the new run stays registered and stoppable.
TEST(ThreadFramework, AStopJoinsTheRunItStoppedWhenAStartFollowsAtOnce) {
    Looper t;
    ASSERT_TRUE(zt::start(t));
    std::atomic<bool> raced{false}, restarted{false}, stopped{false};
    Observe observe([&](zt::SyncPoint point, const zt::UserThread* thread) {
        if (thread != &t || point != zt::SyncPoint::Joining || raced.exchange(true)) return;
        EXPECT_TRUE(eventually([&] { return !zt::isRunning(t); }));
        std::thread([&] { restarted = zt::start(t); }).join();
    });
    expectReturns([&] { stopped = zt::stop(t); });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(zt::isRunning(t));
    EXPECT_EQ(zt::count(), 1u);
    EXPECT_EQ(t.most, 1) << "two runs of one user thread at once";
    EXPECT_TRUE(zt::stop(t));
    EXPECT_EQ(t.active, 0);
    EXPECT_EQ(zt::count(), 0u);
}

// Waits to be told, then asks the registry about itself once and ends.
class SelfCaller : public zt::UserThread {
public:
    void loop(zt::ThreadControl& control) override {
        while (!go) sleep(1);
        call(*this);
        stopRequested = control.isStopped();
    }
    std::function<void(SelfCaller&)> call;
    std::atomic<bool> go{false};
    bool stopRequested = false;
};

std::string answerOf(const std::function<bool()>& call) {
    try {
        return call() ? "true" : "false";
    } catch (const boost::thread_resource_error& e) {
        return e.code() == boost::system::errc::resource_deadlock_would_occur ? "deadlock error" : "other error";
    }
}

// A managed thread that calls the registry about itself while another caller
// joins it gets its answer at once, and the join ends with the thread.
TEST(ThreadFramework, AThreadAskingAboutItselfWhileJoinedIsAnsweredAtOnce) {
    struct Case {
        const char* what;
        std::function<bool(SelfCaller&)> call;
        const char* answer;
        bool leavesStopRequest;
    };
    const Case cases[] = {
        {"start", [](SelfCaller& t) { return zt::start(t); }, "false", false},
        {"slowpoke", [](SelfCaller& t) { return zt::slowpoke(t); }, "false", false},
        {"stop", [](SelfCaller& t) { return zt::stop(t); }, "deadlock error", true},
        {"wait", [](SelfCaller& t) { return zt::wait(t); }, "deadlock error", false},
    };
    struct Joiner {
        const char* what;
        std::function<bool(SelfCaller&)> join;
        bool requestsStop;
    };
    const Joiner joiners[] = {
        {"joined by wait", [](SelfCaller& t) { return zt::wait(t); }, false},
        {"joined by stop", [](SelfCaller& t) { return zt::stop(t); }, true},
    };
    for (const auto& joiner : joiners) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + joiner.what);
            SelfCaller t;
            std::string answer;
            t.call = [&](SelfCaller& self) { answer = answerOf([&] { return c.call(self); }); };
            ASSERT_TRUE(zt::start(t));
            Observe observe([&](zt::SyncPoint point, const zt::UserThread* thread) {
                if (thread == &t && point == zt::SyncPoint::Joining) t.go = true;
            });
            std::atomic<bool> joined{false};
            expectReturns([&] { joined = joiner.join(t); });
            EXPECT_TRUE(joined);
            EXPECT_EQ(answer, c.answer);
            if (!joiner.requestsStop) {
                EXPECT_EQ(t.stopRequested, c.leavesStopRequest);
            }
            EXPECT_EQ(zt::count(), 0u);
        }
    }
}

// Sleeps in a read of the pipe until the end of the program flushes the
// open streams into it, which comes after every static has been destroyed;
// then asks the registry about itself, and reads the rest, so the end of
// the program waits for it.
class LastAsker : public zt::UserThread {
public:
    explicit LastAsker(int fd) : fd_(fd) {}
    void loop(zt::ThreadControl&) override {
        char buffer[4096];
        bool asked = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) {
            if (asked) continue;
            asked = true;
            zt::isRunning(*this);
        }
    }

private:
    int fd_;
};

// A managed thread still running when the program ends may use the registry
// until the very end.
TEST(ThreadFrameworkDeathTest, TheRegistryOutlivesTheEndOfTheProgram) {
    EXPECT_EXIT(
        {
            int ends[2];
            if (::pipe(ends) != 0) std::abort();
            // Buffered until the end: more than the pipe holds, so the final
            // flush waits for the thread to read.
            static char buffer[256 * 1024];
            FILE* out = ::fdopen(ends[1], "w");
            std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
            static const std::string text(200 * 1024, 'x');
            std::fwrite(text.data(), 1, text.size(), out);
            zt::start(*new LastAsker(ends[0]));  // left running
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Its first run asks to stop itself, which leaves the request (the join of
// itself is refused); every run notes what it saw.
class StopsItselfOnce : public zt::UserThread {
public:
    void loop(zt::ThreadControl& control) override {
        ownId = boost::this_thread::get_id();
        sawStopRequest = control.isStopped();
        sawRunning = control.isRunning();
        if (++runs > 1) return;
        try {
            self->stop();
        } catch (const boost::thread_resource_error&) {
        }
    }
    zt::SystemThread* self = nullptr;
    std::atomic<int> runs{0};
    std::atomic<boost::thread::id> ownId{};
    std::atomic<bool> sawStopRequest{true};
    std::atomic<bool> sawRunning{false};
};

// The started thread's own steps do their work wherever they are called:
// markRunning sets the running flag, and task records the identifier and
// clears a stop request left from an earlier run before the loop sees it.
TEST(ThreadFramework, TheThreadsOwnStepsDoTheirWorkOnAnyThread) {
    {
        OneShot t;
        zt::SystemThread entry(t);
        entry.markRunning();
        EXPECT_TRUE(entry.isRunning());
    }
    StopsItselfOnce t;
    const auto entry = boost::make_shared<zt::SystemThread>(t);
    t.self = entry.get();
    ASSERT_TRUE(entry->start(false));
    entry->wait();
    ASSERT_FALSE(entry->isRunning());
    ASSERT_TRUE(entry->getControl().isStopped()) << "the first run left its stop request";
    entry->task();  // on this thread
    EXPECT_EQ(t.runs, 2);
    EXPECT_FALSE(t.sawStopRequest);
    EXPECT_TRUE(t.sawRunning);
    EXPECT_EQ(t.ownId.load(), boost::this_thread::get_id());
    EXPECT_EQ(entry->getId(), boost::this_thread::get_id());
    EXPECT_FALSE(entry->isRunning());
}

// A stop resumes an idle thread before it asks it to stop: the suspend
// request is gone, so the next run of the same thread does not park.
TEST(ThreadFramework, AStopResumesAnIdleThreadFirst) {
    Counter t;
    const auto entry = boost::make_shared<zt::SystemThread>(t);
    ASSERT_TRUE(entry->start(false));
    ASSERT_TRUE(entry->suspend());
    ASSERT_TRUE(entry->stop());
    EXPECT_FALSE(entry->getControl().isSuspended());
    EXPECT_FALSE(entry->isIdle());
    const int before = t.passes;
    ASSERT_TRUE(entry->start(false));
    EXPECT_TRUE(eventually([&] { return t.passes > before + 1; })) << "the next run parked";
    EXPECT_FALSE(entry->isIdle());
    EXPECT_TRUE(entry->stop());
    EXPECT_NE(entry->getId(), boost::thread::id()) << "the identifier outlives the run";
}

// Ends its loop when asked to suspend, before it parks.
class EndsWhenSuspended : public zt::UserThread {
public:
    void loop(zt::ThreadControl& control) override {
        while (!control.isSuspended()) sleep(1);
    }
};

// Parks itself in its first pass once a stop was requested, as a thread
// racing a stop to its standby would.
class ParksAfterTheStop : public zt::UserThread {
public:
    void process(zt::ThreadControl& control) override {
        if (parked.exchange(true)) return;
        eventually([&] { return control.isStopped(); });
        control.goIdleYourself();
        control.standby();
    }
    std::atomic<bool> parked{false};
};

// Neither waits for ever: a suspend whose thread ends before it parks
// answers false, and a standby ends on a stop request.
TEST(ThreadFramework, ASuspendOrAStandbyEndsWithTheRun) {
    EndsWhenSuspended ending;
    ASSERT_TRUE(zt::start(ending));
    bool suspended = true;
    expectReturns([&] { suspended = zt::suspend(ending); });
    EXPECT_FALSE(suspended);
    EXPECT_FALSE(zt::isIdle(ending));
    EXPECT_TRUE(zt::wait(ending));

    ParksAfterTheStop parking;
    ASSERT_TRUE(zt::start(parking));
    bool stopped = false;
    expectReturns([&] { stopped = zt::stop(parking); });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(parking.parked);
}

// A thread made by a start but late to mark itself running: a second start
// makes no second thread, a stop finds nothing running yet and leaves the
// run alone, and the start that returns leaves a run that a stop ends.
TEST(ThreadFramework, AThreadLateToBeginIsStartedOnceAndNotUndone) {
    Looper t;
    const auto entry = boost::make_shared<zt::SystemThread>(t);
    std::atomic<bool> raced{false}, secondStart{true}, stopped{false};
    Observe observe([&](zt::SyncPoint point, const zt::UserThread* thread) {
        if (thread != &t || point != zt::SyncPoint::ThreadBeginning || raced.exchange(true)) return;
        std::thread([&] {
            secondStart = entry->start(false);
            stopped = entry->stop();
        }).join();
    });
    bool started = false;
    expectReturns([&] { started = entry->start(false); });
    EXPECT_TRUE(started);
    EXPECT_FALSE(secondStart) << "a second thread for a start under way";
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(entry->isRunning()) << "a start that returned was undone";
    EXPECT_TRUE(eventually([&] { return t.active == 1; }));
    EXPECT_EQ(t.most, 1) << "two runs of one user thread at once";
    EXPECT_TRUE(entry->stop());
    EXPECT_EQ(t.active, 0);
}

// The registry is the one instance the library makes.
static_assert(!std::is_default_constructible<zt::SystemThreadManager>::value, "a second registry");

TEST(ThreadFramework, ASystemThreadDroppedWhileRunningStaysAliveForItsThread) {
    Counter t;
    auto entry = boost::make_shared<zt::SystemThread>(t);
    ASSERT_TRUE(entry->start(false));
    boost::weak_ptr<zt::SystemThread> watch = entry;
    entry.reset();  // the running thread keeps it
    const auto again = watch.lock();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isRunning());
    EXPECT_TRUE(again->stop());
}

}  // namespace
