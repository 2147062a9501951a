// CPU time of the Visa kernel for one offline qVSDC purchase with fast DDA
// and a card that answers at once (a recorded transaction of the simulated
// card, replayed), beside the RSA public operations the kernel cannot avoid
// in that transaction: the issuer certificate, the ICC certificate and the
// signed dynamic data. Target: the kernel's own share under 1 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "kernel_core/crypto.h"
#include "visa_test_data.h"

namespace {

using namespace visa_test;

struct RsaInput {
    Bytes modulus, exponent, input;
};

// Records the transaction once with the card, then answers every replay
// from the recording; the harness repeats its random bytes and clock, so
// the card's signature stays valid.
class FddaReplay {
public:
    FddaReplay() {
        setenv("ZU_SOURCE_DIR", ZU_SOURCE_ROOT, 0);
        h.useCard("visa_qvsdc.json");
        fci = h.fciOfSelectedCard()->GetTLV();
        h.installCardCaKey();
        h.answer = [this](const Bytes& c) {
            CardAnswer a;
            a.rapdu = h.card->apdu(c);
            exchanges.emplace_back(c, a.rapdu);
            return a;
        };
        approved = runOnce();
        const cardsim::CaKeyEntry& ca = h.card->profile().caKeys.at(0);
        rsa.push_back({ca.modulus, ca.exponent, h.dbValue(0x90)});
        rsa.push_back({h.qvsdc.lists[Qvsdc::ISSUER_PK_MODULUS], h.qvsdc.lists[Qvsdc::ISSUER_PK_EXPONENT],
                       h.dbValue(0x9F46)});
        rsa.push_back({h.qvsdc.lists[Qvsdc::ICC_PK_MODULUS], h.qvsdc.lists[Qvsdc::ICC_PK_EXPONENT],
                       h.dbValue(0x9F4B)});
        h.answer = [this](const Bytes& c) {
            CardAnswer a;
            if (next < exchanges.size() && exchanges[next].first == c) a.rapdu = exchanges[next++].second;
            else a.l1Error = 2;
            return a;
        };
    }

    bool replay() {
        next = 0;
        return runOnce();
    }
    bool recordedApproval() const { return approved; }
    const std::vector<RsaInput>& rsaInputs() const { return rsa; }

private:
    bool runOnce() {
        h.qvsdc.reset();
        h.database.Clear();
        h.outs.clear();
        h.commands.clear();
        h.messages.clear();
        h.trace.clear();
        Tag::clearPool();
        h.randomSeed = 0x11;
        h.start(h.makeAct(Tag::CreateFromTLV(fci.data(), std::uint32_t(fci.size())), config, terminal));
        h.run();
        return h.outs.size() == 1 && status(h.outValue(0xDF8129)) == 1;
    }
    VisaHarness h;
    Bytes fci;  // the selected card's FCI as BF35, encoded
    const Objects config = shippedKernelConfig();
    const Objects terminal = purchase();
    std::vector<std::pair<Bytes, Bytes>> exchanges;
    std::size_t next = 0;
    bool approved = false;
    std::vector<RsaInput> rsa;
};

FddaReplay& replayer() {
    static FddaReplay r;
    return r;
}

void BM_VisaOfflineFddaTransaction(benchmark::State& state) {
    auto& r = replayer();
    if (!r.recordedApproval()) {
        state.SkipWithError("the recorded transaction was not approved");
        return;
    }
    for (auto _ : state) {
        if (!r.replay()) {
            state.SkipWithError("the replayed transaction was not approved");
            return;
        }
    }
}
BENCHMARK(BM_VisaOfflineFddaTransaction)->Unit(benchmark::kMicrosecond);

// The three RSA public operations of the same transaction.
void BM_FddaRsaPublicOperations(benchmark::State& state) {
    auto& r = replayer();
    for (const RsaInput& op : r.rsaInputs()) {
        if (op.modulus.empty() || op.input.size() != op.modulus.size()) {
            state.SkipWithError("the kernel recovered no keys");
            return;
        }
    }
    Bytes out;
    for (auto _ : state) {
        for (const RsaInput& op : r.rsaInputs()) {
            Bytes m = op.modulus, e = op.exponent, in = op.input;
            out.assign(m.size(), 0);
            benchmark::DoNotOptimize(
                Crypto::RSAPUB(m.data(), unsigned(m.size()), e.data(), unsigned(e.size()), in.data(), out.data()));
        }
    }
}
BENCHMARK(BM_FddaRsaPublicOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
