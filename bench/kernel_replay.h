// One offline transaction of a kernel, recorded once with a simulated card
// and then replayed from the recording: the kernel then runs with a card that
// answers at once and costs nothing. The time counted is the kernel's own
// (its start and every signal it handles), not the harness's answering and
// recording around it. The kernel's random bytes and clock come from the
// test harness and repeat in every replay, so the card's signatures stay
// valid. Replays of several kernels or cards live side by side in one
// program, each with its own harness.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "cardsim/emv_card.h"
#include "kernel_core/crypto.h"
#include "kernel_harness.h"

namespace kernel_bench {

using kernel_test::Bytes;
using kernel_test::hex;
using kernel_test::tagName;
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;

// The RSA public operations of one transaction with CDA, with their inputs.
struct RsaInput {
    Bytes modulus, exponent, input;
};

class KernelReplay {
public:
    // The activation of one transaction from the card's FCI (BF35).
    typedef std::function<Tag*(kernel_test::KernelHarness& h, Tag* bf35)> Activation;
    // A further condition a transaction must meet beside its outcome.
    typedef std::function<bool(kernel_test::KernelHarness& h)> Check;

    // `sourceDir` is the repository root (share/cardsim is read from it).
    // The transaction is expected to end with the outcome `status` (as in
    // the outcome parameter set: 1 APPROVED, 3 ONLINE REQUEST) and meet `check`.
    KernelReplay(const std::string& sourceDir, std::unique_ptr<kernel_test::KernelHarness> harness,
                 const std::string& profile, Activation activation, int status = 1, Check check = Check())
        : h(std::move(harness)), activate(std::move(activation)), expectedStatus(status), extraCheck(std::move(check)) {
        setenv("ZU_SOURCE_DIR", sourceDir.c_str(), 0);
        h->useCard(profile);
        h->actAid = h->card->profile().applications.at(0).aid;
        // The FCI's bytes, for a fresh BF35 in every transaction.
        const Bytes fci = h->card->apdu(selectCommand());
        int pos = 0, off = 0;
        std::string name;
        std::uint32_t len = 0;
        if (fci.size() > 2 && Tag::Read(fci.data(), std::uint32_t(fci.size() - 2), pos, name, off, len) == 0)
            fciValue.assign(fci.begin() + off, fci.begin() + off + len);
        // A card without offline authentication (mag-stripe mode) has no CA key.
        const bool withKeys = !h->card->profile().caKeys.empty();
        if (withKeys) h->installCardCaKey();
        h->answer = [this](const Bytes& c) {
            kernel_test::CardAnswer a;
            a.rapdu = h->card->apdu(c);
            a.timeTakenUs = kTimeTakenUs;
            exchanges.emplace_back(c, a.rapdu);
            return a;
        };
        runOnce();
        approved = approvedOnce();
        // The keys the kernel recovered, and what it recovered them from.
        if (withKeys) {
            const cardsim::CaKeyEntry& ca = h->card->profile().caKeys.at(0);
            KernelBase& k = *h->kernel();
            rsa.push_back({ca.modulus, ca.exponent, h->dbValue(0x90)});
            rsa.push_back({k.lists[2], k.lists[3], h->dbValue(0x9F46)});
            rsa.push_back({k.lists[0], k.lists[1], h->dbValue(0x9F4B)});
        }
        h->answer = [this](const Bytes& c) {
            kernel_test::CardAnswer a;
            if (next < exchanges.size() && exchanges[next].first == c) {
                a.rapdu = exchanges[next++].second;
            } else {
                diverged = true;
                a.l1Error = 2;
            }
            a.timeTakenUs = kTimeTakenUs;
            return a;
        };
    }

    // One whole transaction against the recording; true when it approved.
    bool replay() {
        next = 0;
        diverged = false;
        runOnce();
        return !diverged && approvedOnce();
    }
    // The kernel's own time in the last replay.
    double lastKernelSeconds() const { return std::chrono::duration<double>(lastKernelTime).count(); }

