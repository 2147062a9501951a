#pragma once
// A client of the client library for a daemon on loopback. Its first
// request is held until the connection is up, and goes out then.

#include <memory>

#include <zu/tqc/tarvi_reader_client.h>

namespace zu {
namespace tq {
namespace testing {

inline std::unique_ptr<zu::tqc::TarviReaderClient> connectedClient(int port) {
    zu::tqc::TarviReaderClientCtorCtx ctx;
    ctx.host = "127.0.0.1";
    ctx.port = port;
    ctx.allowSendPendingData = true;
    return std::make_unique<zu::tqc::TarviReaderClient>(ctx);
}

}  // namespace testing
}  // namespace tq
}  // namespace zu
