#pragma once
// One exchange of messages with the daemon: write a frame, then read until
// the next frame is complete; that frame is the answer. One exchange at a
// time per object.

#include "boost_asio_client.h"
#include "boost_asio_client_size_prefixed_msg.h"
#include "boost_asio_client_with_dedicated_thread.h"

#include <zu/tq/boost_asio_client_ctor_ctx.h>

#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

    BoostAsioClientSendReceiveSizePrefixedMsg(const BoostAsioClientCtorCtx& ctx,
                                              boost::optional<std::uint32_t> maxAllowedMessageBodySize);
    ~BoostAsioClientSendReceiveSizePrefixedMsg();
    BoostAsioClientSendReceiveSizePrefixedMsg(const BoostAsioClientSendReceiveSizePrefixedMsg&) = delete;
    BoostAsioClientSendReceiveSizePrefixedMsg& operator=(const BoostAsioClientSendReceiveSizePrefixedMsg&) = delete;

    void start(const std::string& host, int port);
    void stop();

    // The message is copied, so the caller need not keep it alive.
    void sendAndReceiveMsgAsyncronously(const std::vector<std::uint8_t>& message, ExchangeCompletion completion);

    // Blocks until the answer or an error. With a limit, an exchange still
    // open when it runs out fails with 110 (timed out), and the connection
    // is dropped and made anew so that a late answer is never taken for
    // the next one.
    MsgResultHolder sendAndReceiveMsgSyncronously(const std::vector<std::uint8_t>& message,
                                                  boost::optional<std::chrono::milliseconds> limit = boost::none);

    bool isConnected() const { return connection_.isConnected(); }
    boost::asio::io_context& io() { return thread_.io(); }

private:
    struct Exchange;

    void sendMsgHandler(const std::shared_ptr<Exchange>& exchange, const boost::system::error_code& error);
    void abandon(const std::shared_ptr<Exchange>& exchange);

    BoostAsioClientWithDedicatedThread thread_;
    BoostAsioClientSizePrefixedMsg reader_;
    BoostAsioClient connection_;
    std::mutex currentMutex_;
    std::shared_ptr<Exchange> current_;
};

}  // namespace tq
}  // namespace zu
