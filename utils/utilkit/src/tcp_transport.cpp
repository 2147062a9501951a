#include "zu/utilkit/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fd_wait.h"

namespace transport {

using zu::utilkit::detail::Deadline;
using zu::utilkit::detail::Ready;
using zu::utilkit::detail::waitFor;

TcpTransport::TcpTransport(const ConnectInfo& info, bool probe)
    : probe_(probe), host_(info.host), port_(info.port) {
    connectToServer();
}

TcpTransport::~TcpTransport() { closeSocket(); }

void TcpTransport::closeSocket() {
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
    }
    socket_ = -1;
    peerClosed_ = false;
}

bool TcpTransport::connectToServer() {
    closeSocket();
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    auto fail = [s] {
        ::close(s);
        return false;
    };
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    const timeval tv{0, 50000};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) return fail();

    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return fail();
        if (waitFor(s, POLLOUT, Deadline(kConnectTimeoutMs)) != Ready::Yes) return fail();
        // A refused connect also shows as writable: only the pending error
        // tells success from failure.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return fail();
    }
    socket_ = s;
    return true;
}

bool TcpTransport::isConnectionOk() {
    if (socket_ < 0 || peerClosed_) return false;
    if (!probe_) return true;
    // MSG_NOSIGNAL: a reset peer gives EPIPE here, never a SIGPIPE.
    return ::send(socket_, nullptr, 0, MSG_NOSIGNAL) == 0;
}

bool TcpTransport::send(const std::uint8_t* data, std::uint32_t length, std::uint32_t& sent) {
    sent = 0;
    if (isConnectionOk() && (data != nullptr || length == 0)) {
        // One call: whoever needs the whole buffer out sends the rest.
        ssize_t n;
        do {
            n = ::send(socket_, data, length, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            sent = static_cast<std::uint32_t>(n);
            return true;
        }
    }
    reconnect();
    return false;
}

bool TcpTransport::receive(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) {
    received = 0;
    if (isConnectionOk() && receiveWithTimeout(buffer, length, received, 0)) return true;
    reconnect();
    return false;
}

bool TcpTransport::receiveWithTimeout(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received,
                                      std::uint32_t timeoutMs) {
    received = 0;
    const Deadline deadline(timeoutMs);
    if (socket_ < 0) {
        // Nothing to wait on: spend the budget as a wait would.
        while (::poll(nullptr, 0, deadline.remainingMs()) < 0 && errno == EINTR) {
        }
        return false;
    }
    if (peerClosed_) return false;
    if (length == 0) {
        waitFor(socket_, POLLIN, deadline);
        return true;
    }
    if (buffer == nullptr) return false;
    while (received < length) {
        if (waitFor(socket_, POLLIN, deadline) != Ready::Yes) return false;
        const ssize_t n = ::recv(socket_, buffer + received, length - received, 0);
        if (n > 0) {
            received += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n == 0) {
            // End of stream: the peer closed. No read will ever add more.
            peerClosed_ = true;
            return false;
        }
        // Any failure, EINTR and EAGAIN too: the socket never blocks, so
        // neither comes from a wait, and the caller decides what follows.
        return false;
    }
    return true;
}

bool TcpTransport::reconnect() { return connectToServer(); }

bool TcpTransport::setBlocking(bool) { return true; }

}  // namespace transport
