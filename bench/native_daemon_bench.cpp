// The daemon on the built-in terminal's reader, through the client library:
//  - an APDU round trip host -> client library -> daemon -> built-in reader ->
//    contactless stand-in -> simulated card -> back, beside a raw loopback
//    TCP echo of the same frame sizes (in the same loop, and alone) and
//    beside the same APDU exchanged by the reader in process (what the card
//    and stand-in take themselves);
//  - a whole offline CDA payment through the daemon beside the same payment
//    through makeMpsTransaction in process: the difference is what the
//    client library and the daemon add.
// The reader runs without the pause before card operations (the host's
// SetMWT request sets it; the terminal's default is 5 ms per operation).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <bkr_contactless_l1_control.h>
#include <cardsim/scenario.h>
#include <zu/reader/construct_reader.h>
#include <zu/tq/abstract_platform.h>
#include <zu/tqc/tarvi_reader_client.h>

#include "in_process_daemon.h"
#include "loopback_echo.h"
#include "request_builders.h"

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zu::bench::Latencies;

namespace {

const Bytes kSelectPpse = {0x00, 0xA4, 0x04, 0x00, 0x0E, '2', 'P', 'A', 'Y', '.', 'S',
                           'Y',  'S',  '.',  'D',  'D',  'F', '0', '1', 0x00};
const Bytes kPurchase = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x02, 0x50, 0x9F, 0x03, 0x06, 0,
                         0,    0,    0,    0,    0,    0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43,
                         0x9A, 0x03, 0x26, 0x12, 0x14, 0x9F, 0x21, 0x03, 0x10, 0x00, 0x00};

// The built-in terminal's reader in the reader slot, nothing else.
class ReaderPlatform : public zu::tq::AbstractPlatform {
public:
    ReaderPlatform() : AbstractPlatform(zu::FileJournalPtr()) {
        reader_ = reader::constructReader(0, false, zu::FileJournalPtr());
    }
    std::pair<bool, zu::tq::HwInfo> hwInfo() override { return {true, zu::tq::defaultHwInfoTexts()}; }
    bool rebootSystem() override { return false; }
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t) override { return {false, 0}; }
};

// The reader's files in a folder of their own, the simulated card without delays.
void prepare() {
    static const bool done = [] {
        const fs::path folder = fs::temp_directory_path() / fs::unique_path("tqd-bench-%%%%-%%%%");
        fs::create_directories(folder / "mps");
        fs::copy_file(ZU_SHARE_DIR "/mps/emv_config.xml", folder / "mps/emv_config.xml");
        fs::copy_file(ZU_SHARE_DIR "/cardsim/public_keys.xml", folder / "mps/public_keys.xml");
        fs::current_path(folder);
        auto& field = bkr::contactlessField();
        cardsim::applyScenario(field, cardsim::loadScenarioFile(ZU_SHARE_DIR "/cardsim/scenario_mastercard.json"));
        field.setCommandDelay(0xEA, std::chrono::microseconds(0));
        field.setProbeInterval(std::chrono::milliseconds(0));
        return true;
    }();
    (void)done;
}

boost::shared_ptr<ReaderPlatform> platform() {
    static const auto instance = [] {
        prepare();
        return boost::make_shared<ReaderPlatform>();
    }();
    return instance;
}

zu::bench::DaemonServer& daemon() {
    static const auto server = zu::bench::serveOnLoopback(platform());
    return *server;
}

std::unique_ptr<zu::tqc::TarviReaderClient> connectClient() { return zu::bench::connectClient(daemon().port()); }

// The frames of that exchange as the daemon reads and writes them: the
// request and its answer.
std::pair<std::size_t, std::size_t> apduFrameSizes() {
    namespace w = zu::tq::wire;
    const auto request = zu::tq::testing::requestFrame(9, [](flatbuffers::FlatBufferBuilder& b) {
        return w::CreateExchangeAPDURequest(b, b.CreateVector(kSelectPpse)).Union();
    });
    zu::tqd::TarviReaderMessageProcessor processor(platform(), zu::FileJournalPtr());
    platform()->reader()->exchangeApduSessionIntro();
    return {request.size(), processor.processMessage(request).size()};
}

// Each APDU followed by one round trip of a raw echo of its frame sizes.
void BM_ApduThroughDaemon(benchmark::State& state) {
    const auto sizes = apduFrameSizes();
    auto client = connectClient();
    if (!client->exchangeApduSessionIntro()) {
        state.SkipWithError("no card in the field");
        return;
    }
    std::int64_t failed = 0;
    Latencies latencies(state);
    zu::bench::EchoBeside echo(state, latencies, sizes.first, sizes.second);
    for (auto _ : state) {
        latencies.start();
        if (client->exchangeApdu(kSelectPpse).first != 1) ++failed;
        latencies.stop();
        echo.roundTrip();
    }
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ApduThroughDaemon)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

// The frames of that exchange, echoed alone.
void BM_RawTcpEchoApduFrameSizes(benchmark::State& state) {
    const auto sizes = apduFrameSizes();
    zu::bench::echoRoundTrips(state, sizes.first, sizes.second);
}
BENCHMARK(BM_RawTcpEchoApduFrameSizes)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly();

// The card and the stand-in alone: the same APDU through the reader in process.
void BM_ApduReaderInProcess(benchmark::State& state) {
    auto reader = platform()->reader();
    reader->exchangeApduSessionIntro();
    for (auto _ : state) benchmark::DoNotOptimize(reader->exchangeApdu(kSelectPpse));
}
BENCHMARK(BM_ApduReaderInProcess)->UseRealTime();

void BM_PaymentThroughDaemon(benchmark::State& state) {
    auto client = connectClient();
    if (client->mpsInit("T0000001") != 1) {
        state.SkipWithError("mpsInit failed");
        return;
    }
    std::int64_t declined = 0;
    for (auto _ : state) {
        const auto pay = client->mpsMakeTransaction(kPurchase);
        if (std::get<1>(pay) != 0) ++declined;
    }
    state.counters["not_approved"] = static_cast<double>(declined);
}
BENCHMARK(BM_PaymentThroughDaemon)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3)->DisplayAggregatesOnly();

void BM_PaymentInProcess(benchmark::State& state) {
    auto reader = platform()->reader();
    if (reader->mpsInit("T0000001") != 1) {
        state.SkipWithError("mpsInit failed");
        return;
    }
    std::int64_t declined = 0;
    for (auto _ : state) {
        const auto pay = reader->makeMpsTransaction(kPurchase);
        if (std::get<1>(pay) != 0) ++declined;
    }
    state.counters["not_approved"] = static_cast<double>(declined);
}
BENCHMARK(BM_PaymentInProcess)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3)->DisplayAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
