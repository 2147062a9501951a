/*
 * Gives a worker a default body: loop calls process until the control reports a stop. Each pass
 * parks in standby while suspended, then sleeps 1 ms, so a suspended thread blocks instead of
 * spinning.
 */
#include "zu/thread/user_thread.h"

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "zu/thread/thread_control.h"

namespace zu {
namespace thread {

UserThread::~UserThread() = default;

void UserThread::loop(ThreadControl& control) {
    do {
        process(control);
    } while (!control.isStopped());
}

void UserThread::process(ThreadControl& control) {
    if (control.isSuspended() && !control.isStopped()) control.standby();
    sleep(1);
}

void UserThread::requestForIdle(ThreadControl& control) { control.goIdleYourself(); }

void UserThread::sleep(unsigned ms) { boost::this_thread::sleep_for(boost::chrono::milliseconds(ms)); }

}  // namespace thread
}  // namespace zu
