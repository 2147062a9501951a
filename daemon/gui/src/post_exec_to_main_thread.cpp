#include "post_exec_to_main_thread.h"

#include <future>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QThread>

namespace post_exec_to_main_thread {

QEvent::Type postedCallType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType(-1));
    return type;
}

void handOver() {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
}

PostExecEvent::PostExecEvent(boost::function<void()> call) : QEvent(postedCallType()), call_(std::move(call)) {}

void exec(QObject* target, const boost::function<void()>& call, int priority) {
    if (target->thread() == QThread::currentThread()) {
        call();  // an empty call throws boost::bad_function_call
        return;
    }
    // The event holds the only share of the promise: destroyed unrun, it
    // breaks the promise and so releases the caller.
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> done = promise->get_future();
    auto* event = new PostExecEvent([call, promise = std::move(promise)] {
        try {
            call();
        } catch (...) {
            promise->set_exception(std::current_exception());
            return;
        }
        promise->set_value();
    });
    handOver();
    QCoreApplication::postEvent(target, event, priority);
    done.get();
}

}  // namespace post_exec_to_main_thread
