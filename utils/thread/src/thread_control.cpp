/*
 * Holds a worker thread's suspended, idle, stopped and running flags under a recursive mutex it
 * shares with its owner. The owner changes them through the setters, which wake waiters only on a
 * real change (stop and running notify on every call). The worker calls standby to park: it marks
 * itself idle, sleeps on resume_ until it is unsuspended or stopped, then clears idle. Changes to
 * idle and running are announced on the shared stateCondition_, so the owner can wait for them.
 */
#include "zu/thread/thread_control.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

namespace zu {
namespace thread {

using Guard = boost::lock_guard<boost::recursive_mutex>;

ThreadControl::ThreadControl(boost::recursive_mutex& stateLock, boost::condition_variable_any& stateCondition)
    : lock_(stateLock), stateCondition_(stateCondition) {}

ThreadControl::~ThreadControl() = default;

void ThreadControl::setSuspended(bool suspended) {
    Guard guard(lock_);
    if (suspended_ == suspended) return;
    suspended_ = suspended;
    resume_.notify_all();
}

void ThreadControl::setIdle(bool idle) {
    Guard guard(lock_);
    if (idle_ == idle) return;
    idle_ = idle;
    stateCondition_.notify_all();
}

void ThreadControl::setStopped(bool stopped) {
    Guard guard(lock_);
    stopped_ = stopped;
    // A stop ends a standby, so a thread that parked just as the stop came
    // is never joined while it waits to be resumed.
    if (stopped) resume_.notify_all();
}

void ThreadControl::setRunning(bool running) {
    Guard guard(lock_);
    running_ = running;
    stateCondition_.notify_all();
}

void ThreadControl::standby() {
    // The lock must be recursive: setIdle locks it again while standby holds it, and the wait
    // below releases it so a setter can get in.
    boost::unique_lock<boost::recursive_mutex> lock(lock_);
    setIdle(true);
    resume_.wait(lock, [this] { return !suspended_ || stopped_; });
    setIdle(false);
}

bool ThreadControl::isStopped() const { return stopped_; }
bool ThreadControl::isRunning() const { return running_; }
bool ThreadControl::isSuspended() const { return suspended_; }
bool ThreadControl::isIdle() const { return idle_; }
void ThreadControl::goIdleYourself() { setSuspended(true); }

}  // namespace thread
}  // namespace zu
