// Round trip of a small request (the SAM slot count) through the client
// library and the daemon's server, processor and test SAM on loopback,
// beside the physical limit: a raw TCP echo of the same frame sizes on the
// same loopback. Also the load of fifty concurrent clients, in requests per
// second, beside fifty clients of a one-thread echo server (the daemon too
// serves every connection on one thread), and through the client library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <zu/tq/abstract_platform.h>
#include <zu/tqc/tarvi_reader_client.h>

#include "autotests_sam.h"
#include "in_process_daemon.h"
#include "loopback_echo.h"
#include "request_builders.h"
#include "tarvi_reader_message_processor.h"

namespace {

using zu::bench::connectLoopback;
using zu::bench::EchoServer;
using zu::bench::Latencies;
using zu::bench::listenLoopback;

class BenchPlatform : public zu::tq::AbstractPlatform {
public:
    BenchPlatform() : AbstractPlatform(zu::FileJournalPtr()) { sam_ = boost::make_shared<zu::tq::AutotestsSAM>(); }
    std::pair<bool, zu::tq::HwInfo> hwInfo() override { return {true, zu::tq::defaultHwInfoTexts()}; }
    bool rebootSystem() override { return false; }
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t) override { return {false, 0}; }
};

zu::bench::DaemonServer& daemon() {
    static const auto server = zu::bench::serveOnLoopback(boost::make_shared<BenchPlatform>());
    return *server;
}

std::unique_ptr<zu::tqc::TarviReaderClient> connectClient() { return zu::bench::connectClient(daemon().port()); }

void BM_DaemonRoundTrip(benchmark::State& state) {
    auto client = connectClient();
    std::int64_t failed = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.start();
        if (client->samGetCardSlotCount() != 1) ++failed;
        latencies.stop();
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_DaemonRoundTrip)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

std::size_t answerSizeOf(const std::vector<std::uint8_t>& request) {
    zu::tqd::TarviReaderMessageProcessor processor(boost::make_shared<BenchPlatform>(), zu::FileJournalPtr());
    return processor.processMessage(request).size();
}

void BM_RawTcpEchoSameSizes(benchmark::State& state) {
    zu::bench::echoRoundTrips(state, zu::tq::testing::sampleRequest(20).size(),
                              answerSizeOf(zu::tq::testing::sampleRequest(20)));
}
BENCHMARK(BM_RawTcpEchoSameSizes)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

// The daemon alone: the same request frame from a plain blocking socket, so
// the client library's threads are out of the measurement.
void BM_DaemonRoundTripBlockingSocket(benchmark::State& state) {
    const std::vector<std::uint8_t> request = zu::tq::testing::sampleRequest(20);
    const int s = connectLoopback(daemon().port());
    std::vector<char> answer(4096);
    std::int64_t failed = 0;
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.start();
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        if (!EchoServer::readAll(s, answer.data(), 4)) ++failed;
        const std::size_t size = static_cast<std::uint8_t>(answer[0]) | static_cast<std::uint8_t>(answer[1]) << 8;
        if (size > answer.size() - 4 || !EchoServer::readAll(s, answer.data() + 4, size)) ++failed;
        latencies.stop();
    }
    ::close(s);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_DaemonRoundTripBlockingSocket)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

// Fifty connections served by one thread with epoll: each complete request
// gets an answer of the daemon's answer size. What one server thread can do
// on this loopback with no work per request.
class EpollEchoServer {
public:
    EpollEchoServer(std::size_t requestSize, std::size_t answerSize)
        : requestSize_(requestSize), answer_(answerSize, 'a') {
        listen_ = listenLoopback(SOCK_NONBLOCK, 128, port_);
        epoll_ = ::epoll_create1(0);
        ::pipe(wake_);
        add(listen_);
        add(wake_[0]);
        thread_ = std::thread([this] { serve(); });
    }
    ~EpollEchoServer() {
        const char stop = 's';
        ::write(wake_[1], &stop, 1);
        thread_.join();
        for (int fd : {listen_, epoll_, wake_[0], wake_[1]}) ::close(fd);
    }
    std::uint16_t port() const { return port_; }

private:
    void add(int fd) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    void serve() {
        std::vector<std::size_t> pending(4096, 0);  // request bytes received, by descriptor
        std::vector<char> in(64 * 1024);
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_[0]) return;
                if (fd == listen_) {
                    for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        const int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        if (static_cast<std::size_t>(c) >= pending.size()) pending.resize(c + 1);
                        pending[c] = 0;
                        add(c);
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, in.data(), in.size(), 0);
                if (got <= 0) {
                    if (got < 0 && errno == EAGAIN) continue;
                    ::close(fd);
                    continue;
                }
                pending[fd] += static_cast<std::size_t>(got);
                // The client waits for each answer, so it always fits the
                // socket's send buffer.
                for (; pending[fd] >= requestSize_; pending[fd] -= requestSize_)
                    ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
        }
    }

    std::size_t requestSize_;
    std::vector<char> answer_;
    int listen_ = -1, epoll_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Fifty blocking clients, each sending the request and reading an answer of
// answerSize bytes, a fixed number of times; reports the rate and the
// answers that did not come.
void fiftyRawClients(benchmark::State& state, std::uint16_t port, std::size_t answerSize) {
    constexpr int kClients = 50;
    constexpr int kRequests = 200;
    const std::vector<std::uint8_t> request = zu::tq::testing::sampleRequest(20);
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) sockets.push_back(connectLoopback(port));
    std::int64_t lost = 0;
    for (auto _ : state) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int s : sockets)
            threads.emplace_back([&, s] {
                std::vector<char> answer(answerSize);
                for (int r = 0; r < kRequests; ++r) {
                    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request.size()))
                        return;
                    if (!EchoServer::readAll(s, answer.data(), answer.size())) return;
                    ++answered;
                }
            });
        for (auto& t : threads) t.join();
        lost += kClients * kRequests - answered.load();
    }
    for (int s : sockets) ::close(s);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(kClients * kRequests) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_FiftyRawClientsDaemon(benchmark::State& state) {
    fiftyRawClients(state, daemon().port(), answerSizeOf(zu::tq::testing::sampleRequest(20)));
}
BENCHMARK(BM_FiftyRawClientsDaemon)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FiftyRawClientsOneThreadEcho(benchmark::State& state) {
    const std::size_t answerSize = answerSizeOf(zu::tq::testing::sampleRequest(20));
    EpollEchoServer echo(zu::tq::testing::sampleRequest(20).size(), answerSize);
    fiftyRawClients(state, echo.port(), answerSize);
}
BENCHMARK(BM_FiftyRawClientsOneThreadEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Fifty clients at once, each with a fixed number of requests; reports the
// answers that did not come.
void BM_FiftyConcurrentClients(benchmark::State& state) {
    constexpr int kClients = 50;
    constexpr int kRequests = 100;
    std::vector<std::unique_ptr<zu::tqc::TarviReaderClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connectClient());
    std::int64_t lost = 0;
    for (auto _ : state) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (auto& c : clients)
            threads.emplace_back([&c, &answered] {
                for (int r = 0; r < kRequests; ++r)
                    if (c->samGetCardSlotCount() == 1) ++answered;
            });
        for (auto& t : threads) t.join();
        lost += kClients * kRequests - answered.load();
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(kClients * kRequests) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FiftyConcurrentClients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
