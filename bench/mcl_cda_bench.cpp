// CPU time of the Mastercard kernel for one offline CDA purchase with a card
// that answers at once (a recorded transaction of the simulated card,
// replayed), beside the RSA public operations the kernel cannot avoid in
// that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. Target: the kernel's own share under 1 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include "mcl_cda_replay.h"

namespace {

mcl_bench::CdaReplay& replay() {
    static mcl_bench::CdaReplay r(ZU_SOURCE_ROOT);
    return r;
}

void BM_MclOfflineCdaTransaction(benchmark::State& state) { kernel_bench::replayTransactions(state, replay()); }
BENCHMARK(BM_MclOfflineCdaTransaction)->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_CdaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_CdaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
