#include "boost_asio_client_with_dedicated_thread.h"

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
    ended_ = true;
    boost::function<void()> onEnded;
    {
        boost::lock_guard<boost::mutex> lock(onEndedMutex_);
        onEnded = onEnded_;
    }
    if (onEnded) onEnded();
}

}  // namespace tq
}  // namespace zu
