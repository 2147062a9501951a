// Framing and exchange throughput, each beside its physical limit measured
// in the same run: cutting frames out of a stream against a plain memcpy of
// the same bytes, and one client exchange over loopback against a raw
// blocking echo of the same frame.
#include "boost_asio_client_send_receive_size_prefixed_msg.h"

#include <zu/tq/message_receive_state_machine.h>

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace zu::tq::message_receive_state_machine;

// Builds a frame as the stream carries it: a 4-byte little-endian body length, then the body
// filled with 0x5A. For bodySize 1024 (0x400) the prefix is 00 04 00 00.
Bytes frame(std::size_t bodySize) {
    Bytes out(4 + bodySize, 0x5A);
    for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(bodySize >> (8 * i));
    return out;
}

void BM_CutFrames(benchmark::State& state) {
    const Bytes one = frame(state.range(0));
    MessageReceiveStateMachine machine(zu::FileJournalPtr(), std::uint32_t(1 << 20));
    asio::streambuf sb;
    Bytes message;
    for (auto _ : state) {
        std::size_t pos = 0;
        // Each pass asks the machine for the buffer it wants next, fills exactly that many bytes
        // from the frame, commits them and lets the machine parse. The first non-empty message
        // ends the frame.
        while (pos < one.size() || machine.isReceivingBody()) {
            asio::mutable_buffer out;
            machine.process_event(EvPrepareRecvOutputSeq(sb, out));
            std::memcpy(out.data(), one.data() + pos, out.size());
            pos += out.size();
            sb.commit(out.size());
            machine.process_event(EvOnDataReceived(sb, message));
            if (!message.empty()) break;
        }
        benchmark::DoNotOptimize(message.data());
    }
    // Counts the whole frame, prefix included, which is the same number of bytes the memcpy limit
    // copies.
    state.SetBytesProcessed(state.iterations() * one.size());
}
BENCHMARK(BM_CutFrames)->Arg(16)->Arg(1024)->Arg(65536);

void BM_MemcpyLimit(benchmark::State& state) {
    const Bytes one = frame(state.range(0));
    Bytes copy(one.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), one.data(), one.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * one.size());
}
BENCHMARK(BM_MemcpyLimit)->Arg(16)->Arg(1024)->Arg(65536);

// Echoes every frame it receives until the peer closes.
class EchoServer {
public:
    // Listens on a free loopback port. One thread accepts connections and gives each one a worker
    // that reads the 4-byte prefix and the body, then writes both back, until a read or write
    // throws when the peer closes.
    EchoServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code error;
                acceptor_.accept(s, error);
                if (error || stop_) return;
                s.set_option(tcp::no_delay(true));
                workers_.emplace_back([sock = std::move(s)]() mutable {
                    try {
                        for (;;) {
                            std::uint8_t head[4];
                            asio::read(sock, asio::buffer(head));
                            // Decodes the prefix in the same little-endian order that frame()
                            // writes it.
                            Bytes body(head[0] | (head[1] << 8) | (head[2] << 16) | (std::uint32_t(head[3]) << 24));
                            asio::read(sock, asio::buffer(body));
                            asio::write(sock, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)});
                        }
                    } catch (const std::exception&) {
                    }
                });
            }
        });
    }
    ~EchoServer() {
        // stop_ is set before the waker connects, so the accept that this connection wakes sees
        // it, and the accept thread returns instead of starting a worker.
        stop_ = true;
        tcp::socket waker(io_);
        boost::system::error_code ignored;
        waker.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        for (auto& w : workers_) w.join();  // each ends when its client closes
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
    std::thread thread_;
};

void BM_ClientExchange(benchmark::State& state) {
    EchoServer server;
    zu::tq::BoostAsioClientCtorCtx ctx;
    ctx.allowSendPendingData = true;
    zu::tq::BoostAsioClientSendReceiveSizePrefixedMsg client(ctx, std::uint32_t(1 << 20));
    client.start("127.0.0.1", server.port());
    const Bytes one = frame(state.range(0));
    for (auto _ : state) {
        // Each exchange waits at most 10 seconds, and an error marks the run as failed.
        const auto r = client.sendAndReceiveMsgSyncronously(one, std::chrono::milliseconds(10000));
        if (r.error) state.SkipWithError("exchange failed");
    }
    // Bytes count twice per exchange: the frame sent and the same-size frame echoed back.
    state.SetBytesProcessed(state.iterations() * one.size() * 2);
}
BENCHMARK(BM_ClientExchange)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

void BM_RawLoopbackEchoLimit(benchmark::State& state) {
    EchoServer server;
    asio::io_context io;
    tcp::socket s(io);
    // Uses the same server, but through a plain blocking socket with Nagle's algorithm off on both
    // ends, so small frames leave at once.
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.port())});
    s.set_option(tcp::no_delay(true));
    const Bytes one = frame(state.range(0));
    Bytes back(one.size());
    for (auto _ : state) {
        asio::write(s, asio::buffer(one));
        // The echo returns prefix and body, exactly one.size() bytes, so one read of that size
        // completes the round trip.
        asio::read(s, asio::buffer(back));
    }
    state.SetBytesProcessed(state.iterations() * one.size() * 2);
}
BENCHMARK(BM_RawLoopbackEchoLimit)->Arg(16)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
