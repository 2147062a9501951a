// The start of a transaction: the terminal's data and the FCI into the
// database, the PDOL, GET PROCESSING OPTIONS and its answer with the quick
// path, and the check of the AFL before the first READ RECORD.

#include "kernel_common/afl.h"
#include "kernel_common/card_response.h"
#include "kernel_common/command_data.h"
#include "kernel_core/apdu.h"
#include "kernel_unionpay/union_pay.h"

#include "upay_internal.h"

using namespace upay_detail;

namespace {

// A primitive object the card sends is taken when this kernel's dictionary
// knows it, may have it from the card and finds its format valid; an empty
// one too.
kernel_common::Verdict cardVerdict(Tag* t) {
    const bool known = t->IsKnown(), fromCard = t->IncludeRA(), format = t->FormatIsValid();
    if (known && fromCard && format) return kernel_common::Verdict::Accept;
    LX2_DEBUG("FAILED %d, %d, %d, %d\n", int(known), int(fromCard), 1, int(format));
    return kernel_common::Verdict::Skip;
}

// One the database holds already, or the list the caller hands in, refuses
// the whole answer; that list is kept.
kernel_common::ResponsePolicy cardPolicy(TagBase& db) {
    kernel_common::ResponsePolicy p;
    p.ffPadding = true;
    p.keepsCallersList = true;
    p.judge = [&db](Tag* t, const std::string&) {
        const kernel_common::Verdict v = cardVerdict(t);
        if (v != kernel_common::Verdict::Accept || !db.IsPresentTag(t->GetName())) return v;
        LX2_DEBUG("Tag already exits\n");
        return kernel_common::Verdict::Refuse;
    };
    return p;
}

}  // namespace

int UnionPay::parseAndStoreFci(Tag* fci) {
    // The contact kernel's rule with this kernel's filter and labels: each
    // child of the FCI itself that is stored is told.
    kernel_common::FciRule rule = kernel_common::emvFciRule(database);
    // The level of the child last judged, which is the one stored.
    int level = 0;
    rule.judgeAt = [&level](Tag* child, int depth) {
        level = depth;
        return child->IsConstructed() ? kernel_common::Verdict::Skip : cardVerdict(child);
    };
    TagBase* db = database;
    rule.store = [db, &level](Tag* t) {
        db->SetTag(t);
        if (level == 0) LX2_DEBUG("PFCI-2-1\n");
    };
    kernel_common::FciRule::Labels& l = rule.labels;
    l.enter = nullptr;
    l.taken = nullptr;
    l.held[0] = "PFCI-2";
    l.held[1] = "PFCI-6";
    l.held[2] = "PFCI-7";
    l.noDfName = "PFCI-3";
    l.noA5 = "PFCI-4";
    l.a5 = "PFCI-5";
    l.bf0c = "PFCI-6-1";
    l.accepted = "PFCI-8";
    return kernel_common::storeFci(fci, rule) ? 1 : 0;
}

int UnionPay::parseCardResponseTags(const std::uint8_t* data, int length, std::list<Tag*>& out) {
    if (data == nullptr || length < 0) return 0;
    return kernel_common::parseTemplateValue(data, std::uint32_t(length), std::string(),
                                             cardPolicy(*database), out)
               ? 1
               : 0;
}

int UnionPay::parseCardResponseHelper(const std::uint8_t* data, int length, std::list<Tag*>& out) {
    if (data == nullptr || length < 0) return 0;
    return kernel_common::parseTemplate(data, std::uint32_t(length), std::string(),
                                        cardPolicy(*database), out)
               ? 1
               : 0;
}

int UnionPay::parseCardResponseHelper(std::uint8_t* data, int length, std::list<Tag*>& out) {
    return parseCardResponseHelper(static_cast<const std::uint8_t*>(data), length, out);
}

int UnionPay::parseAndStoreCardResponse(const Bytes& response) {
    return kernel_common::parseAndStoreResponse(response, cardPolicy(*database), *database) ? 1
                                                                                                                  : 0;
}

