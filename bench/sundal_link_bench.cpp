// The external terminal's link: one command and its answer through the
// exchanger on loopback TCP, beside the physical limit, a raw TCP echo of
// the same frame sizes on the same loopback; and the frame CRC over a
// whole block beside a plain copy of it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <sundal/commands.pb.h>

#include <zu/reader/sundal_exchanger.h>
#include <zu/utilkit/tcp_transport.h>

namespace {

using reader::SundalExchanger;

bool readAll(int fd, std::uint8_t* buffer, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, buffer + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A terminal that answers every frame at once with an empty success frame
// (9 bytes), or, in raw mode, answers 9 bytes for every `echo` bytes read.
class LoopbackTerminal {
public:
    explicit LoopbackTerminal(std::size_t echo) : echo_(echo) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackTerminal() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::array<std::uint8_t, SundalExchanger::kReceiveBufferSize> buffer;
        for (;;) {
            if (echo_ != 0) {
                if (!readAll(fd, buffer.data(), echo_) || ::send(fd, buffer.data(), 9, MSG_NOSIGNAL) <= 0) break;
                continue;
            }
            if (!readAll(fd, buffer.data(), 7)) break;
            const std::size_t length = (buffer[2] << 8) | buffer[3];
            if (!readAll(fd, buffer.data() + 7, length - 1)) break;
            std::uint8_t answer[9] = {'T', 'Q', 0, 3, buffer[4], buffer[5], 2, 0, 0};
            const std::uint16_t crc = SundalExchanger::calcXmodemCrc(answer, 7);
            answer[7] = static_cast<std::uint8_t>(crc >> 8);
            answer[8] = static_cast<std::uint8_t>(crc);
            if (::send(fd, answer, sizeof answer, MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
    }

    std::size_t echo_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

std::string ledsCommand() {
    sundal::commands::Miscellaneous command;
    auto* leds = command.mutable_set_leds_state();
    leds->set_blue(true);
    leds->set_green(false);
    leds->set_red(false);
    leds->set_yellow(false);
    return command.SerializeAsString();
}

// One LED command (a 19-byte frame) and its 9-byte answer.
void BM_ExchangerRoundTrip(benchmark::State& state) {
    LoopbackTerminal terminal(0);
    auto link = boost::make_shared<transport::TcpTransport>(transport::ConnectInfo{"127.0.0.1", terminal.port()}, true);
    SundalExchanger exchanger(link, nullptr);
    const std::string request = ledsCommand();
    std::string answer;
    for (auto _ : state) {
        if (exchanger.sendCommand(SundalExchanger::MsgModule::Miscellaneous, request, answer, 1000) != 2) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_ExchangerRoundTrip)->UseRealTime();

// The same bytes each way without framing, protobuf or the exchanger: the
// floor any link round trip on this loopback sits on.
void BM_RawLoopbackEcho(benchmark::State& state) {
    const std::size_t size = 19;
    LoopbackTerminal terminal(size);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(terminal.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::array<std::uint8_t, 19> buffer{};
    for (auto _ : state) {
        if (::send(fd, buffer.data(), size, MSG_NOSIGNAL) <= 0 || !readAll(fd, buffer.data(), 9)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_RawLoopbackEcho)->UseRealTime();

// The CRC of one firmware block, beside copying it.
void BM_XmodemCrcOfABlock(benchmark::State& state) {
    std::vector<std::uint8_t> block(4096 + 7);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SundalExchanger::calcXmodemCrc(block.data(), static_cast<std::uint32_t>(block.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_XmodemCrcOfABlock);

void BM_CopyOfABlock(benchmark::State& state) {
    std::vector<std::uint8_t> block(4096 + 7, 0x5A);
    std::vector<std::uint8_t> copy(block.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), block.data(), block.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_CopyOfABlock);

}  // namespace

BENCHMARK_MAIN();
