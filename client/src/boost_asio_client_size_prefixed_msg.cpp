#include "boost_asio_client_size_prefixed_msg.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

namespace zu {
namespace tq {

using namespace message_receive_state_machine;
using boost::system::error_code;

namespace {
const error_code kAborted(boost::asio::error::operation_aborted, boost::system::system_category());
const error_code kNoBufferSpace(boost::asio::error::no_buffer_space, boost::system::system_category());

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
}

BoostAsioClientSizePrefixedMsg::~BoostAsioClientSizePrefixedMsg() { shutdown(); }

void BoostAsioClientSizePrefixedMsg::shutdown() {
    boost::lock_guard<boost::mutex> lock(*messageMutex_);
    token_.reset();
}

void BoostAsioClientSizePrefixedMsg::resetLocked() {
    machine_.process_event(EvDoReset());
    streambuf_.consume(streambuf_.size());
}

void BoostAsioClientSizePrefixedMsg::attemptRecvMsgData(boost::asio::ip::tcp::socket& socket,
                                                        ExchangeCompletion completion) {
    boost::asio::mutable_buffer out;
    machine_.process_event(EvPrepareRecvOutputSeq(streambuf_, out));
    socket.async_read_some(boost::asio::buffer(out),
                           [self = this, io = &io_, mutex = messageMutex_, token = boost::weak_ptr<bool>(token_),
                            s = &socket, completion](const error_code& error, std::size_t n) {
                               recvMsgHandler(self, io, mutex, token, s, completion, error, n);
                           });
}

void BoostAsioClientSizePrefixedMsg::recvMsgHandler(BoostAsioClientSizePrefixedMsg* self, boost::asio::io_context* io,
                                                    const boost::shared_ptr<boost::mutex>& mutex,
                                                    const boost::weak_ptr<bool>& token,
                                                    boost::asio::ip::tcp::socket* socket,
                                                    const ExchangeCompletion& completion, const error_code& error,
                                                    std::size_t bytesRead) {
    boost::lock_guard<boost::mutex> lock(*mutex);
    if (!token.lock()) {
        post(*io, completion, kAborted);
        return;
    }
    if (error) {
        post(*io, completion, error);
        self->onBroken_(false);
        self->resetLocked();
        return;
    }
    self->streambuf_.commit(bytesRead);
    std::vector<std::uint8_t> message;
    self->machine_.process_event(EvOnDataReceived(self->streambuf_, message));
    if (self->machine_.isInError()) {
        post(*io, completion, kNoBufferSpace);
        self->resetLocked();
        self->onBroken_(true);
        return;
    }
    if (message.empty()) {
        self->attemptRecvMsgData(*socket, completion);
        return;
    }
    post(*io, completion, error_code(), std::move(message));
}

}  // namespace tq
}  // namespace zu
