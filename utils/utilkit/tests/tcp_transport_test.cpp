#include "zu/utilkit/tcp_transport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "own_sockets.h"

#include <chrono>
#include <thread>
#include <vector>

using transport::ConnectInfo;
using transport::TcpTransport;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback server socket on a port of the system's choosing. Until
// listen() is called, connects to it are refused.
class Server {
public:
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Server() {
        closePeer();
        ::close(fd_);
    }
    ConnectInfo info() const { return {"127.0.0.1", port_}; }
    void listen() { ASSERT_EQ(::listen(fd_, 8), 0); }
    bool accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        closePeer();
        peer_ = ::accept(fd_, nullptr, nullptr);
        return peer_ >= 0;
    }
    void write(const std::vector<std::uint8_t>& b) {
        ASSERT_EQ(::send(peer_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    std::vector<std::uint8_t> read(std::size_t count) {
        std::vector<std::uint8_t> out;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (out.size() < count && Clock::now() < end) {
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[65536];
            const ssize_t n = ::recv(peer_, buf, std::min(sizeof buf, count - out.size()), 0);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void closePeer() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }
    // Closes with SO_LINGER 0, which sends a reset instead of a clean end.
    void resetPeer() {
        linger l{1, 0};
        ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closePeer();
    }

private:
    int fd_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

// Set on a thread, the next recv that thread makes fails with this errno
// instead of reading.
thread_local int failNextRecvWith = 0;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Every recv of the program comes here first: a failure the socket's own
// state never gives after a readable wait is made on demand.
extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    if (const int e = failNextRecvWith) {
        failNextRecvWith = 0;
        errno = e;
        return -1;
    }
    return real(fd, buffer, length, flags);
}

TEST(TcpTransport, RefusedConnectIsAFailure) {
    Server server;  // bound, not listening: the connect is refused
    TcpTransport t(server.info(), true);
    EXPECT_FALSE(t.isConnected());
    const std::uint8_t b[] = {1};
    std::uint32_t sent = 5;
    EXPECT_FALSE(t.send(b, 1, sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_FALSE(t.isConnected());

    // Once the peer is up, the failed send's reconnect or the next one gets through.
    server.listen();
    if (!t.isConnected()) {
        EXPECT_TRUE(t.reconnect());
    }
    EXPECT_TRUE(t.send(b, 1, sent));
    EXPECT_EQ(sent, 1u);
    ASSERT_TRUE(server.accept());
    EXPECT_EQ(server.read(1), std::vector<std::uint8_t>{1});
}

TEST(TcpTransport, ExchangesWithAPeerThatAcceptsLate) {
    Server server;
    server.listen();
    TcpTransport t(server.info(), true);
    ASSERT_TRUE(t.isConnected());  // the backlog completes the connect
    const std::vector<std::uint8_t> frame = {0x10, 0x20, 0x30};
    std::uint32_t sent = 0;
    EXPECT_TRUE(t.send(frame.data(), frame.size(), sent));
    EXPECT_EQ(sent, 3u);

    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(server.accept());
        EXPECT_EQ(server.read(3), frame);
        server.write({0xAA});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.write({0xBB, 0xCC});
    });
    std::uint8_t in[3] = {};
    std::uint32_t got = 0;
    EXPECT_TRUE(t.receiveWithTimeout(in, 3, got, 10000));
    peer.join();
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 3), (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
}

// A failed read ends the call with false at once, whatever the error, and
// leaves the connection as it was.
TEST(TcpTransport, AFailedReadEndsTheWaitWithFalse) {
    for (const int error : {EINTR, EAGAIN, ECONNRESET}) {
        SCOPED_TRACE(error);
        Server server;
        server.listen();
        TcpTransport t(server.info(), false);
        ASSERT_TRUE(server.accept());
        server.write({1, 2});
        std::uint8_t in[2];
        std::uint32_t got = 7;
        failNextRecvWith = error;
        const auto start = Clock::now();
        EXPECT_FALSE(t.receiveWithTimeout(in, 2, got, 5000));
        EXPECT_LT(secondsSince(start), 4.0);
        EXPECT_EQ(failNextRecvWith, 0) << "no read was made";
        failNextRecvWith = 0;
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(t.isConnected());
        EXPECT_TRUE(t.receiveWithTimeout(in, 2, got, 5000));  // the bytes are still there
        EXPECT_EQ(got, 2u);
    }
}

TEST(TcpTransport, SilentPeerSpendsTheBudgetWithoutChangingState) {
    Server server;
    server.listen();
    TcpTransport t(server.info(), false);
    ASSERT_TRUE(server.accept());
    server.write({7});
    std::uint8_t in[2];
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(t.receiveWithTimeout(in, 2, got, 300));
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_EQ(got, 1u);
    EXPECT_TRUE(t.isConnected());
}

TEST(TcpTransport, UnconnectedReceiveSpendsTheBudget) {
    Server server;
    TcpTransport t(server.info(), true);
    ASSERT_FALSE(t.isConnected());
    std::uint8_t in[1];
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(t.receiveWithTimeout(in, 1, got, 200));
    EXPECT_GE(secondsSince(start), 0.15);
}

TEST(TcpTransport, PartialAnswerToReceiveReconnects) {
    Server server;
    server.listen();
    TcpTransport t(server.info(), true);
    ASSERT_TRUE(server.accept());
    server.write({1, 2});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint8_t in[4];
    std::uint32_t got = 0;
    EXPECT_FALSE(t.receive(in, 4, got));
    EXPECT_TRUE(server.accept());  // a fresh connection arrived
}

TEST(TcpTransport, PeerClosingEndsTheReadWithFalse) {
    Server server;
    server.listen();
    TcpTransport t(server.info(), true);
    ASSERT_TRUE(server.accept());
    std::thread peer([&] {
        server.write({5});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.closePeer();
    });
    std::uint8_t in[4];
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(t.receiveWithTimeout(in, 4, got, 30000));
    peer.join();
    EXPECT_LT(secondsSince(start), 15.0);
    EXPECT_EQ(got, 1u);

    // The next send does not write into the closed stream: it connects anew.
    const std::uint8_t b[] = {9};
    std::uint32_t sent = 0;
    EXPECT_FALSE(t.send(b, 1, sent));
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(t.send(b, 1, sent));
    EXPECT_EQ(server.read(1), std::vector<std::uint8_t>{9});
}

TEST(TcpTransport, ResetPeerFailsSendsWithoutKillingTheProcess) {
    for (bool probe : {true, false}) {
        SCOPED_TRACE(probe ? "probe" : "no probe");
        Server server;
        server.listen();
        TcpTransport t(server.info(), probe);
        ASSERT_TRUE(server.accept());
        server.resetPeer();
        // The read takes the reset; from then on the socket answers a send
        // with a broken pipe, which must not raise SIGPIPE.
        std::uint8_t in[1];
        std::uint32_t got = 0;
        EXPECT_FALSE(t.receiveWithTimeout(in, 1, got, 5000));
        std::vector<std::uint8_t> frame(1000, 0x42);
        std::uint32_t sent = 0;
        EXPECT_FALSE(t.send(frame.data(), frame.size(), sent));
        ASSERT_TRUE(server.accept());  // and it connected afresh
        EXPECT_TRUE(t.send(frame.data(), frame.size(), sent));
        EXPECT_EQ(sent, frame.size());
    }
}

// One send call: the socket's partial acceptance is a success with `sent`
// below the length; a socket with no room fails and connects afresh.
TEST(TcpTransport, SendTakesWhatOneCallAccepts) {
    Server server;
    server.listen();
    // Both ends' buffers are set by hand: the kernel grows them with the
    // window, on some machines past any size a test would send.
    ASSERT_TRUE(zu::testing::holdReceiveBuffer(zu::testing::ownSocket(server.info().port, 0)));
    TcpTransport t(server.info(), false);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(zu::testing::holdSendBuffer(zu::testing::ownSocket(0, server.info().port)));
    std::vector<std::uint8_t> frame(1000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    std::uint32_t sent = 0;
    EXPECT_TRUE(t.send(frame.data(), frame.size(), sent));
    EXPECT_EQ(sent, frame.size());
    EXPECT_TRUE(server.read(frame.size()) == frame);

    // The peer reads nothing. Far more than both ends' socket buffers can
    // hold: the socket takes part of it.
    std::vector<std::uint8_t> huge(64 * 1024 * 1024, 0x5A);
    EXPECT_TRUE(t.send(huge.data(), huge.size(), sent));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, huge.size());
    // Once the socket has no room at all, the send fails and connects afresh.
    int calls = 0;
    while (t.send(huge.data(), huge.size(), sent) && ++calls < 1000) {
    }
    EXPECT_LT(calls, 1000);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(server.accept());
}

TEST(TcpTransport, HostNamesAreNotResolved) {
    Server server;
    server.listen();
    // A name, and the short forms that only the older address parsers take.
    for (const char* host : {"localhost", "127.1", "0x7f.0.0.1"}) {
        SCOPED_TRACE(host);
        TcpTransport t({host, server.info().port}, true);
        EXPECT_FALSE(t.isConnected());
        EXPECT_FALSE(t.reconnect());
    }
}
