// The time of the JCB kernel for one offline EMV-mode purchase with CDA and
// a card that answers at once (a recorded transaction of the simulated JCB
// card, replayed), beside the RSA public operations the kernel cannot avoid
// in that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. The time counted is the kernel's own,
// without the harness around it. Target: at most 2.5 times the RSA
// operations, the kernel's own work beside them at most 1.5 times theirs.
#include <benchmark/benchmark.h>

#include <memory>

#include "jcb_harness.h"
#include "kernel_replay.h"

namespace {

// A purchase under the floor limit: the card signs a transaction
// certificate and the kernel approves offline.
kernel_bench::KernelReplay& replay() {
    static kernel_bench::KernelReplay r(ZU_SOURCE_ROOT, std::make_unique<jcb_test::Harness>(), "jcb_cda.json",
                                        [](kernel_test::KernelHarness& h, Tag* bf35) {
                                            return h.makeAct(bf35, jcb_test::defaultConfig(), jcb_test::purchase());
                                        });
    return r;
}

void BM_JcbOfflineCdaTransaction(benchmark::State& state) { kernel_bench::replayTransactions(state, replay()); }
BENCHMARK(BM_JcbOfflineCdaTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_JcbCdaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_JcbCdaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
