#pragma once

#include <cstdint>
#include <string>

#include "zu/utilkit/transport_base.h"

namespace transport {

// The address of a TCP peer: a dotted IPv4 address (names are not
// resolved) and a port in host order.
struct ConnectInfo {
    std::string host;
    std::uint16_t port = 0;
};

// A TCP client on a non-blocking socket. The constructor tries to connect
// once; a failed send or receive closes and connects again at once.
class ZU_UTILKIT_EXPORT TcpTransport : public TransportBase {
public:
    // With `probe` set, send and receive first check the connection with a
    // zero-length send.
    TcpTransport(const ConnectInfo& info, bool probe);
    ~TcpTransport() override;

    // One send: true when the socket took at least one byte, `sent` telling
    // how many (it may be fewer than `length`). Anything else reconnects and
    // returns false.
    bool send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) override;
    // Takes only what has already arrived: unless all `length` bytes are
    // there, reconnects and returns false.
    bool receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) override;
    // Never reconnects; the caller decides.
    bool receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                            std::uint32_t timeoutMs) override;
    bool reconnect() override;
    bool setBlocking(bool blocking) override;

    // Inline, so it stays out of the library's exports.
    bool isConnected() const { return socket_ >= 0; }

    static constexpr int kConnectTimeoutMs = 50;

private:
    bool connectToServer();
    bool isConnectionOk();
    ZU_UTILKIT_NO_EXPORT void closeSocket();

    bool probe_;
    std::string host_;
    std::uint16_t port_;
    int socket_ = -1;
    // Set when a read met the end of the stream; the next send or receive
    // then connects again instead of writing into a closed connection.
    bool peerClosed_ = false;
};

}  // namespace transport
