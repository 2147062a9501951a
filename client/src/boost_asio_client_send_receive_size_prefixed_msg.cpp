#include "boost_asio_client_send_receive_size_prefixed_msg.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <limits>

namespace zu {
namespace tq {

using boost::system::error_code;

namespace {
const error_code kAborted(boost::asio::error::operation_aborted, boost::system::system_category());
const error_code kTimedOut(boost::asio::error::timed_out, boost::system::system_category());
const error_code kBusy(EBUSY, boost::system::system_category());
const error_code kNotItsAnswer(EBADMSG, boost::system::system_category());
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
    const BoostAsioClientCtorCtx& ctx, boost::optional<std::uint32_t> max, std::chrono::milliseconds linesWindow)
    : lines_(ctx.journal, linesWindow),
      thread_(ctx.journal),
      countTimer_(thread_.io()),
      counting_(boost::make_shared<bool>(true)),
      reader_(thread_.io(), ctx.journal, max,
              [this](bool oversize) {
                  dropped_ = true;
                  if (oversize)
                      connection_.restart();
                  else
                      connection_.reconnect();
              }),
      connection_(thread_.io(), ctx.journal, ctx.allowSendPendingData) {
    reader_.setLineWriter([this](const std::string& line) { writeCounted(kReceiveLine, line); });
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
    // The connection ends on the I/O thread, where a connect or read in
    // progress completes; the completions that closing aborted run there
    // too, before the socket is destroyed. A thread that has ended runs
    // nothing any more.
    const auto end = [this] {
        stopCounting();
        connection_.shutdown();
    };
    if (thread_.runAndWait(end))
        thread_.runAndWait([] {});
    else
        end();
    lines_.stop();
}

void BoostAsioClientSendReceiveSizePrefixedMsg::stopCounting() {
    counting_.reset();
    countTimer_.cancel();
}

// Arms the timer, on the I/O thread, for the end of the first window that
// has counted lines.
void BoostAsioClientSendReceiveSizePrefixedMsg::countWhenDue() {
    boost::asio::post(thread_.io(), [this, counting = boost::weak_ptr<bool>(counting_)] {
        if (!counting.lock()) return;
        const auto due = lines_.due();
        if (!due) return;
        countTimer_.expires_at(*due);
        countTimer_.async_wait([this, counting](const error_code& error) {
            if (error || !counting.lock()) return;
            lines_.flush(zu::RepeatedLines::Clock::now());
            countWhenDue();
        });
    });
}

void BoostAsioClientSendReceiveSizePrefixedMsg::writeCounted(LineKind kind, const std::string& line) {
    lines_.write(kind, line);
    countWhenDue();
}

void BoostAsioClientSendReceiveSizePrefixedMsg::start(const std::string& host, int port) {
    connection_.start(host, port);
}

void BoostAsioClientSendReceiveSizePrefixedMsg::stop() { connection_.stop(); }

void BoostAsioClientSendReceiveSizePrefixedMsg::sendAndReceiveMsgAsyncronously(const std::vector<std::uint8_t>& message,
                                                                               ExchangeCompletion completion, bool hold) {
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
    }, hold);
}

BoostAsioClientSendReceiveSizePrefixedMsg::MsgResultHolder
BoostAsioClientSendReceiveSizePrefixedMsg::sendAndReceiveMsgSyncronously(const std::vector<std::uint8_t>& message,
                                                                        boost::optional<std::chrono::milliseconds> limit) {
    MsgResultHolder result;
    result.error = exchange(message.data(), message.size(), limit, [&result](const std::uint8_t* data, std::size_t n) {
        result.message.assign(data, data + n);
        return true;
    });
    return result;
}

error_code BoostAsioClientSendReceiveSizePrefixedMsg::exchangeOnce(const std::uint8_t* request, std::size_t size,
                                                                  boost::optional<std::chrono::milliseconds> limit,
                                                                  AnswerVisitor visit, void* context) {
    Deadline deadline;
    if (limit) deadline = Clock::now() + *limit;
    {
        std::unique_lock<std::mutex> lock(turnMutex_);
        const auto free = [this] { return !exchanging_; };
        if (!deadline)
            turnFree_.wait(lock, free);
        else if (!turnFree_.wait_until(lock, *deadline, free))
            return kBusy;
        exchanging_ = true;
    }
    struct EndOfTurn {
        BoostAsioClientSendReceiveSizePrefixedMsg* self;
        ~EndOfTurn() {
            {
                std::lock_guard<std::mutex> lock(self->turnMutex_);
                self->exchanging_ = false;
            }
            self->turnFree_.notify_one();
        }
    } endOfTurn{this};
    if (thread_.ended()) return kAborted;
    bool fresh = false;
    int fd = connection_.connectedHandle(fresh);
    if (fresh) receiveTimeout_ = std::chrono::milliseconds(0);
    const bool wasUp = dropped_.exchange(false) || fd >= 0;
    fd = dropIfNotQuiet(fd);
    if (fd >= 0) return exchangeDirect(fd, request, size, deadline, visit, context);
    // A request for a connection that was up, or that this client dropped
    // after the last exchange, waits for its replacement.
    return exchangeThroughIoThread(request, size, deadline, visit, context, wasUp);
}

