#include "boost_asio_client.h"
#include "boost_asio_client_send_receive_size_prefixed_msg.h"
#include "boost_asio_client_with_dedicated_thread.h"

#include "journal_file.h"
#include "wait_until.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>

namespace zu {
namespace tq {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using zu::tq::testing::JournalFile;
using zu::tq::testing::waitUntil;
using Exchange = BoostAsioClientSendReceiveSizePrefixedMsg;

Bytes frame(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out;
    out.reserve(4 + body.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A loopback peer that serves its connections one after another with a
// scripted handler, which gets the connection's number from 0.
class LoopbackPeer {
public:
    using Handler = std::function<void(tcp::socket&, int connection)>;

    explicit LoopbackPeer(Handler handler)
        : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), handler_(std::move(handler)) {
        thread_ = std::thread([this] {
            for (int n = 0;; ++n) {
                tcp::socket socket(io_);
                boost::system::error_code error;
                acceptor_.accept(socket, error);
                if (error || stopping_) return;
                connections_ = n + 1;
                try {
                    handler_(socket, n);
                } catch (const std::exception&) {
                }
            }
        });
    }
    ~LoopbackPeer() {
        stopping_ = true;
        // Wake the accept with one last connection.
        tcp::socket waker(io_);
        boost::system::error_code ignored;
        waker.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_; }

    static Bytes readFrame(tcp::socket& socket) {
        std::uint8_t head[4];
        asio::read(socket, asio::buffer(head));
        Bytes body(head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24));
        asio::read(socket, asio::buffer(body));
        return body;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

BoostAsioClientCtorCtx ctx(const JournalFile& journal, bool allowSendPendingData) {
    BoostAsioClientCtorCtx c;
    c.allowSendPendingData = allowSendPendingData;
    c.journal = journal.ptr();
    return c;
}

int freePort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

const auto kLimit = std::chrono::milliseconds(30000);

// Called in ASSERT_TRUE: an exchange that ran out its limit ends the test,
// as every further one would wait as long again.
::testing::AssertionResult inTime(const Exchange::MsgResultHolder& r) {
    if (r.error != asio::error::timed_out) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the exchange got neither an answer nor an error within "
                                         << kLimit.count() << " ms";
}

// An exchange sent right after start() goes through the I/O thread, which
// holds it until the connection is up; once connected, the caller's thread
// runs it on the socket itself. Each scenario below runs both ways.
enum class Path { WhileConnecting, Connected };
const Path kPaths[] = {Path::WhileConnecting, Path::Connected};

const char* name(Path path) { return path == Path::Connected ? "sent once connected" : "sent while connecting"; }

// Opened when a request is handed to the I/O thread; a task that waits for
// it there keeps the connection as it is until then.
class HandOffGate {
public:
    void open(bool hold) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holds_.push_back(hold);
        }
        opened_.notify_all();
    }
    // On the I/O thread; a minute at most, so a request that never comes
    // fails the test instead of holding it.
    void waitOpen() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait_for(lock, std::chrono::minutes(1), [this] { return !holds_.empty(); });
    }
    // Whether each request handed off was to wait for a connection made anew.
    std::vector<bool> holds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return holds_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    std::vector<bool> holds_;
};

std::shared_ptr<HandOffGate> watchHandOffs(Exchange& exchange) {
    auto gate = std::make_shared<HandOffGate>();
    exchange.setOnHandOff([gate](bool hold) { gate->open(hold); });
    return gate;
}

// Called in ASSERT_TRUE: a connection that never comes up ends the test,
// where each exchange would otherwise wait out its whole limit.
::testing::AssertionResult start(Exchange& exchange, int port, Path path) {
    if (path == Path::WhileConnecting) {
        // The connection cannot come up before the first request is handed
        // off, so that request certainly goes through the I/O thread.
        auto gate = watchHandOffs(exchange);
        asio::post(exchange.io(), [gate] { gate->waitOpen(); });
    }
    exchange.start("127.0.0.1", port);
    if (path == Path::WhileConnecting || waitUntil([&exchange] { return exchange.isConnected(); }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the connection was not up within 60 s";
}

TEST(ClientExchange, ReportsTheStateOfAConnectionThatIsNotUp) {
    JournalFile journal;
    {
        Exchange idle(ctx(journal, false), std::uint32_t(1024));
        EXPECT_EQ(idle.sendAndReceiveMsgSyncronously(frame({1}), kLimit).error.value(), 107);  // never started
    }
    {
        Exchange down(ctx(journal, false), std::uint32_t(1024));
        down.start("127.0.0.1", freePort());
        EXPECT_EQ(down.sendAndReceiveMsgSyncronously(frame({1}), kLimit).error.value(), 11);
    }
    {
        // The first send is held for the connection; a second one is refused,
        // and stopping drops the held one. The answers are waited for a
        // bounded time: one that never comes fails the test, and the
        // promises outlive the client, which may still answer as it goes.
        std::promise<int> first, second;
        std::future<int> firstAnswer = first.get_future(), secondAnswer = second.get_future();
        {
            Exchange held(ctx(journal, true), std::uint32_t(1024));
            held.start("127.0.0.1", freePort());
            held.sendAndReceiveMsgAsyncronously(frame({1}), [&first](const boost::system::error_code& e, const Bytes&) {
                first.set_value(e.value());
            });
            held.sendAndReceiveMsgAsyncronously(frame({2}), [&second](const boost::system::error_code& e, const Bytes&) {
                second.set_value(e.value());
            });
            EXPECT_EQ(secondAnswer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
                << "the second send was held as well, not refused";
            held.stop();
        }
        ASSERT_EQ(firstAnswer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the held send was never answered";
        EXPECT_EQ(firstAnswer.get(), 125);
        ASSERT_EQ(secondAnswer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(secondAnswer.get(), 11);
    }
    EXPECT_EQ(journal.text(), "");
}

// While nobody listens, every failed attempt is followed by a pause of
// 500 ms before the next one: the pauses begin that far apart, measured,
// with room for a busy machine but none for a pause many times as long.
TEST(ClientExchange, PausesHalfASecondAfterEachFailedAttempt) {
    struct Pause {
        std::chrono::steady_clock::time_point began;
        std::chrono::milliseconds length;
    };
    std::mutex mutex;
    std::condition_variable paused;
    std::vector<Pause> pauses;
    JournalFile journal;
    Exchange exchange(ctx(journal, false), std::uint32_t(1024));
    exchange.setOnPause([&](std::chrono::milliseconds length) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pauses.push_back({std::chrono::steady_clock::now(), length});
        }
        paused.notify_all();
    });
    exchange.start("127.0.0.1", freePort());
    std::vector<Pause> seen;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(paused.wait_for(lock, std::chrono::minutes(1), [&pauses] { return pauses.size() >= 4; }));
        seen = pauses;
    }
    exchange.stop();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].length, std::chrono::milliseconds(500));
        if (i == 0) continue;
        const auto apart = seen[i].began - seen[i - 1].began;
        EXPECT_GE(apart, std::chrono::milliseconds(500));
        EXPECT_LT(apart, std::chrono::milliseconds(2000));
    }
}

