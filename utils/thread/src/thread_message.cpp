/*
 * Lets a sender block until the recipient is done with a message. wait must be called with the
 * queue's lock held, and free takes that same lock, so a free can never fall between the check of
 * freed_ and the sleep.
 */
#include "zu/thread/thread_message.h"

#include <boost/thread/lock_guard.hpp>

namespace zu {
namespace thread {

ThreadMessage::ThreadMessage(unsigned id) : id_(id) {}
ThreadMessage::~ThreadMessage() = default;
unsigned ThreadMessage::getId() const { return id_; }

void ThreadMessage::wait(boost::unique_lock<boost::recursive_mutex>& queueLock) {
    freed_ = false;
    awaited_ = true;
    completion_.wait(queueLock, [this] { return freed_; });
    awaited_ = false;
}

void ThreadMessage::free(boost::recursive_mutex& queueLock) {
    boost::lock_guard<boost::recursive_mutex> guard(queueLock);
    freed_ = true;
    completion_.notify_all();
}

MessageRecipient::~MessageRecipient() = default;

}  // namespace thread
}  // namespace zu
