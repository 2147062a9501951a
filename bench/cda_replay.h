// One offline CDA purchase of a kernel, recorded once with a simulated card
// and then replayed from the recording: the kernel then runs with a card
// that answers at once and costs nothing, so a replay measures the kernel
// alone. The kernel's random bytes and clock come from the test harness and
// repeat in every replay, so the card's signature stays valid.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/emv_card.h"
#include "kernel_core/crypto.h"
#include "kernel_core/kernel_base.h"

namespace kernel_bench {

typedef std::vector<std::uint8_t> Bytes;
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;

// The RSA public operations of one CDA transaction, with their inputs.
struct RsaInput {
    Bytes modulus, exponent, input;
};

inline int rsaPublic(const RsaInput& r, Bytes& out) {
    Bytes m = r.modulus, e = r.exponent, in = r.input;
    out.assign(m.size(), 0);
    return Crypto::RSAPUB(m.data(), unsigned(m.size()), e.data(), unsigned(e.size()), in.data(), out.data());
}

// Harness: a kernel test harness (kernel_harness.h) holding the kernel.
template <typename Harness>
class CdaReplay {
public:
    // `sourceDir` is the repository root (share/cardsim is read from it);
    // `kernelOf` gives the harness's kernel object.
    CdaReplay(const std::string& sourceDir, const std::string& profile, Objects config, Objects terminal,
              std::function<KernelBase&(Harness&)> kernelOf)
        : config_(std::move(config)), terminal_(std::move(terminal)), kernelOf_(std::move(kernelOf)) {
        setenv("ZU_SOURCE_DIR", sourceDir.c_str(), 0);
        h.useCard(profile);
        // The FCI's bytes, for a fresh BF35 in every transaction.
        const Bytes aid = h.card->profile().applications.at(0).aid;
        Bytes select{0x00, 0xA4, 0x04, 0x00, std::uint8_t(aid.size())};
        for (std::uint8_t b : aid) select.push_back(b);
        select.push_back(0x00);
        const Bytes fci = h.card->apdu(select);
        int pos = 0, off = 0;
        std::string name;
        std::uint32_t len = 0;
        if (fci.size() > 2 && Tag::Read(fci.data(), std::uint32_t(fci.size() - 2), pos, name, off, len) == 0)
            fciValue_.assign(fci.begin() + off, fci.begin() + off + len);
        h.installCardCaKey();
        h.answer = [this](const Bytes& c) {
            typename decltype(h.answer)::result_type a;
            a.rapdu = h.card->apdu(c);
            a.timeTakenUs = kTimeTakenUs;
            exchanges_.emplace_back(c, a.rapdu);
            return a;
        };
        runOnce();
        approved_ = approvedNow();
        // The keys the kernel recovered (the first four working lists of
        // every kernel), and what it recovered them from.
        KernelBase& k = kernelOf_(h);
        const cardsim::CaKeyEntry& ca = h.card->profile().caKeys.at(0);
        rsa_.push_back({ca.modulus, ca.exponent, h.dbValue(0x90)});
        rsa_.push_back({k.lists[2], k.lists[3], h.dbValue(0x9F46)});
        rsa_.push_back({k.lists[0], k.lists[1], h.dbValue(0x9F4B)});
        h.answer = [this](const Bytes& c) {
            typename decltype(h.answer)::result_type a;
            if (next_ < exchanges_.size() && exchanges_[next_].first == c) {
                a.rapdu = exchanges_[next_++].second;
            } else {
                diverged_ = true;
                a.l1Error = 2;
            }
            a.timeTakenUs = kTimeTakenUs;
            return a;
        };
    }

    // One whole transaction against the recording; true when it approved.
    bool replay() {
        next_ = 0;
        runOnce();
        return !diverged_ && approvedNow();
    }

    // The card's own work for the same transaction: selection, then every
    // recorded command, on a fresh card of the same profile.
    const std::vector<std::pair<Bytes, Bytes>>& recording() const { return exchanges_; }
    const Bytes& aid() const { return h.card->profile().applications.at(0).aid; }

    bool recordedApproval() const { return approved_; }
    bool rsaInputsComplete() const {
        for (const RsaInput& r : rsa_)
            if (r.modulus.empty() || r.exponent.empty() || r.input.size() != r.modulus.size()) return false;
        return true;
    }
    const std::vector<RsaInput>& rsaInputs() const { return rsa_; }

private:
    static constexpr std::int32_t kTimeTakenUs = 9000;

    bool approvedNow() {
        const Bytes ops = h.outValue(0xDF8129);
        return h.outs.size() == 1 && ops.size() == 8 && (ops[0] >> 4) == 1;
    }

    // What the kernel process does around one transaction: a fresh kernel
    // and database, an empty pool, the activation, every signal until the end.
    void runOnce() {
        kernelOf_(h).reset();
        h.database.Clear();
        h.outs.clear();
        h.commands.clear();
        h.deks.clear();
        h.trace.clear();
        Tag::clearPool();
        h.randomSeed = 0x11;
        Tag* bf35 = Tag::Create(std::string("\xBF\x35", 2), fciValue_.data(), std::uint32_t(fciValue_.size()), true);
        h.start(h.makeAct(bf35, config_, terminal_));
        h.run();
    }

    Harness h;
    Bytes fciValue_;
    const Objects config_;
    const Objects terminal_;
    std::function<KernelBase&(Harness&)> kernelOf_;
    std::vector<std::pair<Bytes, Bytes>> exchanges_;
    std::size_t next_ = 0;
    bool diverged_ = false;
    bool approved_ = false;
    std::vector<RsaInput> rsa_;
};

}  // namespace kernel_bench
