#pragma once
// Starting and controlling user threads through the process-wide registry.

#include <cstddef>

#include <boost/thread/thread.hpp>

#include "zu/thread/user_thread.h"
#include "zu_thread_export.h"

namespace zu {
namespace thread {

ZU_THREAD_EXPORT bool start(UserThread& thread);
// Started like any other, then run only when the processor has nothing else to do.
ZU_THREAD_EXPORT bool slowpoke(UserThread& thread);
ZU_THREAD_EXPORT bool stop(UserThread& thread);
ZU_THREAD_EXPORT bool wait(const UserThread& thread);
ZU_THREAD_EXPORT bool suspend(const UserThread& thread);
ZU_THREAD_EXPORT bool resume(const UserThread& thread);
ZU_THREAD_EXPORT bool isRunning(const UserThread& thread);
ZU_THREAD_EXPORT bool isIdle(const UserThread& thread);
// Registered entries, running or not.
ZU_THREAD_EXPORT std::size_t count();
ZU_THREAD_EXPORT boost::thread::id getId(const UserThread& thread);

}  // namespace thread
}  // namespace zu