void UnionPay::state_started_upay(Tag* act) {
    LX2_DEBUG("state_started_upay\n");
    ended_ = false;
    m_pdol_related_data.clear();
    m_quick_path = 0;
    // Nothing of an earlier transaction may reach this one's signed data.
    lists[STATIC_DATA].clear();
    lists[AFL_WORK].clear();

    Bytes ui(uird::SIZE, 0x00);
    ui[uird::MSG] = 0xFF;
    ui[uird::STATUS] = 0xFF;
    database->Set(kSlotDF8115, Bytes(6, 0x00));
    database->Set(kSlotDF8116, ui);
    // The CVM byte starts as "not applicable": only a decision writes it.
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF, 0x00});

    if (!present(database, 0x9C)) put(database, 0x9C, Bytes{0x00});
    putLocalDateTime(database, localClock);

    if (act == nullptr) return upay_end_application();
    if (Tag* terminal = act->Find(name::kBF36)) {
        LX2_DEBUG("4.1.4.1-1\n");
        // Copies, so the dictionary of this kernel judges them.
        Tag* copy = Tag::Clone(terminal);
        for (auto& kv : copy->children) {
            Tag* child = kv.second;
            if (child != nullptr && child->IsKnown() && child->IncludeACT() && child->FormatIsValid())
                database->SetTag(child);
        }
    }
    if (Tag* fci = act->Find(name::kBF35)) {
        if (parseAndStoreFci(Tag::Clone(fci)) == 0) return upay_select_next();
    }

    LX2_DEBUG("4.1.4.1-2\n");
    Tag* pdol = find(database, 0x9F38);
    if (pdol == nullptr) return upay_select_next();
    LX2_DEBUG("4.1.4.1-3\n");
    const std::list<Tag*> entries = Tag::ParseDOL(pdol->value);
    if (!Tag::Exists(entries, name::k9F66)) return upay_select_next();

    // The entry point's pre-processing result: the reader's qualifiers for
    // this amount (an online cryptogram above the floor limit).
    Tag* combination = selectedCombination != nullptr ? *selectedCombination : nullptr;
    Tag* ff0f = combination != nullptr ? combination->Find(name::kFF0F) : nullptr;
    Tag* indicators = ff0f != nullptr ? ff0f->Find(name::kDF14) : nullptr;
    if (indicators != nullptr && indicators->value.size() == 5)
        put(database, 0x9F66, Bytes(indicators->value.begin() + 1, indicators->value.end()));

    LX2_DEBUG("4.1.4.1-4\n");
    LX2_DEBUG("4.1.4.2\n");
    putBits(database, 0x9F66, 3, 0x80, 0x80);

    LX2_DEBUG("getRandomBytes\n");
    const Bytes un = services != nullptr && services->random != nullptr ? services->random(4) : Bytes{};
    LX2_DEBUG("getRandomBytes ret %d\n", int(un.size()));
    LX2_DEBUG_HEX("returns ", un.data(), unsigned(un.size()));
    if (un.size() != 4) {
        // Never a short or missing unpredictable number in the signed data.
        return upay_end_application();
    }
    put(database, 0x9F37, un);

    m_pdol_related_data = makeDOLData(entries, false);
    sendCommand(WAIT_GPO, Apdu::MakeGetProcessingOptions(commandTemplate(m_pdol_related_data)));
}

