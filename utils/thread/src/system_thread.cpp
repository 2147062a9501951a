#include "zu/thread/system_thread.h"

#include <pthread.h>
#include <sched.h>

#include <boost/thread/lock_types.hpp>

#include "zu/thread/user_thread.h"

namespace zu {
namespace thread {

using StateLock = boost::unique_lock<boost::recursive_mutex>;

SystemThread::SystemThread(UserThread& thread) : control_(lock_, stateCondition_), thread_(thread) {}

SystemThread::~SystemThread() {
    if (os_.joinable()) os_.detach();
}

bool SystemThread::start(bool slowpoke) {
    boost::unique_lock<boost::mutex> joining(joinLock_);
    unsigned before = 0;
    {
        StateLock lock(lock_);
        if (control_.isRunning()) return false;
        // Marked running before the thread exists, so a second start cannot
        // launch a second thread; a stop left from an earlier run is
        // forgotten here, where a concurrent stop cannot be lost.
        control_.setStopped(false);
        control_.setRunning(true);
        before = startCount_;
    }
    {
        // Handed to the thread, which drops it when its task ends: held by
        // the thread function itself it would live as long as this object's
        // boost::thread, and keep the object alive for ever.
        StateLock lock(lock_);
        launchedSelf_ = weak_from_this().lock();
    }
    boost::thread launched;
    try {
        launched = boost::thread([this] { task(); });
    } catch (...) {
        StateLock lock(lock_);
        launchedSelf_.reset();
        control_.setRunning(false);
        throw;
    }
    if (os_.joinable()) os_.detach();  // a finished run that nobody joined
    os_ = std::move(launched);
    if (slowpoke) makeSlowpoke();
    joining.unlock();
    // The counter, not the running flag: a loop that ends at once has still begun.
    StateLock lock(lock_);
    started_.wait(lock, [&] { return startCount_ != before; });
    return true;
}

bool SystemThread::stop() {
    if (!control_.isRunning()) return true;
    if (control_.isIdle() && !resume()) return false;
    control_.setStopped(true);
    wait();
    return true;
}

void SystemThread::wait() {
    boost::unique_lock<boost::mutex> joining(joinLock_);
    if (os_.joinable()) os_.join();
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
    ++startCount_;
    started_.notify_all();
}

void SystemThread::task() {
    boost::shared_ptr<SystemThread> keepAlive;
    {
        StateLock lock(lock_);
        keepAlive.swap(launchedSelf_);
        id_ = boost::this_thread::get_id();
    }
    markRunning();
    thread_.loop(control_);
    control_.setRunning(false);
}

}  // namespace thread
}  // namespace zu
