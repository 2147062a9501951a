// Round trip of a small request (the SAM slot count) through the client
// library and the daemon's server, processor and test SAM on loopback,
// beside the physical limit: a raw TCP echo of the same frame sizes on the
// same loopback. Also fifty concurrent clients for a fixed number of
// requests, all of which must be answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

using zu::bench::EchoServer;
using zu::bench::Latencies;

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

void BM_RawTcpEchoSameSizes(benchmark::State& state) {
    const std::size_t requestSize = zu::tq::testing::sampleRequest(20).size();
    zu::tqd::TarviReaderMessageProcessor processor(boost::make_shared<BenchPlatform>(), zu::FileJournalPtr());
    const std::size_t answerSize = processor.processMessage(zu::tq::testing::sampleRequest(20)).size();
    zu::bench::echoRoundTrips(state, requestSize, answerSize);
}
BENCHMARK(BM_RawTcpEchoSameSizes)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

// The daemon alone: the same request frame from a plain blocking socket, so
// the client library's threads are out of the measurement.
void BM_DaemonRoundTripBlockingSocket(benchmark::State& state) {
    const std::vector<std::uint8_t> request = zu::tq::testing::sampleRequest(20);
    const int s = zu::bench::connectLoopback(daemon().port());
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