// A name that does not resolve is retried as a refused connection is:
// each failed attempt is followed by the pause before the next one. The
// name has an empty label, so the resolver refuses it without asking any
// name server: the test sends nothing off this machine.
TEST(ClientExchange, RetriesANameThatDoesNotResolveAfterEachPause) {
    std::mutex mutex;
    std::condition_variable paused;
    int pauses = 0;
    JournalFile journal;
    Exchange exchange(ctx(journal, false), std::uint32_t(1024));
    exchange.setOnPause([&](std::chrono::milliseconds length) {
        EXPECT_EQ(length, std::chrono::milliseconds(500));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++pauses;
        }
        paused.notify_all();
    });
    exchange.start("no-such..host", 12345);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(paused.wait_for(lock, std::chrono::seconds(30), [&pauses] { return pauses >= 2; }));
    lock.unlock();
    exchange.stop();
}

// Requests to connect anew while the client resolves the address, tries to
// connect or waits between attempts change nothing: no resolve begins
// anew, and the pauses stay 500 ms apart.
TEST(ClientConnection, AReconnectWhileNotConnectedKeepsThePause) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    // The I/O thread is held while the requests are made, so that the first
    // resolve, then the first connection attempt, cannot end before them.
    std::promise<void> release, releaseConnect;
    const std::shared_future<void> released = release.get_future().share();
    const std::shared_future<void> connectReleased = releaseConnect.get_future().share();
    asio::post(io, [released] { released.wait_for(std::chrono::minutes(1)); });
    std::thread ioThread([&io] { io.run(); });
    JournalFile journal;
    std::mutex mutex;
    std::condition_variable paused;
    std::vector<std::chrono::steady_clock::time_point> began;
    {
        BoostAsioClient client(io, journal.ptr(), false);
        client.setOnPause([&](std::chrono::milliseconds) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                began.push_back(std::chrono::steady_clock::now());
            }
            paused.notify_all();
        });
        std::atomic<int> resolves{0}, connects{0};
        client.setOnResolve([&resolves] { ++resolves; });
        client.setOnConnect([&io, &connects, connectReleased] {
            if (++connects == 1) asio::post(io, [connectReleased] { connectReleased.wait_for(std::chrono::minutes(1)); });
        });
        client.start("127.0.0.1", freePort());
        for (int i = 0; i < 3; ++i) client.reconnect();
        EXPECT_EQ(resolves.load(), 1) << "a reconnect while resolving began another resolve";
        release.set_value();
        EXPECT_TRUE(waitUntil([&connects] { return connects.load() == 1; }));
        for (int i = 0; i < 3; ++i) client.reconnect();
        EXPECT_EQ(resolves.load(), 1) << "a reconnect while connecting began another resolve";
        releaseConnect.set_value();
        std::atomic<bool> done{false};
        std::thread poke([&] {
            while (!done) {
                client.reconnect();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(paused.wait_for(lock, std::chrono::minutes(1), [&began] { return began.size() >= 3; }));
        }
        done = true;
        poke.join();
        client.stop();
    }
    work.reset();
    io.stop();
    ioThread.join();
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 1; i < began.size(); ++i) EXPECT_GE(began[i] - began[i - 1], std::chrono::milliseconds(500));
    EXPECT_EQ(journal.text(), "");
}

