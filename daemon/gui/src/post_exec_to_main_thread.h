#pragma once
// The one way work reaches the thread that owns the Qt objects: the caller
// wraps it in a callable, posts it to the application object and blocks
// until the owner thread has run it. Results come back through whatever the
// callable writes into; they are visible to the caller once exec returns.

#include <QEvent>

#include <boost/function.hpp>

class QObject;

namespace post_exec_to_main_thread {

// The process-wide event type of posted calls, registered on first use by
// whichever side comes first.
QEvent::Type postedCallType();

// Taken and released by the poster just before posting and by the
// application object before it looks at an event. Qt's event queue synchronises
// through futexes the thread sanitizer cannot see; this uncontended lock
// shows it the hand-over.
void handOver();

class PostExecEvent : public QEvent {
public:
    explicit PostExecEvent(boost::function<void()> call);
    const boost::function<void()>& call() const { return call_; }

private:
    boost::function<void()> call_;
};

// Runs call on the thread of target and returns when it has run. On that
// thread itself the call runs at once, without an event. An exception the
// call throws is carried back and rethrown here; an event destroyed before
// it ran (the application going away) throws std::future_error. No time
// limit: the caller waits for the owner thread's event loop.
void exec(QObject* target, const boost::function<void()>& call, int priority = 0);

}  // namespace post_exec_to_main_thread
