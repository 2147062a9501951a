#pragma once

#include <list>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "zu_thread_export.h"

namespace zu {
namespace thread {

class SystemThread;
class UserThread;
class Registry;

// The process-wide registry: a SystemThread for every user thread started
// through it, at most 17. A start finds and starts its entry under the
// registry lock, so no stop or wait drops the entry in between; parking,
// waking and joining a thread happen outside it, so a managed thread may call
// the registry while another caller waits on it.
class ZU_THREAD_EXPORT SystemThreadManager : private boost::noncopyable {
public:
    static constexpr std::size_t kMaxEntries = 17;

    virtual ~SystemThreadManager();

    // No entry: false when 17 are registered, else a new one. Then starts it.
    bool start(UserThread& thread, bool slowpoke);
    // The entry's stop(); on success the entry leaves the registry.
    bool stop(UserThread& thread);
    // Joins, and the entry leaves the registry; false when unregistered.
    bool wait(const UserThread& thread);
    bool suspend(const UserThread& thread);
    bool resume(const UserThread& thread);
    bool isRunning(const UserThread& thread);
    bool isIdle(const UserThread& thread);
    boost::thread::id getId(const UserThread& thread);
    std::size_t getThreadCount();

private:
    // The one instance, made while the library is loaded and kept until the
    // process ends; the free functions of zu::thread reach it.
    friend class Registry;
    ZU_THREAD_NO_EXPORT SystemThreadManager();

    // Under the registry lock.
    boost::shared_ptr<SystemThread> find(const UserThread& thread);
    // Under the registry lock, or taking it; not names of the interface.
    ZU_THREAD_NO_EXPORT boost::shared_ptr<SystemThread> entryOf(const UserThread& thread);
    // Removes the entry unless it was started again meanwhile.
    ZU_THREAD_NO_EXPORT void drop(const boost::shared_ptr<SystemThread>& entry);

    boost::recursive_mutex lock_;
    std::list<boost::shared_ptr<SystemThread>> entries_;
};

}  // namespace thread
}  // namespace zu