// A write that fails on a connection the daemon has reset (an exchange
// through the I/O thread) fails that exchange and has a new connection made
// at once, before any further request.
TEST(ClientExchange, AFailedWriteMakesTheConnectionAnewAtOnce) {
    std::atomic<bool> resetNow{false};
    LoopbackPeer peer([&resetNow](tcp::socket& s, int n) {
        if (n == 0) {
            waitUntil([&resetNow] { return resetNow.load(); });
            s.set_option(asio::socket_base::linger(true, 0));
            s.close();
            return;
        }
        for (;;) asio::write(s, asio::buffer(frame(LoopbackPeer::readFrame(s))));
    });
    JournalFile journal;
    Exchange exchange(ctx(journal, false), std::uint32_t(1024));
    ASSERT_TRUE(start(exchange, peer.port(), Path::Connected));
    resetNow = true;
    ASSERT_TRUE(waitUntil([&exchange] { return !exchange.isConnected(); }));
    std::promise<boost::system::error_code> failed;
    exchange.sendAndReceiveMsgAsyncronously(frame({1}), [&failed](const boost::system::error_code& e, const Bytes&) {
        failed.set_value(e);
    });
    const auto error = failed.get_future().get();
    EXPECT_TRUE(error == asio::error::connection_reset || error == asio::error::broken_pipe) << error.message();
    EXPECT_TRUE(waitUntil([&peer] { return peer.connections() == 2; }, std::chrono::seconds(20)));
}

