#pragma once
// Reads one answer frame from the connection's socket with the receive
// state machine, one read after another until the frame is complete:
// asynchronously on the I/O thread, or on the caller's thread straight from
// the descriptor. Each read takes what is there, so an answer usually
// comes with one read; bytes beyond it stay buffered, and the exchange
// layer drops them with the connection before the next request.

#include <zu/tq/message_receive_state_machine.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zu {
namespace tq {

class BoostAsioClientSizePrefixedMsg {
public:
    using ExchangeCompletion = boost::function<void(const boost::system::error_code&, const std::vector<std::uint8_t>&)>;
    // Called with the message mutex held when the connection must go:
    // after a read error, or (oversize true) after an answer refused as
    // too large, whose remaining bytes would otherwise be read as the next
    // answer.
    using OnBroken = boost::function<void(bool oversize)>;

    BoostAsioClientSizePrefixedMsg(boost::asio::io_context& io, zu::FileJournalPtr journal,
                                   boost::optional<std::uint32_t> maxAllowedMessageBodySize, OnBroken onBroken);
    ~BoostAsioClientSizePrefixedMsg();
    BoostAsioClientSizePrefixedMsg(const BoostAsioClientSizePrefixedMsg&) = delete;
    BoostAsioClientSizePrefixedMsg& operator=(const BoostAsioClientSizePrefixedMsg&) = delete;

    // From now on a read still pending completes its exchange with 125 and
    // touches nothing else.
    void shutdown();

    // Call with the message mutex held.
    void attemptRecvMsgData(boost::asio::ip::tcp::socket& socket, ExchangeCompletion completion);
    // Reads the next answer frame into `frame` from a connected blocking
    // descriptor on the calling thread, waiting for bytes until the deadline
    // (none: without limit). Fails with 110 at the deadline, 105 for an
    // answer above the maximum, end of file when the peer closed, or the
    // socket's error. receiveTimeout is the socket's receive time-out as the
    // caller last left it (zero: none, as on a new socket); it is changed
    // only when the deadline needs it, so exchanges with the same limit
    // cost no extra call. Call with the message mutex held while nothing is
    // pending on the socket; after a failure the caller resets and drops the
    // connection.
    boost::system::error_code receiveFrame(int fd,
                                           const boost::optional<std::chrono::steady_clock::time_point>& deadline,
                                           std::vector<std::uint8_t>& frame, std::chrono::milliseconds& receiveTimeout);
    // Drops a frame in progress; call with the message mutex held.
    void resetLocked();
    // Bytes read and not yet handed out; call with the message mutex held.
    std::size_t bufferedLocked() const { return streambuf_.size(); }

    // Where the receive machine's lines go (an oversize answer's among
    // them); by default the journal. Set before the first read.
    void setLineWriter(std::function<void(const std::string&)> writer) { machine_.setLineWriter(std::move(writer)); }

    const boost::shared_ptr<boost::mutex>& messageMutex() const { return messageMutex_; }
    const boost::shared_ptr<bool>& token() const { return token_; }

private:
    static void recvMsgHandler(BoostAsioClientSizePrefixedMsg* self, boost::asio::io_context* io,
                               const boost::shared_ptr<boost::mutex>& mutex, const boost::weak_ptr<bool>& token,
                               boost::asio::ip::tcp::socket* socket, const ExchangeCompletion& completion,
                               const boost::system::error_code& error, std::size_t bytesRead);

    boost::asio::io_context& io_;
    boost::shared_ptr<boost::mutex> messageMutex_;
    boost::shared_ptr<bool> token_;
    boost::asio::streambuf streambuf_;
    message_receive_state_machine::MessageReceiveStateMachine machine_;
    OnBroken onBroken_;
};

}  // namespace tq
}  // namespace zu
