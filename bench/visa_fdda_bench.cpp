// The time of the Visa kernel for one offline qVSDC purchase with fast DDA
// and a card that answers at once (a recorded transaction of the simulated
// card, replayed), beside the RSA public operations the kernel cannot avoid
// in that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. The time counted is the kernel's own,
// without the harness around it. Target: at most 2.5 times the RSA
// operations, the kernel's own work beside them at most 1.5 times theirs.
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
BENCHMARK(BM_VisaOfflineFddaTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_FddaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_FddaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
