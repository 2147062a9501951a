#pragma once
// Points at which the framework lets an observer run on the thread that
// reached them, so a test can order two threads for certain. Without an
// observer nothing happens there.

#include <functional>

#include "zu_thread_export.h"

namespace zu {
namespace thread {

class UserThread;

enum class SyncPoint {
    // A registry operation on the thread finds the registry taken and is
    // about to wait for it.
    RegistryBusy,
    // A registry start holds the thread's entry and is about to start it.
    StartingEntry,
    // A started thread has begun and is about to mark itself running.
    ThreadBeginning,
    // A stop (after its stop request) or a wait is about to join the thread.
    Joining,
    // A talking thread's loop has decided to end and is about to close its
    // queue.
    LoopEnding,
};

using SyncObserver = std::function<void(SyncPoint point, const UserThread* thread)>;

// Installs the observer (null: none). It must stay alive, and installed,
// while any thread may reach a point.
ZU_THREAD_EXPORT void setSyncObserver(const SyncObserver* observer);

}  // namespace thread
}  // namespace zu