// A read that fails on the I/O thread (the daemon closed the connection)
// fails its exchange and has a new connection made at once.
TEST(ClientExchange, AFailedReadMakesTheConnectionAnewAtOnce) {
    LoopbackPeer peer([](tcp::socket& s, int n) {
        LoopbackPeer::readFrame(s);
        if (n == 0) return;  // closes without an answer
        for (;;) LoopbackPeer::readFrame(s);
    });
    JournalFile journal;
    Exchange exchange(ctx(journal, false), std::uint32_t(1024));
    ASSERT_TRUE(start(exchange, peer.port(), Path::Connected));
    std::promise<boost::system::error_code> failed;
    exchange.sendAndReceiveMsgAsyncronously(frame({1}), [&failed](const boost::system::error_code& e, const Bytes&) {
        failed.set_value(e);
    });
    EXPECT_EQ(failed.get_future().get(), asio::error::eof);
    EXPECT_TRUE(waitUntil([&peer] { return peer.connections() == 2; }, std::chrono::seconds(20)));
}

TEST(ClientExchange, DeliversAnEmptyBodyAsItsFourBytes) {
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        LoopbackPeer peer([](tcp::socket& s, int) {
            LoopbackPeer::readFrame(s);
            asio::write(s, asio::buffer(frame({})));
            LoopbackPeer::readFrame(s);  // holds the connection until the client goes
        });
        JournalFile journal;
        Exchange exchange(ctx(journal, true), std::uint32_t(1024));
        ASSERT_TRUE(start(exchange, peer.port(), path));
        const auto r = exchange.sendAndReceiveMsgSyncronously(frame({1, 2}), kLimit);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.message, (Bytes{0, 0, 0, 0}));
    }
}

TEST(ClientExchange, JoinsAnAnswerThatComesInPieces) {
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        LoopbackPeer peer([](tcp::socket& s, int) {
            for (;;) {
                const Bytes answer = frame(LoopbackPeer::readFrame(s));
                for (std::uint8_t byte : answer) {
                    asio::write(s, asio::buffer(&byte, 1));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        JournalFile journal;
        Exchange exchange(ctx(journal, true), std::uint32_t(1024));
        ASSERT_TRUE(start(exchange, peer.port(), path));
        for (const Bytes& body : {Bytes{1, 2, 3}, Bytes(300, 0x42)}) {
            const auto r = exchange.sendAndReceiveMsgSyncronously(frame(body), kLimit);
            ASSERT_TRUE(inTime(r));
            EXPECT_FALSE(r.error) << r.error.message();
            EXPECT_EQ(r.message, frame(body));
        }
        EXPECT_EQ(peer.connections(), 1);
    }
}

TEST(ClientExchange, RefusesAnOversizeAnswerAndStartsANewConnection) {
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        LoopbackPeer peer([](tcp::socket& s, int n) {
            for (;;) {
                LoopbackPeer::readFrame(s);
                if (n == 0)
                    asio::write(s, asio::buffer(frame(Bytes(17, 0xEE))));  // one byte over
                else
                    asio::write(s, asio::buffer(frame(Bytes(16, 0x11))));
            }
        });
        JournalFile journal;
        Exchange exchange(ctx(journal, true), std::uint32_t(16));
        ASSERT_TRUE(start(exchange, peer.port(), path));
        EXPECT_EQ(exchange.sendAndReceiveMsgSyncronously(frame({1}), kLimit).error.value(), 105);
        EXPECT_EQ(journal.count("StateRecvSizePrefix: size prefixed message bodySize=17 > maxAllowedMessageBodySize=16 ()"),
                  1);
        const auto r = exchange.sendAndReceiveMsgSyncronously(frame({2}), kLimit);
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.message, frame(Bytes(16, 0x11)));
        EXPECT_EQ(peer.connections(), 2);
    }
}

TEST(ClientExchange, TimesOutAndNeverTakesTheLateAnswerForTheNextOne) {
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        std::atomic<int> silent{-1};
        LoopbackPeer peer([&silent](tcp::socket& s, int n) {
            if (n == 0) silent = s.native_handle();
            for (;;) {
                const Bytes request = LoopbackPeer::readFrame(s);
                if (n == 0) continue;  // the first connection never answers
                asio::write(s, asio::buffer(frame(request)));
            }
        });
        JournalFile journal;
        Exchange exchange(ctx(journal, true), std::uint32_t(1024));
        ASSERT_TRUE(start(exchange, peer.port(), path));
        // Waited for a bounded time: an exchange that outlives its limit
        // fails the test, and the silent connection is then broken, which
        // ends the exchange.
        auto first = std::async(std::launch::async, [&exchange] {
            return exchange.sendAndReceiveMsgSyncronously(frame({1}), std::chrono::milliseconds(300));
        });
        if (first.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange with a limit of 300 ms still waits after 30 s";
            ::shutdown(silent.load(), SHUT_RDWR);
        }
        const auto r = first.get();
        EXPECT_EQ(r.error.value(), 110);
        const auto next = exchange.sendAndReceiveMsgSyncronously(frame({2}), kLimit);
        EXPECT_FALSE(next.error) << next.error.message();
        EXPECT_EQ(next.message, frame({2}));
        EXPECT_EQ(peer.connections(), 2);
    }
}

