#pragma once
// The client's own io_context and the I/O thread that runs it.

#include <zu/journal/file_journal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>

namespace zu {
namespace tq {

class BoostAsioClientWithDedicatedThread {
public:
    explicit BoostAsioClientWithDedicatedThread(zu::FileJournalPtr journal);
    // Releases the work guard and joins the thread once the remaining
    // completions have run. Must not run on the I/O thread itself.
    ~BoostAsioClientWithDedicatedThread();
    BoostAsioClientWithDedicatedThread(const BoostAsioClientWithDedicatedThread&) = delete;
    BoostAsioClientWithDedicatedThread& operator=(const BoostAsioClientWithDedicatedThread&) = delete;

    boost::asio::io_context& io() { return io_; }
    // True once an exception has ended the I/O thread.
    bool ended() const { return ended_; }
    // Runs on the dying I/O thread after an exception ended it.
    void setOnEnded(boost::function<void()> f);
    // Runs f on the I/O thread and waits until it has run; false, at once or
    // as soon as it happens, when the thread has ended instead. Not on the
    // I/O thread itself.
    bool runAndWait(const boost::function<void()>& f);

private:
    void workingThreadFun();

    zu::FileJournalPtr journal_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::atomic<bool> ended_{false};
    boost::mutex onEndedMutex_;
    boost::function<void()> onEnded_;
    boost::mutex waitMutex_;
    boost::condition_variable waitCondition_;
    boost::thread thread_;  // last, so it starts with everything above ready
};

}  // namespace tq
}  // namespace zu
