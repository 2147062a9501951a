#include "zu/thread/breaker.h"
#include "zu/thread/gatekeeper.h"
#include "zu/thread/system_thread.h"
#include "zu/thread/talking_thread.h"
#include "zu/thread/thread.h"
#include "zu/thread/thread_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "eventually.h"
#include "observe.h"

namespace zt = zu::thread;
using zu::thread::testing::eventually;
using zu::thread::testing::expectReturns;
using zu::thread::testing::Observe;

namespace {

struct Numbered : zt::ThreadMessage {
    Numbered(unsigned id, int n) : ThreadMessage(id), number(n) {}
    int number;
};

// Records the numbers it receives, in order, under its own lock.
class Recorder : public zt::MessageRecipient {
public:
    explicit Recorder(std::function<void(Numbered&)> onAccept = nullptr) : onAccept_(std::move(onAccept)) {}
    void acceptMessage(zt::ThreadMessage& m) override {
        auto& n = dynamic_cast<Numbered&>(m);
        if (onAccept_) onAccept_(n);
        std::lock_guard<std::mutex> lock(mutex_);
        numbers_.push_back(n.number);
    }
    std::vector<int> numbers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_;
    }

private:
    std::function<void(Numbered&)> onAccept_;
    std::mutex mutex_;
    std::vector<int> numbers_;
};

boost::shared_ptr<Numbered> message(unsigned id, int n) { return boost::make_shared<Numbered>(id, n); }

