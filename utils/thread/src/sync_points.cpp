/*
 * Holds one process-wide observer, which reachSyncPoint calls, if one is installed, with each
 * point and user thread.
 */
#include "sync_points.h"

#include <atomic>

namespace zu {
namespace thread {

namespace {
std::atomic<const SyncObserver*> installed{nullptr};
}  // namespace

// Passing null turns observation off.
void setSyncObserver(const SyncObserver* observer) { installed.store(observer, std::memory_order_release); }

void reachSyncPoint(SyncPoint point, const UserThread* thread) {
    if (const SyncObserver* observer = installed.load(std::memory_order_acquire)) (*observer)(point, thread);
}

}  // namespace thread
}  // namespace zu
