// Round trip of a small request (the SAM slot count) through the client
// library and the daemon's server, processor and test SAM on loopback,
// beside the physical limit: a raw TCP echo of the same frame sizes on the
// same loopback, measured in the same loop. Also the load of fifty
// concurrent clients, in requests per second, beside fifty clients of a
// one-thread echo server (the daemon too serves every connection on one
// thread) in alternate rounds, with raw sockets and through the library.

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
#include <new>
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

// Every allocation of the process, client and daemon alike, counted so a
// round trip can report how many it costs.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using zu::bench::connectLoopback;
using zu::bench::EchoBeside;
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

std::size_t answerSizeOf(const std::vector<std::uint8_t>& request) {
    zu::tqd::TarviReaderMessageProcessor processor(boost::make_shared<BenchPlatform>(), zu::FileJournalPtr());
    return processor.processMessage(request).size();
}

void BM_DaemonRoundTrip(benchmark::State& state) {
    auto client = connectClient();
    std::int64_t failed = 0;
    std::uint64_t allocated = 0;
    Latencies latencies(state);
    EchoBeside echo(state, latencies, zu::tq::testing::sampleRequest(20).size(),
                    answerSizeOf(zu::tq::testing::sampleRequest(20)));
    for (auto _ : state) {
        const std::uint64_t before = allocations.load(std::memory_order_relaxed);
        latencies.start();
        if (client->samGetCardSlotCount() != 1) ++failed;
        latencies.stop();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        echo.roundTrip();
    }
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["allocations_per_request"] =
        static_cast<double>(allocated) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_DaemonRoundTrip)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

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
    {
        Latencies latencies(state);
        EchoBeside echo(state, latencies, request.size(), answerSizeOf(request));
        for (auto _ : state) {
            latencies.start();
            ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
            if (!EchoServer::readAll(s, answer.data(), 4)) ++failed;
            const std::size_t size = static_cast<std::uint8_t>(answer[0]) | static_cast<std::uint8_t>(answer[1]) << 8;
            if (size > answer.size() - 4 || !EchoServer::readAll(s, answer.data() + 4, size)) ++failed;
            latencies.stop();
            echo.roundTrip();
        }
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

using Clock = std::chrono::steady_clock;

// One round: every client runs its requests on a thread of its own at once;
// returns the seconds the round took and adds the answers that did not come.
template <typename Client, typename Request>
double timedRound(std::vector<Client>& clients, int requests, const Request& request, std::int64_t& lost) {
    std::atomic<int> answered{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (auto& c : clients)
        threads.emplace_back([&c, &answered, &request, requests] {
            for (int r = 0; r < requests; ++r)
                if (request(c)) ++answered;
        });
    for (auto& t : threads) t.join();
    lost += static_cast<std::int64_t>(clients.size()) * requests - answered.load();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Rounds of the measured clients and of as many raw clients of the
// one-thread echo, alternately, so both see the same load; reports the
// median rates of both, and the median of the ratios of rounds run one
// right after the other.
template <typename Client, typename Request>
void fiftyBesideEcho(benchmark::State& state, std::vector<Client>& clients, int requests, const Request& request) {
    constexpr int kClients = 50;
    const std::vector<std::uint8_t> frame = zu::tq::testing::sampleRequest(20);
    const std::size_t answerSize = answerSizeOf(frame);
    EpollEchoServer echo(frame.size(), answerSize);
    std::vector<int> echoSockets;
    for (int i = 0; i < kClients; ++i) echoSockets.push_back(connectLoopback(echo.port()));
    const auto echoRequest = [&frame, answerSize](int s) {
        std::vector<char> answer(answerSize);
        return ::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
               EchoServer::readAll(s, answer.data(), answer.size());
    };
    const double perRound = static_cast<double>(clients.size()) * requests;
    std::vector<double> rates, echoRates, ratios;
    std::int64_t lost = 0, echoLost = 0;
    bool echoFirst = false;
    for (auto _ : state) {
        if (echoFirst) echoRates.push_back(perRound / timedRound(echoSockets, requests, echoRequest, echoLost));
        rates.push_back(perRound / timedRound(clients, requests, request, lost));
        if (!echoFirst) echoRates.push_back(perRound / timedRound(echoSockets, requests, echoRequest, echoLost));
        ratios.push_back(rates.back() / echoRates.back());
        echoFirst = !echoFirst;
    }
    for (int s : echoSockets) ::close(s);
    state.counters["lost"] = static_cast<double>(lost + echoLost);
    state.counters["requests_per_s"] = median(rates);
    state.counters["echo_requests_per_s"] = median(echoRates);
    state.counters["ratio"] = median(ratios);
}

// Fifty blocking clients with raw sockets, each sending the request and
// reading the answer.
void BM_FiftyRawClientsDaemon(benchmark::State& state) {
    constexpr int kClients = 50;
    const std::vector<std::uint8_t> frame = zu::tq::testing::sampleRequest(20);
    const std::size_t answerSize = answerSizeOf(frame);
    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) sockets.push_back(connectLoopback(daemon().port()));
    fiftyBesideEcho(state, sockets, 50, [&frame, answerSize](int s) {
        std::vector<char> answer(answerSize);
        return ::send(s, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
               EchoServer::readAll(s, answer.data(), answer.size());
    });
    for (int s : sockets) ::close(s);
}
BENCHMARK(BM_FiftyRawClientsDaemon)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Fifty clients of the client library at once.
void BM_FiftyConcurrentClients(benchmark::State& state) {
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<zu::tqc::TarviReaderClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connectClient());
    fiftyBesideEcho(state, clients, 50, [](std::unique_ptr<zu::tqc::TarviReaderClient>& c) {
        return c->samGetCardSlotCount() == 1;
    });
}
BENCHMARK(BM_FiftyConcurrentClients)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
