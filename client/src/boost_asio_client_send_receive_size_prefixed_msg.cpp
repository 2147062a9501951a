#include "boost_asio_client_send_receive_size_prefixed_msg.h"

#include <boost/asio/post.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <future>

namespace zu {
namespace tq {

using boost::system::error_code;

namespace {
const error_code kAborted(boost::asio::error::operation_aborted, boost::system::system_category());
const error_code kTimedOut(boost::asio::error::timed_out, boost::system::system_category());
}  // namespace

// The state of one exchange, shared by its completions; it owns the bytes
// being written, so a caller that gave up leaves nothing dangling.
struct BoostAsioClientSendReceiveSizePrefixedMsg::Exchange {
    Exchange(const std::vector<std::uint8_t>& m, ExchangeCompletion c) : message(m), completion(std::move(c)) {}

    // The first result wins; later ones (a late answer, an abort) are dropped.
    void finish(const error_code& error, const std::vector<std::uint8_t>& bytes) {
        if (done.exchange(true)) return;
        completion(error, error ? std::vector<std::uint8_t>() : bytes);
    }

    const std::vector<std::uint8_t> message;
    const ExchangeCompletion completion;
    std::atomic<bool> done{false};
    std::atomic<bool> abandoned{false};
};

BoostAsioClientSendReceiveSizePrefixedMsg::BoostAsioClientSendReceiveSizePrefixedMsg(
    const BoostAsioClientCtorCtx& ctx, boost::optional<std::uint32_t> max)
    : thread_(ctx.journal),
      reader_(thread_.io(), ctx.journal, max,
              [this](bool oversize) {
                  if (oversize)
                      connection_.restart();
                  else
                      connection_.reconnect();
              }),
      connection_(thread_.io(), ctx.journal, ctx.allowSendPendingData) {
    thread_.setOnEnded([this] {
        std::shared_ptr<Exchange> current;
        {
            std::lock_guard<std::mutex> lock(currentMutex_);
            current = current_;
        }
        if (current) current->finish(kAborted, {});
    });
}

BoostAsioClientSendReceiveSizePrefixedMsg::~BoostAsioClientSendReceiveSizePrefixedMsg() {
    // The read layer goes quiet before the socket it reads from is closed.
    reader_.shutdown();
    thread_.setOnEnded({});
}

void BoostAsioClientSendReceiveSizePrefixedMsg::start(const std::string& host, int port) {
    connection_.start(host, port);
}

void BoostAsioClientSendReceiveSizePrefixedMsg::stop() { connection_.stop(); }

void BoostAsioClientSendReceiveSizePrefixedMsg::sendAndReceiveMsgAsyncronously(const std::vector<std::uint8_t>& message,
                                                                               ExchangeCompletion completion) {
    auto exchange = std::make_shared<Exchange>(message, std::move(completion));
    {
        std::lock_guard<std::mutex> lock(currentMutex_);
        current_ = exchange;
    }
    if (thread_.ended()) {
        exchange->finish(kAborted, {});
        return;
    }
    const auto buffer = exchange->message.empty() ? boost::asio::const_buffer()
                                                  : boost::asio::buffer(exchange->message);
    connection_.sendMessageAsync(buffer, [this, exchange, mutex = reader_.messageMutex(),
                                          token = boost::weak_ptr<bool>(reader_.token())](const error_code& error) {
        if (error) {
            exchange->finish(error, {});
            return;
        }
        boost::lock_guard<boost::mutex> lock(*mutex);
        // The token outlives nothing it guards: while it exists, so does this object.
        if (!token.lock() || exchange->abandoned) {
            exchange->finish(kAborted, {});
            return;
        }
        reader_.attemptRecvMsgData(connection_.socket(),
                                   [exchange](const error_code& e, const std::vector<std::uint8_t>& bytes) {
                                       exchange->finish(e, bytes);
                                   });
    });
}

BoostAsioClientSendReceiveSizePrefixedMsg::MsgResultHolder
BoostAsioClientSendReceiveSizePrefixedMsg::sendAndReceiveMsgSyncronously(const std::vector<std::uint8_t>& message,
                                                                        boost::optional<std::chrono::milliseconds> limit) {
    auto promise = std::make_shared<std::promise<MsgResultHolder>>();
    auto future = promise->get_future();
    sendAndReceiveMsgAsyncronously(message, [promise](const error_code& error, const std::vector<std::uint8_t>& bytes) {
        promise->set_value(MsgResultHolder{error, bytes});
    });
    if (limit && future.wait_for(*limit) == std::future_status::timeout) {
        std::shared_ptr<Exchange> current;
        {
            std::lock_guard<std::mutex> lock(currentMutex_);
            current = current_;
        }
        if (current) abandon(current);
    }
    return future.get();
}

void BoostAsioClientSendReceiveSizePrefixedMsg::abandon(const std::shared_ptr<Exchange>& exchange) {
    exchange->abandoned = true;
    exchange->finish(kTimedOut, {});
    boost::asio::post(thread_.io(), [this, mutex = reader_.messageMutex(), token = boost::weak_ptr<bool>(reader_.token())] {
        boost::lock_guard<boost::mutex> lock(*mutex);
        if (!token.lock()) return;
        connection_.restart();
        reader_.resetLocked();
    });
}

}  // namespace tq
}  // namespace zu
