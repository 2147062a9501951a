// Application initiation: the FCI of the selected application, the
// terminal's transaction data and scripts of the activation, the
// unpredictable number, the language and GET PROCESSING OPTIONS.
#include <algorithm>

#include "emv_internal.h"
#include "kernel_common/card_response.h"
#include "kernel_common/command_data.h"
#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;

namespace {

// The BCD digits of an amount as a 4-byte binary number (its low 32 bits).
Bytes binaryAmount(const Bytes& bcdAmount) {
    const std::uint32_t v = std::uint32_t(bcdValue(bcdAmount));
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

}  // namespace

void Emv::state_ct_iap(Tag* signal) {
    if (!signal->TagOf(tagname::ACT)) return;
    LX2_DEBUG("kct:state_iap ACT\n");
    if (Tag* bf35 = signal->Find(tn(0xBF35))) {
        LX2_DEBUG("FCI\n");
        if (!parseAndStoreFci(Tag::Clone(bf35, true))) {
            selectNextApplication();
            return;
        }
    }
    // An activation without transaction data goes on with none.
    if (Tag* bf36 = signal->Find(tn(0xBF36))) {
        Tag* data = Tag::Clone(bf36, true);
        for (auto& kv : data->children) {
            Tag* t = kv.second;
            if (t == nullptr) continue;
            if (t->TagOf(tn(0x71)) || t->TagOf(tn(0x72))) {
                m_actScripts.push_back(t);
            } else if (t->IsKnown() && t->IncludeACT() && t->FormatIsValid()) {
                if (t->TagOf(tn(0x9F02))) put(database, 0x81, binaryAmount(t->value));
                if (t->TagOf(tn(0x9F03))) put(database, 0x9F04, binaryAmount(t->value));
                database->SetTag(t);
            } else if (t->TagOf(tn(0xDF0A)) && !t->value.empty() && (t->value[0] & 0x01)) {
                tvr(database, 4, 0x08);  // merchant forced transaction online
            }
        }
    }
    kernel_common::prefillScriptResults(database, m_actScripts);
    Bytes un;
    if (services != nullptr && services->random != nullptr) un = services->random(4);
    if (un.size() != 4) {
        // Never an empty or short unpredictable number.
        LX2_DEBUG("random bytes: got %d of 4\n", int(un.size()));
        putSlotByte(database, kSlotDF8115, 2, 0x0F);
        endApplication();
        return;
    }
    put(database, 0x9F37, un);
    send(4, Tag::Create(tn(0xDF7D), valueOf(database, 0x5F2D), true));
    setState(WAIT_LANGUAGE);
}

bool Emv::parseAndStoreFci(Tag* fci) {
    using kernel_common::Verdict;
    kernel_common::FciRule rule = kernel_common::emvFciRule(database);
    // The FCI's own children say why one is passed over; those of A5 are
    // taken or declined; those of BF0C write nothing but "BFOC" before them.
    rule.judgeAt = [](Tag* child, int level) {
        const Verdict v = kernel_common::emvFciJudge(child, level == 0);
        if (level < 2 && v == Verdict::Accept) LX2_DEBUG("tag accepted \n");
        if (level == 1 && v == Verdict::Skip) LX2_DEBUG("tag declined \n");
        return v;
    };
    kernel_common::FciRule::Labels& l = rule.labels;
    l.enter = l.a5 = l.taken = nullptr;
    l.held[1] = l.held[2] = nullptr;
    return kernel_common::storeFci(fci, rule);
}

void Emv::state_language_selected(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("SR4.8\n");
        stopApplication();
        return;
    }
    if (signal->TagOf(tn(0xDF7E)) && signal->value.size() == 2) {
        Tag* ui = database->Get(kSlotDF8116);
        if (ui != nullptr && ui->value.size() >= 7) {
            LX2_DEBUG("SELECTED LANGUAGE IS \n");
            ui->value[5] = signal->value[0];
            ui->value[6] = signal->value[1];
        }
    }
    m_pdolData.clear();
    if (Tag* pdol = find(database, 0x9F38)) {
        LX2_DEBUG("Parse PDOL\n");
        m_pdolData = makeDOLData(Tag::ParseDOL(pdol->value), false);
        LX2_DEBUG("PDOL ok\n");
    }
    const Bytes data = kernel_common::commandTemplate(m_pdolData);
    if (data.size() > Apdu::kMaxData) {
        // A PDOL the command cannot carry.
        LX2_DEBUG("PDOL data too long: %d\n", int(m_pdolData.size()));
        putSlotByte(database, kSlotDF8115, 2, 0x06);
        endApplication();
        return;
    }
    setState(WAIT_GPO);
    sendCA(Apdu::MakeGetProcessingOptions(data));
}