TEST(TalkingThread, SendWaitsForTheHandlingAndPostDoesNot) {
    zt::TalkingThread t;
    std::atomic<bool> release{false}, firstHandled{false};
    auto recorder = boost::make_shared<Recorder>([&](Numbered& n) {
        if (n.number != 1) return;
        eventually([&] { return release.load(); });
        firstHandled = true;
    });
    t.addRecipient(7, recorder);
    ASSERT_TRUE(zt::start(t));
    t.post(message(7, 1));
    t.post(message(7, 2));
    EXPECT_FALSE(firstHandled) << "post waited for the handling";
    release = true;
    t.send(message(7, 3));  // returns after 1, 2 and 3 were handled
    EXPECT_EQ(recorder->numbers(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(zt::stop(t));
}

TEST(TalkingThread, DispatchesByIdAndFreesWhatNobodyTakes) {
    zt::TalkingThread t;
    auto first = boost::make_shared<Recorder>();
    auto second = boost::make_shared<Recorder>();
    t.addRecipient(1, first);
    t.addRecipient(1, second);  // replaces the first
    ASSERT_TRUE(zt::start(t));
    t.send(message(1, 10));
    t.send(message(99, 11));  // no recipient: freed unhandled, the sender returns
    EXPECT_TRUE(first->numbers().empty());
    EXPECT_EQ(second->numbers(), std::vector<int>{10});
    EXPECT_TRUE(zt::stop(t));
}

TEST(TalkingThread, HandlesEverythingQueuedBeforeItEnds) {
    zt::TalkingThread t;
    auto recorder = boost::make_shared<Recorder>();
    t.addRecipient(1, recorder);
    ASSERT_TRUE(zt::start(t));
    // Parked while suspended: a posted message waits for the resume.
    bool suspended = false;
    expectReturns([&] { suspended = zt::suspend(t); });
    ASSERT_TRUE(suspended);
    t.post(message(1, 1));
    EXPECT_TRUE(zt::isIdle(t));
    EXPECT_TRUE(recorder->numbers().empty());
    ASSERT_TRUE(zt::resume(t));
    EXPECT_TRUE(eventually([&] { return recorder->numbers().size() == 1; }));
    ASSERT_TRUE(zt::suspend(t));
    for (int n : {2, 3, 4}) t.post(message(1, n));
    EXPECT_TRUE(zt::stop(t));
    EXPECT_EQ(recorder->numbers(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(t.empty());
}

TEST(TalkingThread, RefusesASendThatCouldNeverReturn) {
    zt::TalkingThread t;
    EXPECT_THROW(t.send(message(1, 1)), std::logic_error);  // not running
    std::atomic<bool> refused{false};
    auto recorder = boost::make_shared<Recorder>([&](Numbered&) {
        try {
            t.send(message(2, 0));  // from the talking thread itself
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    t.addRecipient(1, recorder);
    ASSERT_TRUE(zt::start(t));
    expectReturns([&] { t.send(message(1, 1)); });
    EXPECT_TRUE(refused);
    EXPECT_TRUE(zt::stop(t));
    EXPECT_THROW(t.send(message(1, 2)), std::logic_error);  // ended
}

// A loop of its own that calls process() each pass, and takes no
// messages while held.
template <class Base>
class OwnLoop : public Base {
public:
    void loop(zt::ThreadControl& control) override {
        while (!control.isStopped()) {
            holding = held.load();
            if (holding)
                zt::UserThread::sleep(1);
            else
                this->process(control);
        }
    }
    // Held from the first pass that finds held set.
    void hold() {
        held = true;
        eventually([&] { return holding.load(); });
    }
    std::atomic<bool> held{false}, holding{false};
};

TEST(TalkingThread, ALoopOfItsOwnTakesASendUntilItEnds) {
    OwnLoop<zt::TalkingThread> t;
    std::atomic<bool> refusedItself{false};
    auto recorder = boost::make_shared<Recorder>([&](Numbered& n) {
        if (n.number != 1) return;
        try {
            t.send(message(2, 0));  // from the talking thread itself
        } catch (const std::logic_error&) {
            refusedItself = true;
        }
    });
    t.addRecipient(1, recorder);
    ASSERT_TRUE(zt::start(t));
    expectReturns([&] { t.send(message(1, 1)); });
    EXPECT_EQ(recorder->numbers(), std::vector<int>{1});
    EXPECT_TRUE(refusedItself);

    // Sent while the loop takes nothing, and still queued when it ends: the
    // sender learns it was never handled; a posted message waits for the next run.
    t.hold();
    std::atomic<bool> refused{false}, returned{false};
    std::thread sender([&] {
        try {
            t.send(message(1, 2));
        } catch (const std::logic_error&) {
            refused = true;
        }
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return !t.empty(); }));
    t.post(message(1, 3));
    EXPECT_TRUE(zt::stop(t));
    // A sender left waiting keeps its thread joinable: the test then ends the process.
    ASSERT_TRUE(eventually([&] { return returned.load(); })) << "the sender was left waiting";
    sender.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(recorder->numbers(), std::vector<int>{1});
    t.held = false;
    ASSERT_TRUE(zt::start(t));
    expectReturns([&] { t.send(message(1, 4)); });
    EXPECT_EQ(recorder->numbers(), (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(zt::stop(t));
}

// Lets an exception of the handling end its loop, and counts it.
class Catching : public zt::TalkingThread {
public:
    void loop(zt::ThreadControl& control) override {
        try {
            TalkingThread::loop(control);
        } catch (const std::runtime_error&) {
            ++escaped;
        }
    }
    std::atomic<int> escaped{0};
};

// A handling that throws ends the loop, but no sender is left waiting: the
// message handled is freed, and one still queued is freed unhandled.
TEST(TalkingThread, LeavesNoSenderWaitingWhenAHandlingThrows) {
    Catching t;
    std::atomic<bool> entered{false}, firstReturned{false}, secondReturned{false};
    auto recorder = boost::make_shared<Recorder>([&](Numbered& n) {
        if (n.number != 1) return;
        entered = true;
        eventually([&] { return !t.empty(); });  // the second is queued behind it
        throw std::runtime_error("handling failed");
    });
    t.addRecipient(1, recorder);
    ASSERT_TRUE(zt::start(t));
    std::thread first([&] {
        t.send(message(1, 1));
        firstReturned = true;
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    std::thread second([&] {
        t.send(message(1, 2));
        secondReturned = true;
    });
    // A sender left waiting keeps its thread joinable: the test then ends the process.
    ASSERT_TRUE(eventually([&] { return firstReturned && secondReturned; })) << "a sender was left waiting";
    first.join();
    second.join();
    EXPECT_TRUE(recorder->numbers().empty());
    // The senders are let go while the exception leaves the loop, before the
    // catch counts it: the count is read once the thread has ended.
    EXPECT_TRUE(zt::wait(t));
    EXPECT_EQ(t.escaped, 1);
}

// Ends its loop by itself after its fifth pass once the queue is empty.
class Finisher : public zt::TalkingThread {
public:
    void process(zt::ThreadControl& control) override {
        ++processed;
        TalkingThread::process(control);
    }
    void step(bool& finish) override {
        if (processed != passes + 1) stepBeforeItsPass = true;  // each step follows its pass
        if (++passes >= 5) finish = true;
    }
    std::atomic<int> passes{0}, processed{0};
    std::atomic<bool> stepBeforeItsPass{false};
};

TEST(TalkingThread, StepEndsTheLoopWithoutAStop) {
    Finisher t;
    auto recorder = boost::make_shared<Recorder>();
    t.addRecipient(1, recorder);
    for (int n : {1, 2, 3, 4, 5, 6, 7}) t.post(message(1, n));  // queued before the start
    ASSERT_TRUE(zt::start(t));
    if (!eventually([&] { return !zt::isRunning(t); })) {
        zt::stop(t);
        FAIL() << "the loop did not end";
    }
    EXPECT_EQ(recorder->numbers().size(), 7u);
    EXPECT_FALSE(t.stepBeforeItsPass);
    EXPECT_EQ(t.passes.load(), t.processed.load());
    EXPECT_TRUE(zt::wait(t));
}

// A message posted while the loop is ending, after its last look at the
// queue, waits for the next run.
TEST(TalkingThread, KeepsAMessagePostedAsTheLoopEndsForTheNextRun) {
    Finisher t;
    auto recorder = boost::make_shared<Recorder>();
    t.addRecipient(1, recorder);
    std::atomic<bool> posted{false};
    Observe observe([&](zt::SyncPoint point, const zt::UserThread* thread) {
        if (thread != &t || point != zt::SyncPoint::LoopEnding || posted.exchange(true)) return;
        std::thread([&] { t.post(message(1, 42)); }).join();
    });
    ASSERT_TRUE(zt::start(t));
    EXPECT_TRUE(zt::wait(t));
    EXPECT_TRUE(posted);
    EXPECT_TRUE(recorder->numbers().empty());
    EXPECT_FALSE(t.empty()) << "the message was dropped";
    ASSERT_TRUE(zt::start(t));
    EXPECT_TRUE(zt::wait(t));
    EXPECT_EQ(recorder->numbers(), std::vector<int>{42});
}

struct Call : zt::Invite {
    std::function<void()> body;
    boost::thread::id ranOn;
};

class Keeper : public zt::Gatekeeper {
public:
    void perform(zt::Invite& invite) override {
        auto& call = dynamic_cast<Call&>(invite);
        call.ranOn = boost::this_thread::get_id();
        if (call.body) call.body();
    }
    void orphanException(zt::Invite& invite) override {
        orphanedOn = boost::this_thread::get_id();
        try {
            invite.probeException();
        } catch (const std::exception& e) {
            orphanText = e.what();
        }
        ++orphans;
    }
    std::atomic<int> orphans{0};
    boost::thread::id orphanedOn;
    std::string orphanText;
};

boost::shared_ptr<Call> call(std::function<void()> body = nullptr) {
    auto c = boost::make_shared<Call>();
    c->body = std::move(body);
    return c;
}

TEST(Gatekeeper, RunsCallsOnItsThreadOrOnTheCallerWhenNotRunning) {
    Keeper k;
    auto direct = call();
    k.syncInvite(direct);
    EXPECT_EQ(direct->ranOn, boost::this_thread::get_id());  // never started

    ASSERT_TRUE(zt::start(k));
    const auto keeperThread = zt::getId(k);
    auto queued = call();
    k.syncInvite(queued);
    EXPECT_EQ(queued->ranOn, keeperThread);

    // From inside a call: carried out at once, no deadlock.
    auto inner = call();
    expectReturns([&] { k.syncInvite(call([&] { k.syncInvite(inner); })); });
    EXPECT_EQ(inner->ranOn, keeperThread);

    // An idle gatekeeper is resumed for the call.
    ASSERT_TRUE(zt::suspend(k));
    auto woken = call();
    expectReturns([&] { k.syncInvite(woken); });
    EXPECT_EQ(woken->ranOn, keeperThread);
    EXPECT_FALSE(zt::isIdle(k));
    EXPECT_THROW(k.syncInvite(nullptr), std::invalid_argument);
    EXPECT_TRUE(zt::stop(k));
}

TEST(Gatekeeper, CarriesAFailureBackOrToOrphanException) {
    Keeper k;
    ASSERT_TRUE(zt::start(k));
    try {
        k.syncInvite(call([] { throw std::runtime_error("card gone"); }));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "card gone");
    }
    EXPECT_EQ(k.orphans, 0);

    k.asyncInvite(call([] { throw std::runtime_error("late failure"); }));
    k.syncInvite(call());  // queued after it: the failure has been reported
    EXPECT_EQ(k.orphans, 1);
    EXPECT_EQ(k.orphanedOn, zt::getId(k));
    EXPECT_EQ(k.orphanText, "late failure");
    // A queued call that succeeds reports nothing; a reused invite forgets its old failure.
    auto reused = call([] { throw std::runtime_error("first use"); });
    EXPECT_THROW(k.syncInvite(reused), std::runtime_error);
    reused->body = nullptr;
    EXPECT_NO_THROW(k.syncInvite(reused));
    k.asyncInvite(call());
    k.syncInvite(call());  // queued after it: it has been carried out
    EXPECT_EQ(k.orphans, 1);
    EXPECT_TRUE(zt::stop(k));

    // Not running: the async call runs here and its failure comes back here.
    EXPECT_THROW(k.asyncInvite(call([] { throw std::runtime_error("now"); })), std::runtime_error);
}

// A gatekeeper with a loop of its own carries out calls on its thread; a
// call it never came to before it ended runs on the caller.
TEST(Gatekeeper, ALoopOfItsOwnCarriesOutCallsUntilItEnds) {
    OwnLoop<Keeper> k;
    ASSERT_TRUE(zt::start(k));
    const auto keeperThread = zt::getId(k);
    auto queued = call();
    expectReturns([&] { k.syncInvite(queued); });
    EXPECT_EQ(queued->ranOn, keeperThread);

    k.hold();
    auto late = call();
    boost::thread::id callerThread;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        callerThread = boost::this_thread::get_id();
        k.syncInvite(late);
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return !k.empty(); }));
    EXPECT_TRUE(zt::stop(k));
    ASSERT_TRUE(eventually([&] { return returned.load(); })) << "the caller was left waiting";
    caller.join();
    EXPECT_EQ(late->ranOn, callerThread);
}

// Holds its loop back until it is let go, as a worker that is slow to
// begin would.
class LateKeeper : public Keeper {
public:
    void loop(zt::ThreadControl& control) override {
        eventually([&] { return letGo.load(); });
        begun = true;
        Keeper::loop(control);
    }
    std::atomic<bool> letGo{false}, begun{false};
};

// From another thread an async invite is queued and returns at once, also
// while the loop has not begun yet or is ending; the call runs on the
// gatekeeper thread, of this run or the next, and its failure goes to
// orphanException there, never to the caller.
TEST(Gatekeeper, AnAsyncInviteFromAnotherThreadIsQueuedAndNeverWaits) {
    {
        SCOPED_TRACE("started, its loop not begun");
        LateKeeper k;
        ASSERT_TRUE(zt::start(k));
        auto queued = call([] { throw std::runtime_error("late failure"); });
        EXPECT_NO_THROW(k.asyncInvite(queued));
        EXPECT_FALSE(k.begun) << "it waited for the loop";
        k.letGo = true;
        k.syncInvite(call());  // queued after it: it has been carried out
        EXPECT_EQ(queued->ranOn, zt::getId(k));
        EXPECT_EQ(k.orphans, 1);
        EXPECT_EQ(k.orphanText, "late failure");
        EXPECT_TRUE(zt::stop(k));
    }
    {
        SCOPED_TRACE("its loop ending");
        Keeper k;
        auto queued = call([] { throw std::runtime_error("next run"); });
        std::atomic<bool> inviting{false}, returned{false}, threw{false}, returnedInTime{false};
        std::thread caller;
        Observe observe([&](zt::SyncPoint point, const zt::UserThread* thread) {
            if (thread != &k || point != zt::SyncPoint::LoopEnding || inviting.exchange(true)) return;
            caller = std::thread([&] {
                try {
                    k.asyncInvite(queued);
                } catch (...) {
                    threw = true;
                }
                returned = true;
            });
            // Not joined here: a caller that waited for the loop would wait
            // for this very thread.
            returnedInTime = eventually([&] { return returned.load(); });
        });
        ASSERT_TRUE(zt::start(k));
        EXPECT_TRUE(zt::stop(k));
        ASSERT_TRUE(inviting);
        caller.join();
        EXPECT_TRUE(returnedInTime) << "it waited for the loop";
        EXPECT_FALSE(threw) << "it ran on the caller";
        EXPECT_EQ(queued->ranOn, boost::thread::id()) << "carried out after the loop ended";
        EXPECT_FALSE(k.empty()) << "dropped";
        ASSERT_TRUE(zt::start(k));
        k.syncInvite(call());
        EXPECT_EQ(queued->ranOn, zt::getId(k));
        EXPECT_EQ(k.orphans, 1);
        EXPECT_EQ(k.orphanText, "next run");
        EXPECT_TRUE(zt::stop(k));
    }
}

// A plain user thread: the default loop and process.
class Plain : public zt::UserThread {};

TEST(Breaker, ProbesTheStopRequestOfAThread) {
    Plain t;
    const auto entry = boost::make_shared<zt::SystemThread>(t);
    const zt::ThreadBreaker breaker(entry->getControl());
    EXPECT_FALSE(static_cast<bool>(breaker));
    EXPECT_NO_THROW(breaker.probe());
    ASSERT_TRUE(entry->start(false));
    EXPECT_FALSE(static_cast<bool>(breaker));
    ASSERT_TRUE(entry->stop());  // the request stays after the run
    EXPECT_TRUE(static_cast<bool>(breaker));
    try {
        breaker.probe();
        FAIL() << "no error";
    } catch (const zt::BreakerException& e) {
        EXPECT_STREQ(e.what(), "performing was interrupted");
    }
}

}  // namespace
