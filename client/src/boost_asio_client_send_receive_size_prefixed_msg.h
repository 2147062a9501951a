#pragma once
// One exchange of messages with the daemon: write a frame, then read until
// the next frame is complete; that frame is the answer.
//
// While the connection is up the calling thread runs the whole exchange on
// the socket itself (send, wait, read), with no hand-off to the I/O thread;
// any failure or time-out drops the connection and has it made anew. While
// it is down the exchange goes through the I/O thread, which holds the
// request until the connection is up when that is allowed. Exchanges run
// one at a time: a caller on another thread waits for its turn, so that no
// caller ever gets another call's answer. Before a request goes out, bytes
// the daemon sent unasked, or a peer that hung up, have the connection made
// anew first; so does an answer its caller refuses (empty, unverifiable, or
// another operation's), since the real answer may still be on its way.

#include "boost_asio_client.h"
#include "boost_asio_client_size_prefixed_msg.h"
#include "boost_asio_client_with_dedicated_thread.h"

#include <zu/journal/repeated_lines.h>
#include <zu/tq/boost_asio_client_ctor_ctx.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace zu {
namespace tq {

class BoostAsioClientSendReceiveSizePrefixedMsg {
public:
    struct MsgResultHolder {
        boost::system::error_code error;
        std::vector<std::uint8_t> message;  // the whole answer frame; empty on error
    };
    using ExchangeCompletion = BoostAsioClientSizePrefixedMsg::ExchangeCompletion;
    // The kinds of journal lines a daemon can cause on every call: the
    // receive machine's (an answer above the maximum) among them.
    enum LineKind : zu::RepeatedLines::Kind { kUnaskedBytesLine, kUnexpectedTypeLine, kReceiveLine };

    // linesWindow: how long like journal lines are counted after the first.
    BoostAsioClientSendReceiveSizePrefixedMsg(
        const BoostAsioClientCtorCtx& ctx, boost::optional<std::uint32_t> maxAllowedMessageBodySize,
        std::chrono::milliseconds linesWindow = zu::RepeatedLines::kDefaultWindow);
    ~BoostAsioClientSendReceiveSizePrefixedMsg();
    BoostAsioClientSendReceiveSizePrefixedMsg(const BoostAsioClientSendReceiveSizePrefixedMsg&) = delete;
    BoostAsioClientSendReceiveSizePrefixedMsg& operator=(const BoostAsioClientSendReceiveSizePrefixedMsg&) = delete;

    void start(const std::string& host, int port);
    void stop();

    // Always through the I/O thread; not beside another exchange. The
    // message is copied, so the caller need not keep it alive. With `hold`
    // it waits for a connection being made anew even where sends while not
    // connected fail at once.
    void sendAndReceiveMsgAsyncronously(const std::vector<std::uint8_t>& message, ExchangeCompletion completion,
                                        bool hold = false);

    // Blocks until the answer or an error. With a limit, an exchange still
    // open when it runs out fails with 110 (timed out), and the connection
    // is dropped and made anew so that a late answer is never taken for
    // the next one; a caller still waiting for its turn then fails with 16
    // (busy) and sends nothing.
    MsgResultHolder sendAndReceiveMsgSyncronously(const std::vector<std::uint8_t>& message,
                                                  boost::optional<std::chrono::milliseconds> limit = boost::none);

    // The same exchange for request bytes held anywhere. onAnswer(data,
    // size) sees the answer frame before the next exchange may begin, so it
    // needs no copy of it; it runs only when an answer came, and returns
    // whether it is this request's. When it is not, the exchange fails with
    // EBADMSG and the connection is made anew, so that the real answer is
    // never read as the next one's.
    template <typename OnAnswer>
    boost::system::error_code exchange(const std::uint8_t* request, std::size_t size,
                                       boost::optional<std::chrono::milliseconds> limit, OnAnswer&& onAnswer) {
        using F = std::remove_reference_t<OnAnswer>;
        return exchangeOnce(
            request, size, limit,
            [](void* f, const std::uint8_t* data, std::size_t n) { return (*static_cast<F*>(f))(data, n); },
            const_cast<void*>(static_cast<const void*>(&onAnswer)));
    }

    bool isConnected() const { return connection_.isConnected(); }
    boost::asio::io_context& io() { return thread_.io(); }

    // Writes the first line of a kind, counts the next ones within the
    // window, and writes their count when it ends or this object goes.
    void writeCounted(LineKind kind, const std::string& line);

    // For tests: called on the caller's thread as a request is handed to
    // the I/O thread, with whether it waits for the connection being made
    // anew; set before the first exchange.
    void setOnHandOff(std::function<void(bool hold)> onHandOff) { onHandOff_ = std::move(onHandOff); }
    // For tests: see BoostAsioClient::setOnPause.
    void setOnPause(std::function<void(std::chrono::milliseconds)> onPause) {
        connection_.setOnPause(std::move(onPause));
    }

private:
    struct Exchange;
    using Clock = std::chrono::steady_clock;
    using Deadline = boost::optional<Clock::time_point>;
    using AnswerVisitor = bool (*)(void* context, const std::uint8_t* data, std::size_t size);

    boost::system::error_code exchangeOnce(const std::uint8_t* request, std::size_t size,
                                           boost::optional<std::chrono::milliseconds> limit, AnswerVisitor visit,
                                           void* context);
    boost::system::error_code exchangeDirect(int fd, const std::uint8_t* request, std::size_t size,
                                             const Deadline& deadline, AnswerVisitor visit, void* context);
    boost::system::error_code exchangeThroughIoThread(const std::uint8_t* request, std::size_t size,
                                                      const Deadline& deadline, AnswerVisitor visit, void* context,
                                                      bool hold);
    boost::system::error_code answered(const std::uint8_t* answer, std::size_t size, AnswerVisitor visit,
                                       void* context);
    void dropConnectionLocked();
    void abandon(const std::shared_ptr<Exchange>& exchange);
    int dropIfNotQuiet(int fd);
    void countWhenDue();
    void stopCounting();

    // Lines a daemon can cause on every call, counted in bursts.
    zu::RepeatedLines lines_;
    BoostAsioClientWithDedicatedThread thread_;
    // On the I/O thread: writes a burst's count when its window ends.
    boost::asio::steady_timer countTimer_;
    boost::shared_ptr<bool> counting_;
    BoostAsioClientSizePrefixedMsg reader_;
    BoostAsioClient connection_;
    std::mutex currentMutex_;
    std::shared_ptr<Exchange> current_;
    // Set for a whole exchange; callers wait their turn until their limit.
    std::mutex turnMutex_;
    std::condition_variable turnFree_;
    bool exchanging_ = false;
    std::vector<std::uint8_t> answer_;  // kept between exchanges for its capacity
    // Set when an exchange ended the connection: the next request goes out
    // on the new one, whatever the held-send setting.
    std::atomic<bool> dropped_{false};
    std::chrono::milliseconds receiveTimeout_{0};  // as last set on the connected socket
    std::function<void(bool)> onHandOff_;
};

}  // namespace tq
}  // namespace zu