void UnionPay::upay_state_appinit(Tag* signal) {
    LX2_DEBUG("4.1.4.3-1\n");
    if (signal->TagOf(tagname::L1RSP)) return upay_try_again();
    if (signal->TagOf(tagname::STOP)) return upay_end_application();
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("4.1.4.3-2\n");
    const Bytes& response = signal->value;
    const std::uint16_t sw = Apdu::GetSW12(response);
    if (sw != 0x9000) {
        LX2_DEBUG("4.1.4.3-3\n");
        if (sw == 0x6986) {
            LX2_DEBUG("4.1.4.3-4\n");
            return upay_try_again2();
        }
        LX2_DEBUG("4.1.4.3-5\n");
        if (bitSet(database, 0x9F66, 0, kTtqContactChip)) {
            LX2_DEBUG("4.1.4.3-6\n");
            return upay_try_another_interface();
        }
        LX2_DEBUG("4.1.4.3-7\n");
        return upay_end_application();
    }
    LX2_DEBUG("4.1.4.3-8\n");
    if (response.size() <= 2) {
        LX2_DEBUG("4.1.4.3-9\n");
        return upay_end_application();
    }
    LX2_DEBUG_TLV("GPO", response.data(), response.size() - 2);
    if (response[0] == 0x77) {
        LX2_DEBUG("UIAP.RA-1\n");
        m_quick_path = 1;
        if (!parseAndStoreCardResponse(response)) return upay_end_application();
    } else if (response[0] == 0x80) {
        LX2_DEBUG("UIAP.RA-2\n");
        m_quick_path = 0;
        int pos = 0, off = 0;
        std::string tag;
        std::uint32_t len = 0;
        const std::uint32_t body = std::uint32_t(response.size() - 2);
        const bool one = Tag::Read(response.data(), body, pos, tag, off, len) == TAG_READ_OK &&
                         std::uint32_t(pos) == body;
        if (!one || len <= 5 || (len - 2) % 4 != 0 || notEmpty(database, 0x82) || notEmpty(database, 0x94)) {
            LX2_DEBUG("UIAP.RA-3\n");
            return upay_end_application();
        }
        LX2_DEBUG("UIAP.RA-4\n");
        const auto v = response.begin() + off;
        put(database, 0x82, Bytes(v, v + 2));
        put(database, 0x94, Bytes(v + 2, v + std::ptrdiff_t(len)));
    } else {
        return upay_end_application();
    }

    LX2_DEBUG("4.1.4.4 qp=%d\n", int(m_quick_path));
    if (!m_quick_path) {
        if (!present(database, 0x82)) {
            LX2_DEBUG("ui-1\n");
            return upay_end_application();
        }
        return startReading();
    }

    if (!present(database, 0x9F27)) {
        LX2_DEBUG("4.1.4.4-1\n");
        // The cryptogram type travels in byte 5 of the issuer application
        // data; a card that sends neither gives no decision to act on.
        Tag* iad = find(database, 0x9F10);
        if (iad == nullptr || iad->value.size() < 5) return upay_end_application();
        put(database, 0x9F27, Bytes{std::uint8_t((iad->value[4] << 2) & 0xC0)});
    }
    const std::uint8_t cid = byteAt(database, 0x9F27, 0) & 0xC0;
    const bool decisionData = allPresent(database, {0x82, 0x9F36, 0x57, 0x9F10, 0x9F26, 0x9F27});
    switch (cid) {
    case kArqc:
        LX2_DEBUG("4.1.4.5\n");
        LX2_DEBUG("4.1.4.5-1\n");
        if (present(database, 0x94)) return startReading();
        LX2_DEBUG("4.1.4.5-2\n");
        if (!decisionData) {
            LX2_DEBUG("4.1.4.5-3\n");
            return upay_end_application();
        }
        // The card asks for its records to be read first.
        if (bitSet(database, 0xDF61, 0, 0x80)) return startReading();
        return upay_online_processing();
    case kTc:
        LX2_DEBUG("4.1.4.6\n");
        if (!allPresent(database, {0x82, 0x94, 0x9F36, 0x9F26, 0x9F10, 0x9F27})) {
            LX2_DEBUG("4.1.4.6-1\n");
            return upay_end_application();
        }
        return startReading();
    case kAac:
        LX2_DEBUG("4.1.4.5\n");
        LX2_DEBUG("4.1.4.5-4\n");
        if (!decisionData) {
            LX2_DEBUG("4.1.4.5-5\n");
            return upay_end_application();
        }
        LX2_DEBUG("4.1.4.5-6\n");
        return upay_declined();
    default:
        return startReading();
    }
}

void UnionPay::startReading() {
    LX2_DEBUG("4.1.4.7\n");
    Tag* afl = find(database, 0x94);
    if (afl == nullptr) {
        LX2_DEBUG("4.1.4.7-0\n");
        return upay_end_application();
    }
    if (!kernel_common::AflWalk::wellFormed(afl->value)) {
        LX2_DEBUG("4.1.4.7-1\n");
        return upay_end_application();
    }
    // Every entry is checked before the first record is read.
    for (std::size_t i = 0; i < afl->value.size(); i += 4) {
        Bytes entry(afl->value.begin() + std::ptrdiff_t(i), afl->value.begin() + std::ptrdiff_t(i + 4));
        const kernel_common::AflWalk walk(entry);
        if (!walk.headValid() || !walk.headOdaCountFits()) {
            LX2_DEBUG("4.1.4.7-2\n");
            return upay_end_application();
        }
    }
    LX2_DEBUG("4.1.4.7-3\n");
    lists[AFL_WORK] = afl->value;
    LX2_DEBUG_HEX("AAFL: ", lists[AFL_WORK].data(), unsigned(lists[AFL_WORK].size()));
    sendReadRecord();
}

void UnionPay::sendReadRecord() {
    const kernel_common::AflWalk walk(lists[AFL_WORK]);
    LX2_DEBUG("SFI = %d, REC = %d\n", int(walk.sfi()), int(walk.record()));
    sendCommand(WAIT_READ_RECORD, Apdu::MakeReadRecord(walk.record(), walk.sfi()));
}
