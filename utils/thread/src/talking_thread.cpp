#include "zu/thread/talking_thread.h"

#include <algorithm>
#include <stdexcept>

#include <boost/thread/lock_guard.hpp>
#include <boost/chrono.hpp>
#include <boost/thread/lock_types.hpp>

#include "sync_points.h"
#include "zu/thread/thread.h"
#include "zu/thread/thread_control.h"

namespace zu {
namespace thread {

using Guard = boost::lock_guard<boost::recursive_mutex>;

TalkingThread::TalkingThread() = default;
TalkingThread::~TalkingThread() = default;

bool TalkingThread::awaitLoop(boost::unique_lock<boost::recursive_mutex>& lock) {
    const auto self = boost::this_thread::get_id();
    if (self == loopThread_) return false;
    // Between a start and the loop's first step, and between the loop's end
    // and the thread's, the loop does not take messages yet (or any more);
    // the registry tells which of the two it is within moments.
    while (!accepting_) {
        if (!isRunning(*this) || getId(*this) == self) return false;
        loopBegun_.wait_for(lock, boost::chrono::milliseconds(1));
    }
    return true;
}

bool TalkingThread::trySend(const boost::shared_ptr<ThreadMessage>& message) {
    boost::unique_lock<boost::recursive_mutex> lock(queueLock_);
    if (!awaitLoop(lock)) return false;
    queue_.push_back(message);
    // Holding the lock from the append to the wait, the talking thread
    // cannot free the message before its sender waits for it.
    message->wait(lock);
    const auto refused = std::find(refused_.begin(), refused_.end(), message.get());
    if (refused == refused_.end()) return true;
    refused_.erase(refused);
    return false;
}

void TalkingThread::send(const boost::shared_ptr<ThreadMessage>& message) {
    if (!trySend(message))
        throw std::logic_error("TalkingThread::send: the talking thread is not running or is the sender");
}

void TalkingThread::post(const boost::shared_ptr<ThreadMessage>& message) {
    Guard guard(queueLock_);
    queue_.push_back(message);
}

void TalkingThread::addRecipient(unsigned id, const boost::shared_ptr<MessageRecipient>& recipient) {
    recipients_[id] = recipient;
}

bool TalkingThread::empty() {
    Guard guard(queueLock_);
    return queue_.empty();
}

boost::shared_ptr<ThreadMessage> TalkingThread::getMessage() {
    Guard guard(queueLock_);
    if (queue_.empty()) return nullptr;
    auto message = queue_.front();
    queue_.pop_front();
    return message;
}

void TalkingThread::processMessages() {
    openOwnLoop();
    auto message = getMessage();
    if (!message) return;
    // Freed whatever the handling does, so no sender waits for ever.
    struct Free {
        TalkingThread& self;
        boost::shared_ptr<ThreadMessage>& message;
        ~Free() { self.release(message); }
    } freeOnExit{*this, message};
    touchMessage(*message);
}

void TalkingThread::release(boost::shared_ptr<ThreadMessage>& message) {
    Guard guard(queueLock_);
    ThreadMessage& m = *message;
    // A waiting sender holds a reference of its own: dropping ours first
    // lets the sender's thread destroy the message, and whatever the
    // handling left in it, rather than this one.
    boost::shared_ptr<ThreadMessage> posted;
    if (!m.awaited()) posted = message;
    message.reset();
    m.free(queueLock_);
}

void TalkingThread::openOwnLoop() {
    {
        Guard guard(queueLock_);
        if (accepting_) return;
    }
    // Only the registered thread's passes open it: the end of that thread
    // is what closes it again, so no sender is left waiting.
    const auto self = boost::this_thread::get_id();
    if (getId(*this) != self || !isRunning(*this)) return;
    Guard guard(queueLock_);
    accepting_ = true;
    ownLoop_ = true;
    loopThread_ = self;
    loopBegun_.notify_all();
}

void TalkingThread::closeOwnLoop() {
    Guard guard(queueLock_);
    if (!ownLoop_) return;
    ownLoop_ = false;
    accepting_ = false;
    loopThread_ = boost::thread::id();
    // A sent message the loop never came to is refused to its sender; a
    // posted one stays queued for the next run.
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (!(*it)->awaited()) {
            ++it;
            continue;
        }
        auto message = *it;
        it = queue_.erase(it);
        refused_.push_back(message.get());
        release(message);
    }
}

void TalkingThread::touchMessage(ThreadMessage& message) {
    const auto found = recipients_.find(message.getId());
    if (found != recipients_.end() && found->second) found->second->acceptMessage(message);
}

void TalkingThread::step(bool&) {}

void TalkingThread::process(ThreadControl& control) {
    UserThread::process(control);
    processMessages();
}

void TalkingThread::loop(ThreadControl& control) {
    {
        Guard guard(queueLock_);
        accepting_ = true;
        loopThread_ = boost::this_thread::get_id();
        loopBegun_.notify_all();
    }
    // However the loop ends, no sender is left waiting on a message that
    // will never be handled; a posted message stays queued for the next run.
    struct Close {
        TalkingThread& self;
        ~Close() {
            Guard guard(self.queueLock_);
            self.accepting_ = false;
            self.loopThread_ = boost::thread::id();
            auto& queue = self.queue_;
            for (auto it = queue.begin(); it != queue.end();) {
                if (!(*it)->awaited()) {
                    ++it;
                    continue;
                }
                auto message = *it;
                it = queue.erase(it);
                self.release(message);
            }
        }
    } closeOnExit{*this};
    bool finish = false;
    for (;;) {
        process(control);
        step(finish);
        if (!control.isStopped() && !finish) continue;
        bool ending = false;
        {
            // Checked and closed in one step: a message queued before this
            // is handled, a send after it is refused.
            Guard guard(queueLock_);
            ending = queue_.empty();
            if (ending) accepting_ = false;
        }
        if (ending) {
            reachSyncPoint(SyncPoint::LoopEnding, this);
            return;
        }
    }
}

}  // namespace thread
}  // namespace zu
