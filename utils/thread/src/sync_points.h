#pragma once

#include "zu/thread/sync_point.h"

namespace zu {
namespace thread {

// Runs the installed observer, if any, on the calling thread.
void reachSyncPoint(SyncPoint point, const UserThread* thread);

}  // namespace thread
}  // namespace zu
