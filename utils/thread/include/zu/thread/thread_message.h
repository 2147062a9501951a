#pragma once

#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "zu_thread_export.h"

namespace zu {
namespace thread {

// One message for a talking thread; the id, chosen by the application,
// selects the recipient. Held by boost::shared_ptr.
class ZU_THREAD_EXPORT ThreadMessage : private boost::noncopyable {
public:
    explicit ThreadMessage(unsigned id);
    virtual ~ThreadMessage();
    unsigned getId() const;

    // The two halves of the completion handshake, both under the receiving
    // thread's queue lock: the sender waits until the talking thread frees.
    void wait(boost::unique_lock<boost::recursive_mutex>& queueLock);
    void free(boost::recursive_mutex& queueLock);
    // Under the queue lock: a sender waits for it (and holds a reference).
    bool awaited() const { return awaited_; }

private:
    boost::condition_variable_any completion_;
    unsigned id_;
    bool freed_ = false;
    bool awaited_ = false;
};

// Handles the messages of one id.
class ZU_THREAD_EXPORT MessageRecipient {
public:
    virtual ~MessageRecipient();
    virtual void acceptMessage(ThreadMessage& message) = 0;
};

}  // namespace thread
}  // namespace zu
