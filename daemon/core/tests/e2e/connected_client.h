#pragma once
// A client of the client library connected to a daemon on loopback, or not
// connected after a minute.

#include <chrono>
#include <memory>
#include <thread>

#include <zu/tqc/tarvi_reader_client.h>

namespace zu {
namespace tq {
namespace testing {

inline std::unique_ptr<zu::tqc::TarviReaderClient> connectedClient(int port) {
    zu::tqc::TarviReaderClientCtorCtx ctx;
    ctx.host = "127.0.0.1";
    ctx.port = port;
    ctx.allowSendPendingData = true;
    auto client = std::make_unique<zu::tqc::TarviReaderClient>(ctx);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!client->isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return client;
}

}  // namespace testing
}  // namespace tq
}  // namespace zu
