// CPU time of the Visa kernel for one offline qVSDC purchase with fast DDA
// and a card that answers at once (a recorded transaction of the simulated
// card, replayed), beside the RSA public operations the kernel cannot avoid
// in that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. Target: the kernel's own share under 1 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include "kernel_replay.h"
#include "visa_test_data.h"

namespace {

kernel_bench::KernelReplay& replay() {
    static kernel_bench::KernelReplay r(ZU_SOURCE_ROOT, std::make_unique<visa_test::VisaHarness>(), "visa_qvsdc.json",
                                        [](kernel_test::KernelHarness& h, Tag* bf35) {
                                            return h.makeAct(bf35, visa_test::shippedKernelConfig(),
                                                             visa_test::purchase());
                                        });
    return r;
}

void BM_VisaOfflineFddaTransaction(benchmark::State& state) { kernel_bench::replayTransactions(state, replay()); }
BENCHMARK(BM_VisaOfflineFddaTransaction)->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_FddaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_FddaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
