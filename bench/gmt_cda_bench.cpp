// The time of the Gemalto kernel for one offline CDA purchase with a card
// that answers at once (the simulated card's answers recorded once, then
// replayed), beside the RSA public operations the kernel cannot avoid in
// that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. The time counted is the kernel's own,
// without the harness around it. Target: at most 2.5 times the RSA
// operations, the kernel's own work beside them at most 1.5 times theirs.
#include <benchmark/benchmark.h>

#include <memory>

#include "gmt_harness.h"
#include "kernel_replay.h"

namespace {

// Approved offline, and with CDA: the TVR's first byte stays clear.
kernel_bench::KernelReplay& replay() {
    static kernel_bench::KernelReplay r(
        ZU_SOURCE_ROOT, std::make_unique<gmt_test::Harness>(), "gemalto_cda.json",
        [](kernel_test::KernelHarness& h, Tag* bf35) {
            return static_cast<gmt_test::Harness&>(h).act(gmt_test::defaultConfig(), gmt_test::purchase(), 0x00,
                                                          bf35);
        },
        1, [](kernel_test::KernelHarness& h) { return h.dbValue(0x95).at(0) == 0x00; });
    return r;
}

void BM_GemaltoOfflineCdaTransaction(benchmark::State& state) { kernel_bench::replayTransactions(state, replay()); }
BENCHMARK(BM_GemaltoOfflineCdaTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_GemaltoCdaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_GemaltoCdaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
