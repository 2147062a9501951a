// The time of the contact kernel for one offline CDA purchase with a card
// that answers at once (a recorded transaction of the simulated contact card,
// replayed), beside the RSA public operations the kernel cannot avoid in
// that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. The time counted is the kernel's own,
// without the harness around it. Target: at most 2.5 times the RSA
// operations, the kernel's own work beside them at most 1.5 times theirs.
#include <benchmark/benchmark.h>

#include <memory>

#include "emv_harness.h"
#include "kernel_replay.h"

namespace {

// A terminal without PIN pad or signature, under the floor limit: the card's
// CVM List ends with "no CVM required" and the card approves offline.
kernel_bench::KernelReplay& replay() {
    static kernel_bench::KernelReplay r(
        ZU_SOURCE_ROOT, std::make_unique<emv_test::KernelHarness>(), "contact_emv.json",
        [](kernel_test::KernelHarness& h, Tag* bf35) {
            Tag* act = h.makeAct(bf35, {{0x9F33, kernel_bench::hex("E008C8")}, {0x9F1B, kernel_bench::hex("00004E20")}},
                                 emv_test::purchase());
            act->Find(kernel_bench::tagName(0xBF2E))
                ->Add(Tag::Create(kernel_bench::tagName(0x9F06), h.actAid, true));
            return act;
        });
    return r;
}

void BM_EmvOfflineCdaTransaction(benchmark::State& state) { kernel_bench::replayTransactions(state, replay()); }
BENCHMARK(BM_EmvOfflineCdaTransaction)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_EmvCdaRsaPublicOperations(benchmark::State& state) { kernel_bench::rsaPublicOperations(state, replay()); }
BENCHMARK(BM_EmvCdaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
