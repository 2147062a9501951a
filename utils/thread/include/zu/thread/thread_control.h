#pragma once

#include <atomic>

#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "zu_thread_export.h"

namespace zu {
namespace thread {

// The flags of one managed thread and the means to wait on them. Every flag
// change that a waiter depends on is made, and notified, under the owning
// SystemThread's state lock, so no wake-up is lost.
class ZU_THREAD_EXPORT ThreadControl : private boost::noncopyable {
public:
    ThreadControl(boost::recursive_mutex& stateLock, boost::condition_variable_any& stateCondition);
    virtual ~ThreadControl();

    bool isStopped() const;
    bool isRunning() const;
    bool isSuspended() const;
    bool isIdle() const;

    // Changes the suspend request and wakes a thread parked in standby().
    void setSuspended(bool suspended);
    // Changes the idle flag and wakes whoever waits for it.
    void setIdle(bool idle);
    // Asks the own thread to park at its next standby test.
    void goIdleYourself();
    // Called by the thread itself: reports idle and waits until resumed (or
    // until a stop is requested).
    void standby();

private:
    friend class SystemThread;
    // The owner's side, not names of the interface: the stop request also
    // ends a standby.
    ZU_THREAD_NO_EXPORT void setStopped(bool stopped);
    ZU_THREAD_NO_EXPORT void setRunning(bool running);

    boost::recursive_mutex& lock_;
    boost::condition_variable_any& stateCondition_;
    boost::condition_variable_any resume_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> suspended_{false};
    std::atomic<bool> idle_{false};
};

}  // namespace thread
}  // namespace zu