// The daemon only answers, so whatever waits before a request goes out
// belongs to no request: an answer sent twice, or one given up on. Taken
// for the next answer it would put every later answer out of step, so the
// connection is dropped and the request goes out on a new one. A peer that
// hung up while the client was idle is found by the same look, before the
// request is lost on it. Returns the descriptor to send on, or -1.
int BoostAsioClientSendReceiveSizePrefixedMsg::dropIfNotQuiet(int fd) {
    boost::lock_guard<boost::mutex> lock(*reader_.messageMutex());
    const std::size_t buffered = reader_.bufferedLocked();
    const short events = fd >= 0 ? pollNow(fd, POLLIN | POLLRDHUP) : 0;
    if (buffered == 0 && events == 0) return fd;
    char byte;
    const bool unasked =
        buffered > 0 || ((events & POLLIN) && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0);
    if (unasked) writeCounted(kUnaskedBytesLine, "bytes arrived from the daemon unasked; the connection is made anew");
    reader_.resetLocked();
    if (fd < 0) return fd;
    connection_.restart();
    return -1;
}

namespace {

// Writes all of the request on the caller's thread, waiting for room in the
// socket until the deadline.
error_code sendAll(int fd, const std::uint8_t* data, std::size_t size,
                   const boost::optional<std::chrono::steady_clock::time_point>& deadline) {
    using Clock = std::chrono::steady_clock;
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return error_code(errno, boost::system::system_category());
        int waitMs = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return kTimedOut;
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            waitMs = static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
        }
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, waitMs) < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    }
    return error_code();
}

}  // namespace

error_code BoostAsioClientSendReceiveSizePrefixedMsg::exchangeDirect(int fd, const std::uint8_t* request,
                                                                    std::size_t size, const Deadline& deadline,
                                                                    AnswerVisitor visit, void* context) {
    error_code error = sendAll(fd, request, size, deadline);
    {
        boost::lock_guard<boost::mutex> lock(*reader_.messageMutex());
        if (!error) error = reader_.receiveFrame(fd, deadline, answer_, receiveTimeout_);
        if (error) {
            dropConnectionLocked();
            return error;
        }
    }
    return answered(answer_.data(), answer_.size(), visit, context);
}

// Whatever the daemon still sends for this request must never be read as
// the answer to the next one. Call with the message mutex held, while
// nothing is pending on the socket.
void BoostAsioClientSendReceiveSizePrefixedMsg::dropConnectionLocked() {
    dropped_ = true;
    reader_.resetLocked();
    connection_.restart();
}

// A frame the caller refuses is no answer to this request: that may still
// come, and is never to be read as the next one's.
error_code BoostAsioClientSendReceiveSizePrefixedMsg::answered(const std::uint8_t* answer, std::size_t size,
                                                              AnswerVisitor visit, void* context) {
    if (visit(context, answer, size)) return error_code();
    boost::lock_guard<boost::mutex> lock(*reader_.messageMutex());
    dropConnectionLocked();
    return kNotItsAnswer;
}

error_code BoostAsioClientSendReceiveSizePrefixedMsg::exchangeThroughIoThread(const std::uint8_t* request,
                                                                             std::size_t size, const Deadline& deadline,
                                                                             AnswerVisitor visit, void* context,
                                                                             bool hold) {
    if (onHandOff_) onHandOff_(hold);
    auto promise = std::make_shared<std::promise<MsgResultHolder>>();
    auto future = promise->get_future();
    sendAndReceiveMsgAsyncronously(std::vector<std::uint8_t>(request, request + size),
                                   [promise](const error_code& error, const std::vector<std::uint8_t>& bytes) {
                                       promise->set_value(MsgResultHolder{error, bytes});
                                   },
                                   hold);
    if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
        std::shared_ptr<Exchange> current;
        {
            std::lock_guard<std::mutex> lock(currentMutex_);
            current = current_;
        }
        if (current) abandon(current);
    }
    const MsgResultHolder result = future.get();
    if (result.error) return result.error;
    return answered(result.message.data(), result.message.size(), visit, context);
}

// Drops the connection on the I/O thread before the next exchange may
// begin, so that none of them finds a read of this one still pending.
void BoostAsioClientSendReceiveSizePrefixedMsg::abandon(const std::shared_ptr<Exchange>& exchange) {
    exchange->abandoned = true;
    exchange->finish(kTimedOut, {});
    thread_.runAndWait([this, mutex = reader_.messageMutex(), token = boost::weak_ptr<bool>(reader_.token())] {
        boost::lock_guard<boost::mutex> lock(*mutex);
        if (!token.lock()) return;
        dropConnectionLocked();
    });
}

}  // namespace tq
}  // namespace zu
