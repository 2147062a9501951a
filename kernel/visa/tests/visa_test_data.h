// What the Visa kernel's tests share: the shipped Visa combination of
// share/mps/emv_config.xml, a purchase, and a harness run to the outcome.
#pragma once

#include "visa_harness.h"

namespace visa_test {

// The Visa purchase combination of share/mps/emv_config.xml.
inline Objects shippedKernelConfig() {
    return {
        {0x9F1A, hex("0643")},         {0x5F2A, hex("0643")},         {0x9F66, hex("36004000")},
        {0xDF8103, hex("A8")},         {0xDF8123, hex("000000010000")}, {0xDF8124, hex("000000300000")},
        {0xDF8126, hex("000000050000")}, {0xDF811B, hex("0000")},     {0x8B, hex("0001020022")},
    };
}

inline Objects withChanges(Objects config, const Objects& changes) {
    for (const auto& c : changes) {
        bool replaced = false;
        for (auto& kv : config)
            if (kv.first == c.first) kv.second = c.second, replaced = true;
        if (!replaced) config.push_back(c);
    }
    return config;
}

// A purchase of 1.00 RUB, under the floor limit and the CVM limit.
inline Objects purchase() {
    return {{0x9F02, hex("000000000100")}, {0x9F03, hex("000000000000")}, {0x9A, hex("251214")},
            {0x9C, hex("00")},             {0x5F2A, hex("0643")}};
}

// Pays with a simulated card; the CA key of its test PKI is installed.
inline void pay(VisaHarness& h, const std::string& profile, const Objects& config = shippedKernelConfig(),
                const Objects& terminal = purchase(),
                const std::function<void(cardsim::EmvProfile&)>& tweak = std::function<void(cardsim::EmvProfile&)>()) {
    h.useCard(profile, tweak);
    if (!h.card->profile().caKeys.empty()) h.installCardCaKey();
    h.start(h.makeAct(h.fciOfSelectedCard(), config, terminal));
    h.run();
}

inline int status(const Bytes& ops) { return ops.size() == 8 ? ops[0] >> 4 : -1; }

// A child of a template of the last outcome.
inline Bytes inRecord(VisaHarness& h, std::uint32_t record, std::uint32_t name) {
    Tag* out = h.lastOut();
    Tag* r = out != nullptr ? out->Find(tagName(record)) : nullptr;
    Tag* t = r != nullptr ? r->Find(tagName(name)) : nullptr;
    return t != nullptr ? t->value : Bytes{};
}
inline bool hasInRecord(VisaHarness& h, std::uint32_t record, std::uint32_t name) {
    Tag* out = h.lastOut();
    Tag* r = out != nullptr ? out->Find(tagName(record)) : nullptr;
    return r != nullptr && r->Find(tagName(name)) != nullptr;
}

}  // namespace visa_test
