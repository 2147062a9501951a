/*
 * Reads size-prefixed answer frames from the daemon's socket in two ways: on the I/O thread, where
 * async_read_some calls are chained through recvMsgHandler until the receive state machine yields
 * a whole frame, or blocking on the caller's thread in receiveFrame, with the socket receive
 * time-out bounded by a deadline. Both ways share one streambuf and one state machine, so bytes
 * left over from one read are seen by the next. Both run under the shared message mutex, and
 * resetLocked clears both. Once shutdown has reset the token, a read that completes later posts
 * operation_aborted instead of touching this object.
 */
#include "boost_asio_client_size_prefixed_msg.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace zu {
namespace tq {

using namespace message_receive_state_machine;
using boost::system::error_code;

namespace {
const error_code kAborted(boost::asio::error::operation_aborted, boost::system::system_category());
const error_code kNoBufferSpace(boost::asio::error::no_buffer_space, boost::system::system_category());
const error_code kTimedOut(boost::asio::error::timed_out, boost::system::system_category());
// An answer of a few kilobytes comes with one read.
constexpr std::size_t kReadAhead = 4096;

// Completions go through the io_context rather than being called here. Callers run with the
// message mutex held, so a completion never runs inside that lock.
void post(boost::asio::io_context& io, const BoostAsioClientSizePrefixedMsg::ExchangeCompletion& completion,
          const error_code& error, std::vector<std::uint8_t> bytes = {}) {
    boost::asio::post(io, [completion, error, bytes = std::move(bytes)] { completion(error, bytes); });
}
}  // namespace

BoostAsioClientSizePrefixedMsg::BoostAsioClientSizePrefixedMsg(boost::asio::io_context& io, zu::FileJournalPtr journal,
                                                               boost::optional<std::uint32_t> max, OnBroken onBroken)
    : io_(io),
      messageMutex_(boost::make_shared<boost::mutex>()),
      token_(boost::make_shared<bool>(true)),
      streambuf_(),
      machine_(journal, max),
      onBroken_(std::move(onBroken)) {
    streambuf_.prepare(128);
    machine_.setReadAhead(kReadAhead);
}

BoostAsioClientSizePrefixedMsg::~BoostAsioClientSizePrefixedMsg() { shutdown(); }

void BoostAsioClientSizePrefixedMsg::shutdown() {
    boost::lock_guard<boost::mutex> lock(*messageMutex_);
    // Taking the mutex first means no handler is part-way through using this object when the token
    // goes. Every later handler finds only an expired weak copy.
    token_.reset();
}

void BoostAsioClientSizePrefixedMsg::resetLocked() {
    // Discards every buffered byte along with the machine's progress, so nothing read for an
    // earlier request becomes part of the next frame.
    machine_.process_event(EvDoReset());
    streambuf_.consume(streambuf_.size());
}

void BoostAsioClientSizePrefixedMsg::attemptRecvMsgData(boost::asio::ip::tcp::socket& socket,
                                                        ExchangeCompletion completion) {
    // Bytes read before may already hold the whole answer, or one refused.
    std::vector<std::uint8_t> message;
    machine_.process_event(EvOnDataReceived(streambuf_, message));
    // onBroken_ gets true for a machine error and false for a failed read (see recvMsgHandler), so
    // its owner can treat the two differently.
    if (machine_.isInError()) {
        post(io_, completion, kNoBufferSpace);
        resetLocked();
        onBroken_(true);
        return;
    }
    if (!message.empty()) {
        post(io_, completion, error_code(), std::move(message));
        return;
    }
    boost::asio::mutable_buffer out;
    machine_.process_event(EvPrepareRecvOutputSeq(streambuf_, out));
    // The handler keeps raw pointers to this object and the socket. It uses them only after it has
    // checked the weak token under the mutex.
    socket.async_read_some(boost::asio::buffer(out),
                           [self = this, io = &io_, mutex = messageMutex_, token = boost::weak_ptr<bool>(token_),
                            s = &socket, completion](const error_code& error, std::size_t n) {
                               recvMsgHandler(self, io, mutex, token, s, completion, error, n);
                           });
}

namespace {

// Sets the receive time-out so that a read ends no later than the deadline,
// in whole milliseconds rounded up; left alone when it already does and is
// not far shorter (a read woken early only loops once more).
error_code boundReceive(int fd, const boost::optional<std::chrono::steady_clock::time_point>& deadline,
                        std::chrono::milliseconds& receiveTimeout) {
    using std::chrono::milliseconds;
    milliseconds wanted(0);
    // Example: 250 ms left gives wanted 250. With 200 set, 400 >= 250, so the setting is left
    // alone. With 100 set, 200 < 250, so it becomes 250. With 0 set, it is always changed.
    if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return kTimedOut;
        wanted = std::chrono::ceil<milliseconds>(left);
        const bool tooLong = receiveTimeout.count() == 0 || receiveTimeout > wanted;
        if (!tooLong && receiveTimeout * 2 >= wanted) return error_code();
    } else if (receiveTimeout.count() == 0) {
        return error_code();
    }
    // Example: 2500 ms becomes 2 s and 500000 µs.
    const timeval tv{static_cast<time_t>(wanted.count() / 1000), static_cast<suseconds_t>(wanted.count() % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        return error_code(errno, boost::system::system_category());
    receiveTimeout = wanted;
    return error_code();
}

}  // namespace

error_code BoostAsioClientSizePrefixedMsg::receiveFrame(int fd,
                                                       const boost::optional<std::chrono::steady_clock::time_point>& deadline,
                                                       std::vector<std::uint8_t>& frame,
                                                       std::chrono::milliseconds& receiveTimeout) {
    // One event object serves every pass. It refers to streambuf_ and frame, which is why frame is
    // cleared before each pass.
    EvOnDataReceived received(streambuf_, frame);
    for (;;) {
        // Bytes read before may already hold the whole answer.
        frame.clear();
        machine_.process_event(received);
        if (machine_.isInError()) return kNoBufferSpace;
        if (!frame.empty()) return error_code();

        boost::asio::mutable_buffer out;
        machine_.process_event(EvPrepareRecvOutputSeq(streambuf_, out));
        // Once the deadline has passed this returns timed_out. That ends the loop after a recv
        // that the receive time-out woke with EAGAIN.
        if (const error_code error = boundReceive(fd, deadline, receiveTimeout)) return error;
        const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
        // A return of zero means the peer closed the connection before the frame was complete.
        if (n == 0) return boost::asio::error::eof;
        if (n < 0) {
            // The receive time-out or a signal: the deadline decides.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return error_code(errno, boost::system::system_category());
        }
        streambuf_.commit(static_cast<std::size_t>(n));
    }
}

void BoostAsioClientSizePrefixedMsg::recvMsgHandler(BoostAsioClientSizePrefixedMsg* self, boost::asio::io_context* io,
                                                    const boost::shared_ptr<boost::mutex>& mutex,
                                                    const boost::weak_ptr<bool>& token,
                                                    boost::asio::ip::tcp::socket* socket,
                                                    const ExchangeCompletion& completion, const error_code& error,
                                                    std::size_t bytesRead) {
    boost::lock_guard<boost::mutex> lock(*mutex);
    // The owner has shut down, so self, socket and state may no longer be used.
    if (!token.lock()) {
        post(*io, completion, kAborted);
        return;
    }
    if (error) {
        // The completion is posted before the reset, yet it runs afterwards on the io_context.
        post(*io, completion, error);
        self->onBroken_(false);
        self->resetLocked();
        return;
    }
    // The committed bytes become input for the next attempt, which either completes the frame or
    // reads again.
    self->streambuf_.commit(bytesRead);
    self->attemptRecvMsgData(*socket, completion);
}

}  // namespace tq
}  // namespace zu