// Each exchange keeps to its own limit, also right after one with a longer
// limit on the same connection.
TEST(ClientExchange, AShortLimitAfterALongOneStillEndsInTime) {
    LoopbackPeer peer([](tcp::socket& s, int) {
        asio::write(s, asio::buffer(frame(LoopbackPeer::readFrame(s))));
        for (;;) LoopbackPeer::readFrame(s);  // then silent
    });
    JournalFile journal;
    Exchange exchange(ctx(journal, true), std::uint32_t(1024));
    ASSERT_TRUE(start(exchange, peer.port(), Path::Connected));
    EXPECT_FALSE(exchange.sendAndReceiveMsgSyncronously(frame({1}), std::chrono::milliseconds(120000)).error);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange.sendAndReceiveMsgSyncronously(frame({2}), std::chrono::milliseconds(300)).error.value(), 110);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
}

// Whatever came of the answer goes with the connection: the next request
// finds nothing of it, and so nothing unasked.
TEST(ClientExchange, FailsWithTheReadErrorWhenThePeerClosesAndReconnects) {
    for (const Bytes& sent : {Bytes{}, Bytes{8, 0, 0, 0, 1, 2, 3}}) {
        for (const Path path : kPaths) {
            SCOPED_TRACE(std::string(name(path)) + (sent.empty() ? "" : ", closed mid-answer"));
            LoopbackPeer peer([&sent](tcp::socket& s, int n) {
                const Bytes request = LoopbackPeer::readFrame(s);
                if (n == 0) {
                    if (!sent.empty()) asio::write(s, asio::buffer(sent));
                    return;  // closes without a whole answer
                }
                asio::write(s, asio::buffer(frame(request)));
                LoopbackPeer::readFrame(s);
            });
            JournalFile journal;
            Exchange exchange(ctx(journal, true), std::uint32_t(1024));
            ASSERT_TRUE(start(exchange, peer.port(), path));
            const auto first = exchange.sendAndReceiveMsgSyncronously(frame({1}), kLimit);
            ASSERT_TRUE(inTime(first));
            EXPECT_EQ(first.error, asio::error::eof);
            const auto r = exchange.sendAndReceiveMsgSyncronously(frame({3}), kLimit);
            ASSERT_TRUE(inTime(r));
            EXPECT_FALSE(r.error) << r.error.message();
            EXPECT_EQ(peer.connections(), 2);
            EXPECT_EQ(journal.text(), "");
        }
    }
}

