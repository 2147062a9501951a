#include "zu/thread/system_thread.h"

#include <pthread.h>
#include <sched.h>

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/throw_exception.hpp>

#include "sync_points.h"
#include "zu/thread/talking_thread.h"
#include "zu/thread/user_thread.h"

namespace zu {
namespace thread {

namespace {

// What a join of the calling thread itself throws.
[[noreturn]] void refuseJoinOfItself() {
    boost::throw_exception(boost::thread_resource_error(
        static_cast<int>(boost::system::errc::resource_deadlock_would_occur), "a thread cannot join itself"));
}

}  // namespace

SystemThread::SystemThread(UserThread& thread) : control_(lock_, stateCondition_), thread_(thread) {}

SystemThread::~SystemThread() {
    if (os_.joinable()) os_.detach();
}

bool SystemThread::start(bool slowpoke) {
    StateLock lock(lock_);
    // A thread made and not yet running counts as running here, so a second
    // start cannot make a second thread; to a stop it is not running yet.
    if (control_.isRunning() || launching_) return false;
    launching_ = true;
    const unsigned before = startCount_;
    // Handed to the thread, which drops it when its task ends: held by the
    // thread function itself it would live as long as this object's
    // boost::thread, and keep the object alive for ever.
    launchedSelf_ = weak_from_this().lock();
    boost::thread launched;
    try {
        launched = boost::thread([this] { task(); });
    } catch (...) {
        launchedSelf_.reset();
        launching_ = false;
        throw;
    }
    if (os_.joinable()) os_.detach();  // a finished run that nobody joined
    os_ = std::move(launched);
    if (slowpoke) makeSlowpoke();
    // The counter, not the running flag: a loop that ends at once has still begun.
    started_.wait(lock, [&] { return startCount_ != before; });
    return true;
}

bool SystemThread::stop() {
    StateLock lock(lock_);
    if (!control_.isRunning()) return true;
    if (onOwnThread()) {
        // The request stays: the loop ends after this pass if the thread
        // handles the error.
        control_.setStopped(true);
        refuseJoinOfItself();
    }
    if (control_.isIdle()) {
        lock.unlock();
        if (!resume()) return false;
        lock.lock();
    }
    // Requested and claimed in one step under the state lock: a start can
    // only follow once this run has ended, and then on a new OS thread.
    control_.setStopped(true);
    join(lock);
    return true;
}

void SystemThread::wait() {
    StateLock lock(lock_);
    if (onOwnThread()) refuseJoinOfItself();
    join(lock);
}

bool SystemThread::onOwnThread() const { return runningId_ == boost::this_thread::get_id(); }

void SystemThread::join(StateLock& lock) {
    if (!os_.joinable()) {
        // Another caller joins the thread: its join ends with the thread.
        joined_.wait(lock, [this] { return joins_ == 0; });
        return;
    }
    boost::thread joining = std::move(os_);
    ++joins_;
    struct Joined {
        SystemThread& self;
        StateLock& lock;
        ~Joined() {
            lock.lock();
            --self.joins_;
            self.joined_.notify_all();
        }
    };
    lock.unlock();
    Joined joined{*this, lock};
    reachSyncPoint(SyncPoint::Joining, &thread_);
    joining.join();
}

bool SystemThread::suspend() {
    StateLock lock(lock_);
    if (!control_.isRunning()) return false;
    if (control_.isIdle()) return true;
    control_.setSuspended(true);
    stateCondition_.wait(lock, [this] { return control_.isIdle() || !control_.isRunning(); });
    return control_.isIdle();
}

bool SystemThread::resume() {
    StateLock lock(lock_);
    if (!control_.isRunning()) return false;
    // A request for idle on its way stands: the thread parks at its next
    // standby test, and a suspend waiting for that is not left hanging.
    if (!control_.isIdle()) return true;
    control_.setSuspended(false);
    stateCondition_.wait(lock, [this] { return !control_.isIdle() || !control_.isRunning(); });
    return true;
}

boost::thread::id SystemThread::getId() const {
    StateLock lock(lock_);
    return id_;
}

void SystemThread::makeSlowpoke() {
    const pthread_t handle = os_.native_handle();
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(handle, &policy, &param) != 0) return;
    param.sched_priority = ::sched_get_priority_min(SCHED_IDLE);
    ::pthread_setschedparam(handle, SCHED_IDLE, &param);  // without the right, the inherited policy stays
}

void SystemThread::markRunning() {
    StateLock lock(lock_);
    launching_ = false;
    control_.setRunning(true);
    ++startCount_;
    started_.notify_all();
}

void SystemThread::task() {
    reachSyncPoint(SyncPoint::ThreadBeginning, &thread_);
    boost::shared_ptr<SystemThread> keepAlive;
    {
        // One hold of the lock: no stop can come between the clearing of an
        // old request and the running flag, since a stop finds the thread
        // not running until then and leaves it.
        StateLock lock(lock_);
        keepAlive.swap(launchedSelf_);
        id_ = boost::this_thread::get_id();
        runningId_ = id_;
        control_.setStopped(false);
        markRunning();
    }
    thread_.loop(control_);
    // Before the state lock: a sender asks for the thread's state while
    // holding the queue lock.
    if (auto* talking = dynamic_cast<TalkingThread*>(&thread_)) talking->closeOwnLoop();
    StateLock lock(lock_);
    runningId_ = boost::thread::id();
    control_.setRunning(false);
}

bool SystemThread::isRunning() const { return control_.isRunning(); }
bool SystemThread::isIdle() const { return control_.isIdle(); }
UserThread& SystemThread::getThread() const { return thread_; }
ThreadControl& SystemThread::getControl() { return control_; }

}  // namespace thread
}  // namespace zu
