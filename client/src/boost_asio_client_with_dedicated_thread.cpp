#include "boost_asio_client_with_dedicated_thread.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <string>

namespace zu {
namespace tq {

BoostAsioClientWithDedicatedThread::BoostAsioClientWithDedicatedThread(zu::FileJournalPtr journal)
    : journal_(journal), work_(boost::asio::make_work_guard(io_)), thread_([this] { workingThreadFun(); }) {}

BoostAsioClientWithDedicatedThread::~BoostAsioClientWithDedicatedThread() {
    work_.reset();
    thread_.join();
}

void BoostAsioClientWithDedicatedThread::setOnEnded(boost::function<void()> f) {
    boost::lock_guard<boost::mutex> lock(onEndedMutex_);
    onEnded_ = std::move(f);
}

bool BoostAsioClientWithDedicatedThread::runAndWait(const boost::function<void()>& f) {
    bool ran = false;
    boost::asio::post(io_, [this, &f, &ran] {
        f();
        {
            boost::lock_guard<boost::mutex> lock(waitMutex_);
            ran = true;
        }
        waitCondition_.notify_all();
    });
    boost::unique_lock<boost::mutex> lock(waitMutex_);
    // Once the thread has ended, it runs no handler any more: the one posted
    // here is only destroyed with the context.
    waitCondition_.wait(lock, [this, &ran] { return ran || ended_; });
    return ran;
}

void BoostAsioClientWithDedicatedThread::workingThreadFun() {
    try {
        boost::system::error_code error;
        io_.run(error);
        if (error) throw boost::system::system_error(error);
        return;
    } catch (const std::exception& e) {
        journal_.writeLine(std::string("std::exception \"") + e.what() + "\"");
    } catch (...) {
        journal_.writeLine("unknown exception");
    }
    // Exchanges waiting now, and every later one, fail at once instead of
    // waiting for a thread that no longer runs.
    {
        boost::lock_guard<boost::mutex> lock(waitMutex_);
        ended_ = true;
    }
    waitCondition_.notify_all();
    boost::function<void()> onEnded;
    {
        boost::lock_guard<boost::mutex> lock(onEndedMutex_);
        onEnded = onEnded_;
    }
    if (onEnded) onEnded();
}

}  // namespace tq
}  // namespace zu
