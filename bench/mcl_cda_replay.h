// One offline CDA purchase of the Mastercard kernel, recorded once with the
// simulated card and then replayed from the recording: the kernel then runs
// with a card that answers at once and costs nothing, so a replay measures
// the kernel alone. The kernel's random bytes and clock come from the test
// harness and repeat in every replay, so the card's signature stays valid.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/emv_card.h"
#include "kernel_core/crypto.h"
#include "mcl_harness.h"

namespace mcl_bench {

using mcl_test::Bytes;
using mcl_test::hex;
using mcl_test::tagName;
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;

// The Mastercard purchase combination of share/mps/emv_config.xml.
inline Objects shippedKernelConfig() {
    return {
        {0x9F1A, hex("0643")}, {0x5F2A, hex("0643")}, {0x5F36, hex("02")}, {0x9F35, hex("22")},
        {0x9F33, hex("E0F8C8")}, {0x9F40, hex("6000F0A001")}, {0x9F09, hex("0002")}, {0x9F15, hex("5999")},
        {0x9F16, hex("313233343536373839303132333435")}, {0x9F1C, hex("3132333435363738")},
        {0x9F4E, hex("5A5520546573742054657264696E616C")}, {0x9F6D, hex("0001")},
        {0x9F7C, hex("00000000000000000000000000000000000000000000")}, {0xDF8103, hex("A8")},
        {0xDF8117, hex("00")}, {0xDF8118, hex("60")}, {0xDF8119, hex("08")}, {0xDF811A, hex("9F6A04")},
        {0xDF811B, hex("30")}, {0xDF811C, hex("0000")}, {0xDF811D, hex("00")}, {0xDF811E, hex("10")},
        {0xDF811F, hex("08")}, {0xDF8120, hex("0000000000")}, {0xDF8121, hex("0000000000")},
        {0xDF8122, hex("0000000000")}, {0xDF8123, hex("000000010000")}, {0xDF8124, hex("000000300000")},
        {0xDF8125, hex("000000300000")}, {0xDF8126, hex("000000050000")}, {0xDF812C, hex("00")},
        {0xDF8130, hex("0D")}, {0xDF8131, hex("00")}, {0xDF8132, hex("0014")}, {0xDF8133, hex("0032")},
        {0xDF8134, hex("0012")}, {0xDF8135, hex("0018")}, {0xDF8136, hex("012C")}, {0xDF8137, hex("32")},
        {0x9F53, hex("52")},
    };
}

inline Objects purchase() {
    return {{0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
            {0x9F21, hex("101500")},       {0x9C, hex("00")},             {0x5F2A, hex("0643")}};
}

// The RSA public operations of one CDA transaction, with their inputs.
struct RsaInput {
    Bytes modulus, exponent, input;
};

class CdaReplay {
public:
    // `sourceDir` is the repository root (share/cardsim is read from it).
    explicit CdaReplay(const std::string& sourceDir) {
        setenv("ZU_SOURCE_DIR", sourceDir.c_str(), 0);
        h.useCard("mastercard_cda.json");
        // The FCI's bytes, for a fresh BF35 in every transaction.
        const Bytes aid = h.card->profile().applications.at(0).aid;
        Bytes select{0x00, 0xA4, 0x04, 0x00, std::uint8_t(aid.size())};
        select.insert(select.end(), aid.begin(), aid.end());
        select.push_back(0x00);
        const Bytes fci = h.card->apdu(select);
        int pos = 0, off = 0;
        std::string name;
        std::uint32_t len = 0;
        if (fci.size() > 2 && Tag::Read(fci.data(), std::uint32_t(fci.size() - 2), pos, name, off, len) == 0)
            fciValue.assign(fci.begin() + off, fci.begin() + off + len);
        h.installCardCaKey();
        h.answer = [this](const Bytes& c) {
            mcl_test::CardAnswer a;
            a.rapdu = h.card->apdu(c);
            a.timeTakenUs = kTimeTakenUs;
            exchanges.emplace_back(c, a.rapdu);
            return a;
        };
        runOnce();
        const Bytes ops = h.outValue(0xDF8129);
        approved = h.outs.size() == 1 && ops.size() == 8 && (ops[0] >> 4) == 1;
        // The keys the kernel recovered, and what it recovered them from.
        const cardsim::CaKeyEntry& ca = h.card->profile().caKeys.at(0);
        rsa.push_back({ca.modulus, ca.exponent, h.dbValue(0x90)});
        rsa.push_back({h.mcl.lists[Mcl::ISSUER_PK_MODULUS], h.mcl.lists[Mcl::ISSUER_PK_EXPONENT], h.dbValue(0x9F46)});
        rsa.push_back({h.mcl.lists[Mcl::ICC_PK_MODULUS], h.mcl.lists[Mcl::ICC_PK_EXPONENT], h.dbValue(0x9F4B)});
        h.answer = [this](const Bytes& c) {
            mcl_test::CardAnswer a;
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
        runOnce();
        const Bytes ops = h.outValue(0xDF8129);
        return !diverged && ops.size() == 8 && (ops[0] >> 4) == 1;
    }

    // The card's own work for the same transaction: selection, then every
    // recorded command, on a fresh card of the same profile.
    const std::vector<std::pair<Bytes, Bytes>>& recording() const { return exchanges; }
    const Bytes& aid() const { return h.card->profile().applications.at(0).aid; }

    bool recordedApproval() const { return approved; }
    bool rsaInputsComplete() const {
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

    // What the kernel process does around one transaction: a fresh kernel
    // and database, an empty pool, the activation, every signal until the end.
    void runOnce() {
        h.mcl.reset();
        h.database.Clear();
        h.outs.clear();
        h.commands.clear();
        h.deks.clear();
        h.trace.clear();
        Tag::clearPool();
        h.randomSeed = 0x11;
        Tag* bf35 = Tag::Create(tagName(0xBF35), fciValue.data(), std::uint32_t(fciValue.size()), true);
        h.start(h.makeAct(bf35, config, terminal));
        h.run();
    }

    mcl_test::KernelHarness h;
    Bytes fciValue;
    const Objects config = shippedKernelConfig();
    const Objects terminal = purchase();
    std::vector<std::pair<Bytes, Bytes>> exchanges;
    std::size_t next = 0;
    bool diverged = false;
    bool approved = false;
    std::vector<RsaInput> rsa;
};

}  // namespace mcl_bench