    // The card's own work for the same transaction: selection, then every
    // recorded command, on a fresh card of the same profile.
    const std::vector<std::pair<Bytes, Bytes>>& recording() const { return exchanges; }
    const Bytes& aid() const { return h->card->profile().applications.at(0).aid; }
    // SELECT of the card's application.
    Bytes selectCommand() const {
        const Bytes& id = aid();
        Bytes select(5 + id.size() + 1, 0x00);  // filled in place: GCC 12 misreads an insert here
        select[1] = 0xA4;
        select[2] = 0x04;
        select[4] = std::uint8_t(id.size());
        std::copy(id.begin(), id.end(), select.begin() + 5);
        return select;
    }

    bool recordedApproval() const { return approved; }
    bool rsaInputsComplete() const {
        if (rsa.empty()) return false;
        for (const RsaInput& r : rsa)
            if (r.modulus.empty() || r.exponent.empty() || r.input.size() != r.modulus.size()) return false;
        return true;
    }
    const std::vector<RsaInput>& rsaInputs() const { return rsa; }

    static int rsaPublic(const RsaInput& r, Bytes& out) {
        Bytes m = r.modulus, e = r.exponent, in = r.input;
        out.assign(m.size(), 0);
        return Crypto::RSAPUB(m.data(), unsigned(m.size()), e.data(), unsigned(e.size()), in.data(), out.data());
    }

private:
    static constexpr std::int32_t kTimeTakenUs = 9000;

    bool approvedOnce() {
        const Bytes ops = h->outValue(0xDF8129);
        return h->outs.size() == 1 && ops.size() == 8 && (ops[0] >> 4) == expectedStatus &&
               (!extraCheck || extraCheck(*h));
    }

    // What the kernel process does around one transaction: a fresh kernel
    // and database, an empty pool, the activation, every signal until the end.
    void runOnce() {
        h->kernel()->reset();
        h->database.Clear();
        h->outs.clear();
        h->commands.clear();
        h->deks.clear();
        h->toMain.clear();
        h->messages.clear();
        h->trace.clear();
        Tag::clearPool();
        h->randomSeed = 0x11;
        Tag* bf35 = Tag::Create(tagName(0xBF35), fciValue.data(), std::uint32_t(fciValue.size()), true);
        const auto before = h->kernelTime;
        h->start(activate(*h, bf35));
        h->run();
        lastKernelTime = h->kernelTime - before;
    }

    std::unique_ptr<kernel_test::KernelHarness> h;
    Activation activate;
    int expectedStatus;
    Check extraCheck;
    Bytes fciValue;
    std::vector<std::pair<Bytes, Bytes>> exchanges;
    std::size_t next = 0;
    bool diverged = false;
    std::chrono::steady_clock::duration lastKernelTime{};
    bool approved = false;
    std::vector<RsaInput> rsa;
};

// The benchmark's iterations as whole replayed transactions, each timed by
// the kernel's own time in it: register with UseManualTime().
inline void replayTransactions(benchmark::State& state, KernelReplay& r) {
    if (!r.recordedApproval()) {
        state.SkipWithError("the recorded transaction was not approved");
        return;
    }
    for (auto _ : state) {
        if (!r.replay()) {
            state.SkipWithError("the replayed transaction was not approved");
            return;
        }
        state.SetIterationTime(r.lastKernelSeconds());
    }
}

// The benchmark's iterations as the recorded transaction's RSA public
// operations, the physical floor beside the kernel's time.
inline void rsaPublicOperations(benchmark::State& state, const KernelReplay& r) {
    if (!r.rsaInputsComplete()) {
        state.SkipWithError("the kernel recovered no keys");
        return;
    }
    Bytes out;
    for (auto _ : state) {
        for (const auto& op : r.rsaInputs()) benchmark::DoNotOptimize(KernelReplay::rsaPublic(op, out));
    }
}

}  // namespace kernel_bench
