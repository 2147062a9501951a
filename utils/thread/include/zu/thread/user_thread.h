#pragma once

#include "zu_thread_export.h"

namespace zu {
namespace thread {

class ThreadControl;

// The user's thread body. The framework runs loop() on a thread of its own;
// the default loop calls process() until a stop is requested (at least once).
// The registry names a user thread by its address: it must stay alive and in
// place while registered. Exceptions must not leave loop() or process().
class ZU_THREAD_EXPORT UserThread {
public:
    virtual ~UserThread();
    virtual void loop(ThreadControl& control);
    // Default: park in standby when a suspend is requested (and no stop),
    // then sleep 1 ms. An override that wants to be suspendable does the
    // same standby test.
    virtual void process(ThreadControl& control);

    void requestForIdle(ThreadControl& control);
    static void sleep(unsigned ms);
};

}  // namespace thread
}  // namespace zu
