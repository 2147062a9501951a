#include "zu/utilkit/serial_transport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

using transport::SerialTransport;
using Clock = std::chrono::steady_clock;

namespace {

// A pseudo-terminal pair: the transport opens the slave by its path, the
// test plays the peer on the master.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    }
    ~Pty() { hangUp(); }
    const std::string& path() const { return path_; }
    bool ok() const { return master_ >= 0 && !path_.empty(); }

    void write(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads what the transport sent, waiting up to a generous limit.
    std::vector<std::uint8_t> read(std::size_t count) {
        std::vector<std::uint8_t> out;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (out.size() < count && Clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void hangUp() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // The line's own settings and input queue, seen through a descriptor of
    // our own on the transport's side.
    termios settings() const {
        termios tio{};
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        return tio;
    }
    // Waits until the transport has taken every byte written to it.
    bool waitUntilTaken() const {
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int queued = -1;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (fd >= 0 && Clock::now() < end && (::ioctl(fd, FIONREAD, &queued) != 0 || queued != 0))
            std::this_thread::yield();
        if (fd >= 0) ::close(fd);
        return queued == 0;
    }

private:
    int master_ = -1;
    std::string path_;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Set on a thread, the next read that thread makes fails with this errno
// instead of reading.
thread_local int failNextReadWith = 0;
// Set on a thread, that thread's waits are not made: each records the time
// it asks for and finds the line silent at once.
thread_local std::vector<int>* waitsAsked = nullptr;

}  // namespace

// Every read of the program comes here first: errors a pseudo-terminal never
// gives are made on demand.
extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t length) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    if (const int e = failNextReadWith) {
        failNextReadWith = 0;
        errno = e;
        return -1;
    }
    return real(fd, buffer, length);
}

// Every wait of the program comes here first: a silent line without the wait.
extern "C" __attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    using Poll = int (*)(pollfd*, nfds_t, int);
    static const auto real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
    if (auto* asked = waitsAsked) {
        asked->push_back(timeoutMs);
        return 0;
    }
    return real(fds, count, timeoutMs);
}

TEST(SerialTransport, ExchangesBytesWithThePeer) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    EXPECT_FALSE(t.isOpen());  // opened by the first operation

    std::uint32_t sent = 99;
    EXPECT_TRUE(t.send(nullptr, 0, sent));
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(t.isOpen());

    // Bytes that would be mangled by a cooked line: CR, LF, ^C, ^S, 0xFF.
    const std::vector<std::uint8_t> frame = {0x02, 0x0D, 0x0A, 0x03, 0x13, 0x11, 0xFF, 0x00, 0x7F};
    ASSERT_TRUE(t.send(frame.data(), frame.size(), sent));
    EXPECT_EQ(sent, frame.size());
    EXPECT_EQ(pty.read(frame.size()), frame);

    pty.write(frame);
    std::vector<std::uint8_t> in(frame.size());
    std::uint32_t got = 0;
    ASSERT_TRUE(t.receiveWithTimeout(in.data(), in.size(), got, 5000));
    EXPECT_EQ(got, frame.size());
    EXPECT_EQ(in, frame);
}

TEST(SerialTransport, SendsABufferLargerThanTheLineQueue) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    std::vector<std::uint8_t> big(64 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> seen;
    std::thread peer([&] { seen = pty.read(big.size()); });
    std::uint32_t sent = 0;
    EXPECT_TRUE(t.send(big.data(), big.size(), sent));
    peer.join();
    EXPECT_EQ(sent, big.size());
    EXPECT_EQ(seen, big);
}

// A peer that stops reading (a stalled terminal, a stuck USB bridge): the
// send gives up within its budget instead of holding the caller for ever.
TEST(SerialTransport, SendToAPeerThatStoppedReadingEndsWithinTheBudget) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    const std::vector<std::uint8_t> big(1024 * 1024, 0x55);  // far more than the line queues hold
    auto sending = std::async(std::launch::async, [&] {
        std::uint32_t sent = 0;
        const bool ok = t.send(big.data(), static_cast<std::uint32_t>(big.size()), sent);
        return std::make_pair(ok, sent);
    });
    const bool ended = sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) pty.hangUp();  // frees a send blocked for ever, so the test can end
    const auto result = sending.get();
    ASSERT_TRUE(ended) << "the send never gave up";
    EXPECT_FALSE(result.first);
    EXPECT_LT(result.second, big.size());
    EXPECT_FALSE(t.isOpen());
}

TEST(SerialTransport, CollectsAnAnswerThatComesLateAndInPieces) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.reconnect());
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write({1, 2});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write({3});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write({4, 5});
    });
    std::uint8_t in[5] = {};
    std::uint32_t got = 0;
    EXPECT_TRUE(t.receiveWithTimeout(in, 5, got, 10000));
    peer.join();
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(SerialTransport, SilentPeerEndsTheReadWithinTheBudget) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.reconnect());
    std::uint8_t in[4];
    std::uint32_t got = 7;

    EXPECT_FALSE(t.receiveWithTimeout(in, 4, got, 0));
    EXPECT_EQ(got, 0u);

    pty.write({9, 9});
    const auto start = Clock::now();
    EXPECT_FALSE(t.receiveWithTimeout(in, 4, got, 300));
    EXPECT_EQ(got, 2u);  // what did arrive is reported
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_TRUE(t.isOpen());  // a time-out does not close the line

    // receive() has its own limit of a second and closes the line on failure.
    const auto start2 = Clock::now();
    EXPECT_FALSE(t.receive(in, 4, got));
    EXPECT_LT(secondsSince(start2), 10.0);
    EXPECT_FALSE(t.isOpen());
}

