// The time of the Mir kernel for one offline CDA purchase of each protocol
// with a card that answers at once (a recorded transaction of the simulated
// card, replayed), beside the RSA public operations the kernel cannot avoid
// in that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. The time counted is the kernel's own,
// without the harness around it. Target: at most 2.5 times the RSA
// operations, the kernel's own work beside them at most 1.5 times theirs.
#include <benchmark/benchmark.h>

#include <memory>

#include "kernel_replay.h"
#include "mir_harness.h"

namespace {

// A recording of each protocol, side by side.
kernel_bench::KernelReplay& replay(int protocol) {
    auto make = [](const char* profile) {
        return std::make_unique<kernel_bench::KernelReplay>(
            ZU_SOURCE_ROOT, std::make_unique<mir_test::KernelHarness>(), profile,
            [](kernel_test::KernelHarness& h, Tag* bf35) {
                return h.makeAct(bf35, mir_test::shippedKernelConfig(), mir_test::purchase());
            });
    };
    if (protocol == 1) {
        static const std::unique_ptr<kernel_bench::KernelReplay> p1 = make("mir_p1.json");
        return *p1;
    }
    static const std::unique_ptr<kernel_bench::KernelReplay> p2 = make("mir_p2.json");
    return *p2;
}

void BM_MirOfflineCdaTransaction(benchmark::State& state) {
    kernel_bench::replayTransactions(state, replay(int(state.range(0))));
}
BENCHMARK(BM_MirOfflineCdaTransaction)->Arg(1)->Arg(2)->ArgName("protocol")->UseManualTime()->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_MirCdaRsaPublicOperations(benchmark::State& state) {
    kernel_bench::rsaPublicOperations(state, replay(int(state.range(0))));
}
BENCHMARK(BM_MirCdaRsaPublicOperations)->Arg(1)->Arg(2)->ArgName("protocol")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