// A read on the I/O thread that fails (the peer closes, or the answer is
// over the maximum) has the connection made anew, and the next request
// waits for the new one, also where sends while not connected fail at once:
// it was made while connected.
TEST(ClientExchange, ARequestAfterAFailedReadOnTheIoThreadWaitsForTheNewConnection) {
    const struct {
        const char* what;
        Bytes sent;  // before the peer closes, or its answer
        bool oversize;
        boost::system::error_code error;
    } cases[] = {
        {"the peer closes", {}, false, asio::error::eof},
        // What came of the answer is dropped with it, not taken for bytes
        // the daemon sent unasked.
        {"the peer closes mid-answer", {8, 0, 0, 0, 1, 2, 3}, false, asio::error::eof},
        {"an oversize answer", frame(Bytes(17, 0xEE)), true,
         boost::system::error_code(asio::error::no_buffer_space, boost::system::system_category())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPeer peer([&c](tcp::socket& s, int n) {
            if (n == 0) {
                LoopbackPeer::readFrame(s);
                if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
                if (!c.oversize) return;  // closes without an answer
            }
            for (;;) asio::write(s, asio::buffer(frame(LoopbackPeer::readFrame(s))));
        });
        JournalFile journal;
        Exchange exchange(ctx(journal, false), std::uint32_t(16));
        ASSERT_TRUE(start(exchange, peer.port(), Path::Connected));
        const auto gate = watchHandOffs(exchange);
        std::promise<boost::system::error_code> failed;
        // The completion runs on the I/O thread after the read failed, and
        // holds the connection down until the next request is handed off.
        exchange.sendAndReceiveMsgAsyncronously(frame({1}), [&failed, gate](const boost::system::error_code& e,
                                                                            const Bytes&) {
            failed.set_value(e);
            gate->waitOpen();
        });
        EXPECT_EQ(failed.get_future().get(), c.error);
        const auto r = exchange.sendAndReceiveMsgSyncronously(frame({2}), kLimit);
        EXPECT_EQ(gate->holds(), std::vector<bool>{true});
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.message, frame({2}));
        EXPECT_EQ(peer.connections(), 2);
        EXPECT_EQ(journal.count("bytes arrived from the daemon unasked; the connection is made anew"), 0);
    }
}

// Until the client's side has acknowledged every byte written, so they wait
// in its socket.
void waitUntilDelivered(tcp::socket& socket) {
    waitUntil([&socket] {
        int unacknowledged = 0;
        return ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
    });
}