// receive() waits for a silent line no longer than a second.
TEST(SerialTransport, ReceiveWaitsAtMostASecond) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.reconnect());
    std::uint8_t in[4];
    std::uint32_t got = 7;
    std::vector<int> asked;
    waitsAsked = &asked;
    const bool received = t.receive(in, 4, got);
    waitsAsked = nullptr;
    EXPECT_FALSE(received);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_LE(asked[0], 1000);
    EXPECT_GT(asked[0], 500);
    EXPECT_FALSE(t.isOpen());
}

// receive() gives the whole answer one second from the call, however many
// reads it takes; past that it closes the line and tells what did arrive.
TEST(SerialTransport, ReceiveCollectsPiecesWithinASecondOnly) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.reconnect());

    std::uint8_t in[5] = {};
    std::uint32_t got = 0;
    auto start = Clock::now();
    auto receiving = std::async(std::launch::async, [&] { return t.receive(in, 5, got); });
    // Each piece once the last one was taken and the call has run a while.
    const std::vector<std::vector<std::uint8_t>> pieces = {{1, 2}, {3}, {4, 5}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        while (secondsSince(start) < 0.3 * static_cast<double>(i)) std::this_thread::yield();
        pty.write(pieces[i]);
        if (i + 1 < pieces.size()) {
            ASSERT_TRUE(pty.waitUntilTaken());
        }
    }
    EXPECT_TRUE(receiving.get());
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(t.isOpen());

    start = Clock::now();
    receiving = std::async(std::launch::async, [&] { return t.receive(in, 4, got); });
    pty.write({7});
    ASSERT_TRUE(pty.waitUntilTaken());
    EXPECT_FALSE(receiving.get());
    const double took = secondsSince(start);
    EXPECT_GE(took, 0.99);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(in[0], 7);
    EXPECT_FALSE(t.isOpen());
}

// A failed read ends the wait with false. Only a hung-up line is closed (and
// opened again by the next operation); a line that merely had nothing to
// give yet is waited on again.
TEST(SerialTransport, ReadErrorsEndTheWaitAndCloseOnlyAHungUpLine) {
    struct Case {
        int error;
        bool ends;    // the call returns false
        bool closes;  // and the line is closed
    };
    const Case cases[] = {{EINVAL, true, false}, {ENOMEM, true, false}, {EIO, true, true},
                          {EAGAIN, false, false}, {EINTR, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        SerialTransport t(pty.path());
        ASSERT_TRUE(t.reconnect());
        pty.write({1, 2});
        std::uint8_t in[2] = {};
        std::uint32_t got = 7;
        failNextReadWith = c.error;
        const bool ok = t.receiveWithTimeout(in, 2, got, 5000);
        EXPECT_EQ(failNextReadWith, 0) << "no read was made";
        failNextReadWith = 0;
        EXPECT_EQ(ok, !c.ends);
        EXPECT_EQ(t.isOpen(), !c.closes);
        if (c.ends && !c.closes) {
            EXPECT_EQ(got, 0u);
            EXPECT_TRUE(t.receiveWithTimeout(in, 2, got, 5000));  // the bytes are still there
        }
        EXPECT_EQ(got, c.closes ? 0u : 2u);
        if (!c.closes) {
            EXPECT_EQ(std::vector<std::uint8_t>(in, in + 2), (std::vector<std::uint8_t>{1, 2}));
        }
    }
}

TEST(SerialTransport, PeerHangingUpEndsTheReadAtOnce) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.reconnect());
    std::thread peer([&] {
        pty.write({1});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.hangUp();
    });
    std::uint8_t in[4];
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(t.receiveWithTimeout(in, 4, got, 30000));
    peer.join();
    EXPECT_LT(secondsSince(start), 15.0);  // not the whole budget, and no endless loop
    EXPECT_LE(got, 1u);
}

TEST(SerialTransport, MissingDeviceFailsUntilItAppears) {
    char dir[] = "/tmp/zu_serial_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/ttyTEST";
    SerialTransport t(link);
    std::uint8_t b[1] = {0x55};
    std::uint32_t n = 0;
    EXPECT_FALSE(t.send(b, 1, n));
    EXPECT_FALSE(t.receiveWithTimeout(b, 1, n, 0));
    EXPECT_FALSE(t.reconnect());
    EXPECT_FALSE(t.setBlocking(false));

    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    EXPECT_TRUE(t.send(b, 1, n));
    EXPECT_EQ(pty.read(1), std::vector<std::uint8_t>{0x55});
    ::unlink(link.c_str());
    ::rmdir(dir);
}

TEST(SerialTransport, OpensTheLineRawAt115200) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.reconnect());
    const termios tio = pty.settings();
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), CS8 | CLOCAL | CREAD);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VTIME], 20);
    EXPECT_EQ(tio.c_cc[VMIN], 1);

    struct Case {
        bool blocking;
        int vmin;
    };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.blocking);
        ASSERT_TRUE(t.setBlocking(c.blocking));
        const termios now = pty.settings();
        EXPECT_EQ(now.c_cc[VMIN], c.vmin);
        EXPECT_EQ(now.c_cc[VTIME], 20);
    }
}

TEST(SerialTransport, NonBlockingModeKeepsReadsShort) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SerialTransport t(pty.path());
    ASSERT_TRUE(t.setBlocking(false));
    std::uint8_t in[2];
    std::uint32_t got = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(t.receive(in, 2, got));
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_TRUE(t.setBlocking(true));
    pty.write({4, 2});
    EXPECT_TRUE(t.receive(in, 2, got));
    EXPECT_EQ(got, 2u);
}
