// CPU time of the Gemalto kernel for one offline CDA purchase with a card
// that answers at once (the simulated card's answers recorded once, then
// replayed), beside the RSA public operations the kernel cannot avoid in
// that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. Target: the kernel's own share under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gmt_harness.h"
#include "kernel_common/certificates.h"

namespace {

using gmt_test::Bytes;
using gmt_test::CardAnswer;

class CdaReplay {
public:
    CdaReplay() {
        h.useGemalto();
        const Tag* fci = h.fciOfSelectedCard();
        fciValue = Tag::Clone(const_cast<Tag*>(fci))->GetTLV();
        h.answer = [this](const Bytes& c) {
            CardAnswer a;
            a.rapdu = h.card->apdu(c);
            answers.push_back(a.rapdu);
            return a;
        };
        approved = runOnce();
        const auto& ca = h.card->profile().caKeys.at(0);
        rsa = {{{ca.modulus, ca.exponent}, h.dbValue(0x90)},
               {{h.gmt.lists[Gemalto::ISSUER_PK_MODULUS], h.gmt.lists[Gemalto::ISSUER_PK_EXPONENT]}, h.dbValue(0x9F46)},
               {{h.gmt.lists[Gemalto::ICC_PK_MODULUS], h.gmt.lists[Gemalto::ICC_PK_EXPONENT]}, h.dbValue(0x9F4B)}};
        h.answer = [this](const Bytes&) {
            CardAnswer a;
            a.rapdu = next < answers.size() ? answers[next++] : Bytes{0x6F, 0x00};
            return a;
        };
    }

    bool recordedApproval() const { return approved; }
    bool replay() {
        next = 0;
        return runOnce();
    }
    const std::vector<std::pair<kernel_common::PublicKey, Bytes>>& rsaInputs() const { return rsa; }

private:
    // What the kernel process does around one transaction: a fresh kernel
    // and database, an empty pool, the activation, every signal until the end.
    bool runOnce() {
        h.gmt.reset();
        h.database.Clear();
        h.outs.clear();
        h.commands.clear();
        h.messages.clear();
        Tag::clearPool();
        h.randomSeed = 0x11;
        Tag* bf35 = Tag::Create(gmt_test::tagName(0xBF35), Tag::ExtractValue(fciValue), true);
        h.start(h.act(gmt_test::defaultConfig(), gmt_test::purchase(), 0x00, bf35));
        h.run();
        return h.status() == 1 && h.dbValue(0x95).at(0) == 0x00;
    }

    gmt_test::Harness h;
    Bytes fciValue;
    std::vector<Bytes> answers;
    std::size_t next = 0;
    bool approved = false;
    std::vector<std::pair<kernel_common::PublicKey, Bytes>> rsa;
};

CdaReplay& replay() {
    static CdaReplay r;
    return r;
}

void BM_GemaltoOfflineCdaTransaction(benchmark::State& state) {
    auto& r = replay();
    if (!r.recordedApproval()) {
        state.SkipWithError("the recorded transaction was not approved with CDA");
        return;
    }
    for (auto _ : state) {
        if (!r.replay()) {
            state.SkipWithError("the replayed transaction was not approved with CDA");
            return;
        }
    }
}
BENCHMARK(BM_GemaltoOfflineCdaTransaction)->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_GemaltoCdaRsaPublicOperations(benchmark::State& state) {
    auto& r = replay();
    Bytes out;
    for (auto _ : state) {
        for (const auto& op : r.rsaInputs()) benchmark::DoNotOptimize(kernel_common::publicOperation(op.first, op.second, out));
    }
}
BENCHMARK(BM_GemaltoCdaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
