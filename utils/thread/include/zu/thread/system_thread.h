#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "zu/thread/thread_control.h"
#include "zu_thread_export.h"

namespace zu {
namespace thread {

class UserThread;

// One operating-system thread for one user thread, with its flags. The
// registry makes these; while its thread runs, an object owned by a
// shared_ptr keeps itself alive, so dropping the last outside reference
// never frees it under the running thread. Destroying it neither stops nor
// joins: a thread still joinable is detached.
class ZU_THREAD_EXPORT SystemThread : private boost::noncopyable,
                                      public boost::enable_shared_from_this<SystemThread> {
public:
    explicit SystemThread(UserThread& thread);
    virtual ~SystemThread();

    // False when running; otherwise starts a thread (as a slowpoke: under
    // SCHED_IDLE) and returns once its loop has begun. A refused thread is
    // the thread library's resource error. It never waits for a join.
    bool start(bool slowpoke);
    // Resumes an idle thread, requests the stop and joins; true when not
    // running. Called on the thread itself it requests the stop and throws
    // the thread library's deadlock error, as a join of itself would.
    bool stop();
    // Joins the thread, if there is one to join; while another caller
    // joins it, waits for that join. On the thread itself: the deadlock error.
    void wait();
    // Both wait for the thread's answer; false when it is not running (or
    // ends before it answers).
    bool suspend();
    bool resume();
    bool isRunning() const;
    bool isIdle() const;
    // The thread's own identifier, recorded when it began; not-a-thread
    // before the first start.
    boost::thread::id getId() const;
    UserThread& getThread() const;
    ThreadControl& getControl();

    void makeSlowpoke();
    // The started thread's own steps: markRunning sets the running flag
    // and wakes the starter; task records the thread's identifier, clears
    // a stop request left from an earlier run, marks itself running and
    // runs the user thread's loop.
    void markRunning();
    void task();

private:
    using StateLock = boost::unique_lock<boost::recursive_mutex>;
    // Both under the state lock; not names of the interface.
    ZU_THREAD_NO_EXPORT bool onOwnThread() const;
    ZU_THREAD_NO_EXPORT void join(StateLock& lock);

    mutable boost::recursive_mutex lock_;
    boost::condition_variable_any stateCondition_;
    ThreadControl control_;
    UserThread& thread_;
    boost::thread os_;
    boost::thread::id id_;
    boost::condition_variable_any started_;
    unsigned startCount_ = 0;
    // A start has made its thread, which has not marked itself running yet.
    bool launching_ = false;
    // The OS thread of the run under way; not-a-thread between runs.
    boost::thread::id runningId_;
    // Joins under way, each on a thread taken out of os_ (so a start meanwhile
    // never waits for one), and the condition their ends notify.
    unsigned joins_ = 0;
    boost::condition_variable_any joined_;
    boost::shared_ptr<SystemThread> launchedSelf_;
};

}  // namespace thread
}  // namespace zu
