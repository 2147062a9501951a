#pragma once
// What the loopback benchmarks measure against: the latency of each request
// (median and 90th percentile), and a plain blocking echo of the same frame
// sizes on the same loopback, the physical limit of a round trip. On a
// shared machine the load changes from one second to the next, so the echo
// is best measured in the same loop as what it is compared with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace zu {
namespace bench {

// Each request's own round trip, so that the median is the median request
// and not the median of repetition means, which a few requests stalled by
// a busy scheduler dominate.
class Latencies {
public:
    // prefix: put before the counter names ("echo_" gives "echo_p50_us").
    explicit Latencies(benchmark::State& state, std::string prefix = "") : state_(state), prefix_(std::move(prefix)) {
        samples_.reserve(1 << 16);
    }
    ~Latencies() {
        if (samples_.empty()) return;
        state_.counters[prefix_ + "p50_us"] = percentile(0.5);
        state_.counters[prefix_ + "p90_us"] = percentile(0.9);
    }
    void start() { begin_ = Clock::now(); }
    void stop() { samples_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin_).count()); }

    double percentile(double p) {
        if (samples_.empty()) return 0;
        const auto at = samples_.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(samples_.size() - 1));
        std::nth_element(samples_.begin(), at, samples_.end());
        return *at;
    }

private:
    using Clock = std::chrono::steady_clock;
    benchmark::State& state_;
    std::string prefix_;
    std::vector<double> samples_;
    Clock::time_point begin_;
};

// A listening socket on a free loopback port (flags: e.g. SOCK_NONBLOCK).
inline int listenLoopback(int flags, int backlog, std::uint16_t& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, backlog);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A blocking client socket with TCP_NODELAY, as the client library has.
inline int connectLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The same frame sizes as the request and its answer, echoed by a plain
// blocking server thread.
class EchoServer {
public:
    EchoServer(std::size_t requestSize, std::size_t answerSize) : requestSize_(requestSize), answerSize_(answerSize) {
        listen_ = listenLoopback(0, 1, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        thread_.join();
        ::close(listen_);
    }
    std::uint16_t port() const { return port_; }

    static bool readAll(int s, char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t got = ::recv(s, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    void serve() {
        const int s = ::accept(listen_, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(requestSize_), out(answerSize_, 'a');
        for (;;) {
            if (!readAll(s, in.data(), in.size())) break;
            if (::send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
        }
        ::close(s);
    }

    std::size_t requestSize_, answerSize_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The physical limit in the same loop as the measured requests: after each
// of them one round trip of a raw echo of the same frame sizes, so that both
// see the same load. Reports echo_p50_us, echo_p90_us and p50_ratio, the
// measured median over the echo's.
class EchoBeside {
public:
    EchoBeside(benchmark::State& state, Latencies& measured, std::size_t requestSize, std::size_t answerSize)
        : state_(state), measured_(measured), echo_(requestSize, answerSize), latencies_(state, "echo_"),
          socket_(connectLoopback(echo_.port())), request_(requestSize, 'r'), answer_(answerSize) {}
    ~EchoBeside() {
        ::close(socket_);  // ends the echo's thread
        const double echo = latencies_.percentile(0.5);
        if (echo > 0) state_.counters["p50_ratio"] = measured_.percentile(0.5) / echo;
    }
    void roundTrip() {
        latencies_.start();
        ::send(socket_, request_.data(), request_.size(), MSG_NOSIGNAL);
        EchoServer::readAll(socket_, answer_.data(), answer_.size());
        latencies_.stop();
    }

private:
    benchmark::State& state_;
    Latencies& measured_;
    EchoServer echo_;
    Latencies latencies_;
    int socket_;
    std::vector<char> request_, answer_;
};

// Round trips of requestSize bytes out and answerSize bytes back through the echo.
inline void echoRoundTrips(benchmark::State& state, std::size_t requestSize, std::size_t answerSize) {
    EchoServer echo(requestSize, answerSize);
    const int s = connectLoopback(echo.port());
    std::vector<char> request(requestSize, 'r'), answer(answerSize);
    {
        Latencies latencies(state);
        for (auto _ : state) {
            latencies.start();
            ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
            EchoServer::readAll(s, answer.data(), answer.size());
            latencies.stop();
        }
    }
    ::close(s);
    state.counters["request_bytes"] = static_cast<double>(requestSize);
    state.counters["answer_bytes"] = static_cast<double>(answerSize);
}

}  // namespace bench
}  // namespace zu
