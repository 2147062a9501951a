// The time of the Mastercard kernel for one offline CDA purchase with a card
// that answers at once (a recorded transaction of the simulated card,
// replayed), beside the RSA public operations the kernel cannot avoid in
// that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. The time counted is the kernel's own,
// without the harness around it. Target: at most 2.5 times the RSA
// operations, the kernel's own work beside them at most 1.5 times theirs.
// Also one mag-stripe purchase, which has no RSA: beside it stands the time
// its exchanges take on the air at 106 kbit/s, which no real card beats.
#include <benchmark/benchmark.h>

#include <memory>

#include "mcl_cda_replay.h"

namespace {

mcl_bench::CdaReplay& replay() {
    static mcl_bench::CdaReplay r(ZU_SOURCE_ROOT);
    return r;
}

void BM_MclOfflineCdaTransaction(benchmark::State& state) { kernel_bench::replayTransactions(state, replay()); }
BENCHMARK(BM_MclOfflineCdaTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_CdaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_CdaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

mcl_bench::MagStripeReplay& magStripe() {
    static mcl_bench::MagStripeReplay r(ZU_SOURCE_ROOT);
    return r;
}

// ISO/IEC 14443 at 106 kbit/s: 9 bits a byte with its parity bit, and a
// block header and CRC (3 bytes) around each command and answer.
double airMicroseconds(const std::vector<std::pair<mcl_test::Bytes, mcl_test::Bytes>>& exchanges) {
    std::size_t bytes = 0;
    for (const auto& e : exchanges) bytes += e.first.size() + e.second.size() + 2 * 3;
    return double(bytes) * 9.0 / 105.9375e3 * 1e6;
}

void BM_MclMagStripeTransaction(benchmark::State& state) {
    kernel_bench::replayTransactions(state, magStripe());
    state.counters["air_us"] = airMicroseconds(magStripe().recording());
}
BENCHMARK(BM_MclMagStripeTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
