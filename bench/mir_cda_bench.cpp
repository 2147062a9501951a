// CPU time of the Mir kernel for one offline CDA purchase of each protocol
// with a card that answers at once (a recorded transaction of the simulated
// card, replayed), beside the RSA public operations the kernel cannot avoid
// in that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. Target: the kernel's own share under 1 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include "kernel_replay.h"
#include "mir_harness.h"

namespace {

// One recording at a time: the harness's services reach the harness alive.
kernel_bench::KernelReplay& replay(int protocol) {
    static std::unique_ptr<kernel_bench::KernelReplay> r;
    static int recorded = 0;
    if (recorded != protocol) {
        r.reset();
        r = std::make_unique<kernel_bench::KernelReplay>(
            ZU_SOURCE_ROOT, std::make_unique<mir_test::KernelHarness>(), protocol == 1 ? "mir_p1.json" : "mir_p2.json",
            [](kernel_test::KernelHarness& h, Tag* bf35) {
                return h.makeAct(bf35, mir_test::shippedKernelConfig(), mir_test::purchase());
            });
        recorded = protocol;
    }
    return *r;
}

void BM_MirOfflineCdaTransaction(benchmark::State& state) {
    kernel_bench::replayTransactions(state, replay(int(state.range(0))));
}
BENCHMARK(BM_MirOfflineCdaTransaction)->Arg(1)->Arg(2)->ArgName("protocol")->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_MirCdaRsaPublicOperations(benchmark::State& state) {
    kernel_bench::rsaPublicOperations(state, replay(int(state.range(0))));
}
BENCHMARK(BM_MirCdaRsaPublicOperations)->Arg(1)->Arg(2)->ArgName("protocol")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
