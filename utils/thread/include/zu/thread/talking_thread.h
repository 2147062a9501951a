#pragma once

#include <deque>
#include <map>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "zu/thread/thread_message.h"
#include "zu/thread/user_thread.h"
#include "zu_thread_export.h"

namespace zu {
namespace thread {

// A user thread with a first-in first-out message queue. It handles at most
// one message per process() pass and dispatches it by id to the recipient
// registered for it; a message with no recipient is freed unhandled. After a
// stop request it empties its queue before it ends. A derived class with a
// loop of its own takes sent messages from its first processMessages() on;
// a sent message still queued when that loop ends is refused to its sender.
class ZU_THREAD_EXPORT TalkingThread : public UserThread {
public:
    TalkingThread();
    ~TalkingThread() override;

    // Queues the message and returns once the talking thread has handled and
    // freed it. Throws std::logic_error when that could never happen: the
    // thread is not running (started through the registry), the caller is
    // the talking thread itself, or a loop of its own ended before it came
    // to the message.
    void send(const boost::shared_ptr<ThreadMessage>& message);
    // Queues the message and returns; it is handled at a later pass, of this
    // run or, when the loop is ending, of the next.
    void post(const boost::shared_ptr<ThreadMessage>& message);
    // Before the thread starts: the recipient of an id, replacing an earlier one.
    void addRecipient(unsigned id, const boost::shared_ptr<MessageRecipient>& recipient);
    bool empty();
    boost::shared_ptr<ThreadMessage> getMessage();
    // Handles at most one message; it is freed even when its handling throws.
    void processMessages();

    void loop(ThreadControl& control) override;
    void process(ThreadControl& control) override;
    // Called after every pass; setting finish ends the loop once the queue is empty.
    virtual void step(bool& finish);
    virtual void touchMessage(ThreadMessage& message);

protected:
    boost::recursive_mutex queueLock_;

private:
    friend class Gatekeeper;
    friend class SystemThread;

    // send() that queues only while the loop runs and will take the
    // message; false otherwise, with nothing queued.
    ZU_THREAD_NO_EXPORT bool trySend(const boost::shared_ptr<ThreadMessage>& message);
    // True once the loop takes messages; false when it never will.
    ZU_THREAD_NO_EXPORT bool awaitLoop(boost::unique_lock<boost::recursive_mutex>& lock);
    // Frees a handled message, dropping the given reference.
    ZU_THREAD_NO_EXPORT void release(boost::shared_ptr<ThreadMessage>& message);
    // A loop of its own: its registered thread's first pass opens the queue
    // to senders, and the end of that thread closes it again.
    ZU_THREAD_NO_EXPORT void openOwnLoop();
    ZU_THREAD_NO_EXPORT void closeOwnLoop();

    std::map<unsigned, boost::shared_ptr<MessageRecipient>> recipients_;
    std::deque<boost::shared_ptr<ThreadMessage>> queue_;
    // Under queueLock_: the loop runs and will still take messages.
    bool accepting_ = false;
    boost::thread::id loopThread_;
    boost::condition_variable_any loopBegun_;
    // Under queueLock_: a loop of its own opened the queue.
    bool ownLoop_ = false;
    // Under queueLock_: sent messages taken back unhandled, until their
    // senders have seen it.
    std::vector<const ThreadMessage*> refused_;
};

}  // namespace thread
}  // namespace zu