// The peer only answers, so a frame it sends unasked (an answer sent twice,
// or a frame before any request) is never taken for an answer: the client
// drops the connection before its next request and sends that on a new one.
TEST(ClientExchange, NeverTakesAFrameSentUnaskedForAnAnswer) {
    enum class Stray { TwiceInOneWrite, AgainAfterTheAnswer, BeforeAnyRequest };
    const struct {
        const char* what;
        Stray stray;
        Path firstExchange;
    } cases[] = {
        {"answer sent twice in one write, read by the I/O thread", Stray::TwiceInOneWrite, Path::WhileConnecting},
        {"answer sent twice in one write, read by the caller", Stray::TwiceInOneWrite, Path::Connected},
        {"answer sent again after it was read", Stray::AgainAfterTheAnswer, Path::Connected},
        {"frame sent before any request", Stray::BeforeAnyRequest, Path::Connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> firstAnswered{false};
        std::atomic<bool> strayDelivered{false};
        LoopbackPeer peer([&c, &firstAnswered, &strayDelivered](tcp::socket& s, int n) {
            const bool misbehave = n == 0;
            if (misbehave && c.stray == Stray::BeforeAnyRequest) {
                asio::write(s, asio::buffer(frame({9, 9})));
                waitUntilDelivered(s);
                strayDelivered = true;
            }
            for (;;) {
                const Bytes answer = frame(LoopbackPeer::readFrame(s));
                Bytes written = answer;
                if (misbehave && c.stray == Stray::TwiceInOneWrite)
                    written.insert(written.end(), answer.begin(), answer.end());
                asio::write(s, asio::buffer(written));
                if (misbehave && c.stray == Stray::AgainAfterTheAnswer) {
                    waitUntil([&firstAnswered] { return firstAnswered.load(); });
                    asio::write(s, asio::buffer(answer));
                    waitUntilDelivered(s);
                    strayDelivered = true;
                }
            }
        });
        JournalFile journal;
        // Held sends only where the first one needs it: the request after
        // the drop waits for the new connection either way.
        Exchange exchange(ctx(journal, c.firstExchange == Path::WhileConnecting), std::uint32_t(1024));
        ASSERT_TRUE(start(exchange, peer.port(), c.firstExchange));
        if (c.stray != Stray::BeforeAnyRequest) {
            const auto first = exchange.sendAndReceiveMsgSyncronously(frame({1}), kLimit);
            EXPECT_FALSE(first.error) << first.error.message();
            EXPECT_EQ(first.message, frame({1}));
            firstAnswered = true;
        }
        if (c.stray != Stray::TwiceInOneWrite) {
            ASSERT_TRUE(waitUntil([&strayDelivered] { return strayDelivered.load(); }));
        }
        for (const Bytes& body : {Bytes{2}, Bytes{3}}) {
            const auto r = exchange.sendAndReceiveMsgSyncronously(frame(body), kLimit);
            EXPECT_FALSE(r.error) << r.error.message();
            EXPECT_EQ(r.message, frame(body));
        }
        EXPECT_EQ(peer.connections(), 2);
        EXPECT_EQ(journal.count("bytes arrived from the daemon unasked; the connection is made anew"), 1);
    }
}

// A peer that sends a byte more after every answer: each exchange after the
// first finds it waiting; the first such line is written, the others are
// counted, and the count is written when the window ends, with no exchange
// to bring it.
TEST(ClientExchange, WritesTheCountOfABurstOfUnaskedBytesWhenItsWindowEnds) {
    LoopbackPeer peer([](tcp::socket& s, int) {
        for (;;) {
            Bytes answer = frame(LoopbackPeer::readFrame(s));
            answer.push_back(0);
            asio::write(s, asio::buffer(answer));
        }
    });
    JournalFile journal;
    // A window the five exchanges fit in however busy the machine.
    Exchange exchange(ctx(journal, true), std::uint32_t(1024), std::chrono::milliseconds(3000));
    ASSERT_TRUE(start(exchange, peer.port(), Path::Connected));
    for (std::uint8_t body = 1; body <= 5; ++body) {
        const auto r = exchange.sendAndReceiveMsgSyncronously(frame({body}), kLimit);
        EXPECT_FALSE(r.error) << r.error.message();
        EXPECT_EQ(r.message, frame({body}));
    }
    const std::string line = "bytes arrived from the daemon unasked; the connection is made anew";
    EXPECT_EQ(journal.count(line), 1);
    EXPECT_TRUE(waitUntil([&] { return journal.count("repeated 3 times within 3000 ms, the last: " + line) == 1; }));
    EXPECT_EQ(peer.connections(), 5);
}

// A peer whose every answer is one byte over the maximum: each exchange
// fails and the next goes out on a new connection; the first oversize line
// is written, the others are counted, and the count is written when the
// exchange layer goes.
TEST(ClientExchange, CountsABurstOfOversizeAnswers) {
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        LoopbackPeer peer([](tcp::socket& s, int) {
            for (;;) {
                LoopbackPeer::readFrame(s);
                asio::write(s, asio::buffer(frame(Bytes(17, 0xEE))));
            }
        });
        JournalFile journal;
        auto exchange = std::make_unique<Exchange>(ctx(journal, true), std::uint32_t(16), std::chrono::minutes(1));
        ASSERT_TRUE(start(*exchange, peer.port(), path));
        for (std::uint8_t body = 1; body <= 5; ++body)
            EXPECT_EQ(exchange->sendAndReceiveMsgSyncronously(frame({body}), kLimit).error.value(), 105);
        const std::string line =
            "StateRecvSizePrefix: size prefixed message bodySize=17 > maxAllowedMessageBodySize=16 ()";
        EXPECT_EQ(journal.count(line), 1);
        exchange.reset();
        EXPECT_EQ(journal.count("repeated 4 times within 60000 ms, the last: " + line), 1);
    }
}

