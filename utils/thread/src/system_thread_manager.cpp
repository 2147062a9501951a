#include "zu/thread/system_thread_manager.h"

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>

#include "sync_points.h"
#include "zu/thread/system_thread.h"
#include "zu/thread/thread.h"

namespace zu {
namespace thread {

namespace {

// Takes the registry lock; an operation on a user thread that finds it taken
// says so before it waits.
class Hold : private boost::noncopyable {
public:
    Hold(boost::recursive_mutex& lock, const UserThread* thread) : lock_(lock) {
        if (lock_.try_lock()) return;
        reachSyncPoint(SyncPoint::RegistryBusy, thread);
        lock_.lock();
    }
    ~Hold() { lock_.unlock(); }

private:
    boost::recursive_mutex& lock_;
};

}  // namespace

class Registry {
public:
    // Never destroyed: a managed thread may still be running, and asking the
    // registry, while the program's statics are destroyed at its end.
    static SystemThreadManager& instance() {
        static SystemThreadManager* const manager = new SystemThreadManager;
        return *manager;
    }
};

namespace {
// Built while the library is loaded, before any caller can race to make it.
SystemThreadManager& loaded = Registry::instance();
}  // namespace

SystemThreadManager::SystemThreadManager() = default;

// Entries still here are released; a thread still running keeps its own
// SystemThread alive until it ends. The process-wide instance is never
// destroyed.
SystemThreadManager::~SystemThreadManager() = default;

boost::shared_ptr<SystemThread> SystemThreadManager::find(const UserThread& thread) {
    for (const auto& entry : entries_)
        if (&entry->getThread() == &thread) return entry;
    return nullptr;
}

boost::shared_ptr<SystemThread> SystemThreadManager::entryOf(const UserThread& thread) {
    Hold hold(lock_, &thread);
    return find(thread);
}

void SystemThreadManager::drop(const boost::shared_ptr<SystemThread>& entry) {
    Hold hold(lock_, &entry->getThread());
    if (entry->isRunning()) return;
    entries_.remove(entry);
}

bool SystemThreadManager::start(UserThread& thread, bool slowpoke) {
    Hold hold(lock_, &thread);
    auto entry = find(thread);
    if (!entry) {
        if (entries_.size() >= kMaxEntries) return false;
        entry = boost::make_shared<SystemThread>(thread);
        entries_.push_back(entry);
    }
    reachSyncPoint(SyncPoint::StartingEntry, &thread);
    // Still under the registry lock: the start waits only for the new
    // thread to begin, never on a thread that a stop or wait joins.
    return entry->start(slowpoke);
}

bool SystemThreadManager::stop(UserThread& thread) {
    const auto entry = entryOf(thread);
    if (!entry) return false;
    if (!entry->stop()) return false;
    drop(entry);
    return true;
}

bool SystemThreadManager::wait(const UserThread& thread) {
    const auto entry = entryOf(thread);
    if (!entry) return false;
    entry->wait();
    drop(entry);
    return true;
}

bool SystemThreadManager::suspend(const UserThread& thread) {
    const auto entry = entryOf(thread);
    return entry && entry->suspend();
}

bool SystemThreadManager::resume(const UserThread& thread) {
    const auto entry = entryOf(thread);
    return entry && entry->resume();
}

bool SystemThreadManager::isRunning(const UserThread& thread) {
    const auto entry = entryOf(thread);
    return entry && entry->isRunning();
}

bool SystemThreadManager::isIdle(const UserThread& thread) {
    const auto entry = entryOf(thread);
    return entry && entry->isIdle();
}

boost::thread::id SystemThreadManager::getId(const UserThread& thread) {
    const auto entry = entryOf(thread);
    return entry ? entry->getId() : boost::thread::id();
}

std::size_t SystemThreadManager::getThreadCount() {
    Hold hold(lock_, nullptr);
    return entries_.size();
}

bool start(UserThread& thread) { return Registry::instance().start(thread, false); }
bool slowpoke(UserThread& thread) { return Registry::instance().start(thread, true); }
bool stop(UserThread& thread) { return Registry::instance().stop(thread); }
bool wait(const UserThread& thread) { return Registry::instance().wait(thread); }
bool suspend(const UserThread& thread) { return Registry::instance().suspend(thread); }
bool resume(const UserThread& thread) { return Registry::instance().resume(thread); }
bool isRunning(const UserThread& thread) { return Registry::instance().isRunning(thread); }
bool isIdle(const UserThread& thread) { return Registry::instance().isIdle(thread); }
std::size_t count() { return Registry::instance().getThreadCount(); }
boost::thread::id getId(const UserThread& thread) { return Registry::instance().getId(thread); }

}  // namespace thread
}  // namespace zu