// The I/O thread takes the socket back from the caller's direct exchanges
// for one of its own, and gives it up again after.
TEST(ClientExchange, MixesExchangesThroughTheIoThreadWithDirectOnes) {
    LoopbackPeer peer([](tcp::socket& s, int) {
        for (;;) asio::write(s, asio::buffer(frame(LoopbackPeer::readFrame(s))));
    });
    JournalFile journal;
    Exchange exchange(ctx(journal, false), std::uint32_t(1024));
    ASSERT_TRUE(start(exchange, peer.port(), Path::Connected));
    EXPECT_EQ(exchange.sendAndReceiveMsgSyncronously(frame({1}), kLimit).message, frame({1}));
    std::promise<Bytes> viaIoThread;
    exchange.sendAndReceiveMsgAsyncronously(frame({2}), [&viaIoThread](const boost::system::error_code& e,
                                                                       const Bytes& bytes) {
        viaIoThread.set_value(e ? Bytes{} : bytes);
    });
    EXPECT_EQ(viaIoThread.get_future().get(), frame({2}));
    EXPECT_EQ(exchange.sendAndReceiveMsgSyncronously(frame({3}), kLimit).message, frame({3}));
    EXPECT_EQ(peer.connections(), 1);
}

TEST(ClientExchange, FailsWaitingAndLaterExchangesOnceTheIoThreadIsGone) {
    LoopbackPeer peer([](tcp::socket& s, int) {
        for (;;) LoopbackPeer::readFrame(s);  // never answers
    });
    JournalFile journal;
    Exchange exchange(ctx(journal, true), std::uint32_t(1024));
    exchange.start("127.0.0.1", peer.port());
    std::promise<int> waiting;
    exchange.sendAndReceiveMsgAsyncronously(frame({1}), [&waiting](const boost::system::error_code& e, const Bytes&) {
        waiting.set_value(e.value());
    });
    asio::post(exchange.io(), [] { throw std::runtime_error("handler failed"); });
    EXPECT_EQ(waiting.get_future().get(), 125);
    EXPECT_EQ(exchange.sendAndReceiveMsgSyncronously(frame({2}), kLimit).error.value(), 125);
    EXPECT_EQ(journal.count("std::exception \"handler failed\""), 1);
    exchange.stop();
}

TEST(ClientIoThread, WritesTheExceptionThatEndsItAndReportsItsEnd) {
    const struct {
        std::function<void()> handler;
        const char* line;
    } cases[] = {
        {[] { throw std::runtime_error("100% broken"); }, "std::exception \"100% broken\""},
        {[] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        JournalFile journal;
        BoostAsioClientWithDedicatedThread thread(journal.ptr());
        std::promise<void> ended;
        thread.setOnEnded([&ended] { ended.set_value(); });
        asio::post(thread.io(), c.handler);
        ended.get_future().get();
        EXPECT_TRUE(thread.ended());
        EXPECT_EQ(journal.count(c.line), 1);
        const std::string text = journal.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// An event no state of the connection takes leaves one line naming it and the
// state, and changes nothing; one a state ignores leaves none. The
// io_context never runs, so the connection stays where the events put it.
TEST(ClientConnection, WritesTheEventNoStateTakes) {
    const std::string prefix = "tarvi-reader client state machine unconsumed event zu::tq::boost_asio_client_impl::";
    struct Case {
        const char* name;
        std::function<void(BoostAsioClient&)> events;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"stop while idle", [](BoostAsioClient& c) { c.stop(); }, "EvDoStop: zu::tq::boost_asio_client_impl::StateIdle"},
        {"reconnect while idle", [](BoostAsioClient& c) { c.reconnect(); },
         "EvDoReconnect: zu::tq::boost_asio_client_impl::StateIdle"},
        {"start while active",
         [](BoostAsioClient& c) {
             c.start("127.0.0.1", 1);
             c.start("127.0.0.1", 1);
         },
         "EvDoStart: zu::tq::boost_asio_client_impl::StateActiveResolving"},
        // Not connected yet: a reconnection has nothing to do.
        {"reconnect while resolving",
         [](BoostAsioClient& c) {
             c.start("127.0.0.1", 1);
             c.reconnect();
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JournalFile journal;
        asio::io_context io;
        BoostAsioClient client(io, journal.ptr(), false);
        c.events(client);
        const std::string text = journal.text();
        if (c.line.empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(journal.count(prefix + c.line), 1);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

}  // namespace
}  // namespace tq
}  // namespace zu
