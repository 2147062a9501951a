// Application initiation: the FCI, the contactless limits, the first data
// exchange, the terminal processing indicators and the protocol choice.
#include "kernel_mir/mir.h"

#include <algorithm>

#include "kernel_common/command_data.h"
#include "kernel_common/track2.h"
#include "kernel_core/apdu.h"
#include "kernel_core/outcome_offsets.h"

#include "mir_internal.h"

using namespace mir_detail;

namespace {

// Null-safe. Constructed objects and empty values fail, so every caller passes over templates and
// empty objects.
bool primitiveWithValue(const Tag* t) { return t != nullptr && !t->IsConstructed() && !t->value.empty(); }

// The children of a template in the order they were read from the card.
std::vector<Tag*> inCardOrder(Tag* parent) {
    // children is walked as key/value pairs, so it comes out in the container's order. Sorting on
    // each child's order field restores read order, and stable_sort keeps the container order for
    // equal fields. The BF61 static data are concatenated in this order.
    std::vector<Tag*> out;
    for (auto& kv : parent->children) out.push_back(kv.second);
    std::stable_sort(out.begin(), out.end(), [](const Tag* a, const Tag* b) { return a->order < b->order; });
    return out;
}

// The PAN made from 57, however short: a 57 without PAN digits makes an
// empty one. False only when 5A could not hold it.
bool panFor5A(TagBase* database, Bytes& pan) {
    // Ten bytes is the limit. A PAN part of 57 longer than that is refused, while an empty one is
    // accepted and stored as an empty 5A.
    pan = kernel_common::panPartOfTrack2(valueOf(database, 0x57));
    return pan.size() <= 10;
}

}  // namespace

void Mir::state_s1_mir(Tag* signal) {
    // Any signal but ACT is ignored and leaves the state as it is.
    if (!signal->TagOf(tagname::ACT)) return;
    LX2_DEBUG("kmir:state_start ACT\n");

    // Without BF35 no FCI is parsed and initiation goes on; a BF35 that parseAndStoreFci rejects
    // moves to the next application.
    if (Tag* bf35 = signal->Find(kBF35)) {
        if (parseAndStoreFci(Tag::Clone(bf35)) == nullptr) {
            mir_select_next_application();
            return;
        }
    }

    putLanguage(database->Get(kSlotDF8116), find(database, 0x5F2D));

    // A limit the configuration does not give does not apply; neither does
    // an amount the terminal does not give.
    LX2_DEBUG("S1TL.1\n");
    // ToNumber reads BCD digits. Example: 9F02 000000015000 against DF53 000000010000 gives 15000
    // > 10000, a decline; an equal amount passes.
    const std::uint64_t amount = numberOf(database, 0x9F02);
    const bool ownLimit = bitSet(database, 0xDF55, 0, 0x20);
    if (ownLimit) LX2_DEBUG("S1TL.2\n");
    // DF54 is used only when both DF55[0] & 0x20 and DF70[4] & 0x40 are set; in every other case
    // DF53 is the limit.
    if (ownLimit && bitSet(database, 0xDF70, 4, 0x40)) {
        LX2_DEBUG("S1TL.4\n");
        if (present(database, 0xDF54) && amount > numberOf(database, 0xDF54)) {
            LX2_DEBUG("S1TL.DECL-1\n");
            mir_decline();
            return;
        }
        LX2_DEBUG("S1TL.6\n");
    } else {
        LX2_DEBUG("S1TL.5\n");
        if (present(database, 0xDF53) && amount > numberOf(database, 0xDF53)) {
            LX2_DEBUG("S1TL.DECL-2\n");
            mir_decline();
            return;
        }
    }

    LX2_DEBUG("S1a.1\n");
    // DF811E lists the objects for the first exchange; without it initiation goes straight to the
    // indicators.
    Tag* toRead = find(database, 0xDF811E);
    if (toRead == nullptr) {
        LX2_DEBUG("S1a.9\n");
        init_trm();
        return;
    }
    LX2_DEBUG("S1a.2\n");
    dataExchange(Tag::UnpackTagNameList(toRead), true);
}

// The objects of `names` that the kernel holds go to the terminal in one
// DEK; the others are what is left to read. The first exchange leads to
// the indicators without a DEK to send, the second to the read completion.
void Mir::dataExchange(const std::list<std::string>& names, bool first) {
    std::list<Tag*> dataToSend;
    Bytes left;
    // Each name goes one of three ways. An object the database holds is sent. A missing 5A is
    // built from 57 when the PAN fits. Any other name is kept as raw name bytes.
    for (const std::string& name : names) {
        if (Tag* t = database->FindTag(name)) {
            dataToSend.push_back(t);
            continue;
        }
        if (name == "\x5A" && present(database, 0x57)) {
            LX2_DEBUG(first ? "S1a.4\n" : "VDEX2.4\n");
            Bytes pan;
            if (panFor5A(database, pan)) {
                dataToSend.push_back(Tag::Create(name, pan, true));
                continue;
            }
        }
        // Names are concatenated with no separator. mir_read_complete wraps them as DF811E again
        // and unpacks them back into a list.
        left.insert(left.end(), name.begin(), name.end());
    }
    // Only the first exchange records the leftover names; the leftovers of the second are dropped.
    if (first) {
        m_tags_to_read = left;
        LX2_DEBUG_HEX("TagsToRead", m_tags_to_read.data(), unsigned(m_tags_to_read.size()));
    }
    // With nothing to send, no DEK goes out and the flow moves on at once, just as it does after a
    // DET.
    if (dataToSend.empty()) {
        if (first) {
            LX2_DEBUG("S1a.9\n");
            init_trm();
        } else {
            mir_read_complete2();
        }
        return;
    }
    LX2_DEBUG(first ? "S1a.6\n" : "VDEX2.6\n");
    // The objects are packed in FF8104 inside the DEK. The state chosen here decides which handler
    // receives the host's DET: S1A_WAIT_DET for the first exchange and DEX2_WAIT_DET for the
    // second.
    Tag* dek = Tag::Create(tagname::DEK, true);
    dek->Add(Tag::PackTagList("\xFF\x81\x04", dataToSend));
    setState(first ? S1A_WAIT_DET : DEX2_WAIT_DET);
    sendDEK(dek);
}

void Mir::state_s1a_mir(Tag* signal) {
    LX2_DEBUG("state_s1a\n");
    // A host that had nothing to send answers with a time-out: no data.
    if (signal->TagOf(tagname::DET) || signal->TagOf(tagname::TIMEOUT)) {
        LX2_DEBUG("RECEIVE DET IN S1a\n");
        if (signal->TagOf(tagname::DET)) updateWithDetData(signal);
        LX2_DEBUG("S1a.9\n");
        setBits(database, 0xDF71, 1, 0x10);
        init_trm();
    } else if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("S1a stop\n");
        stopOutcome();
    }
}

Tag* Mir::parseAndStoreFci(Tag* fci) {
    // An empty or absent FCI is rejected. On any rejection the result is nullptr, and objects
    // stored before the rejection stay in the database.
    if (fci == nullptr || fci->children.empty()) {
        LX2_DEBUG("PFCI-0\n");
        return nullptr;
    }
    LX2_DEBUG("Enter\n");
    // With no selected combination there is no 4F, so no 84 can match and the FCI is rejected as
    // having no ADF.
    Tag* combination = selectedCombination != nullptr ? *selectedCombination : nullptr;
    Tag* aid = combination != nullptr ? combination->Find(k4F) : nullptr;

    // A card object the kernel takes: known, allowed from the card, well
    // formatted. Rejects the FCI when the kernel holds it already; only the
    // FCI's own children say so.
    auto takeKnown = [this](Tag* t, bool& rejected, bool topLevel) {
        // Any object the database already holds rejects the whole FCI; topLevel only controls the
        // debug line.
        if (database->FindTag(t->GetName()) != nullptr) {
            if (topLevel) LX2_DEBUG("Tag is present\n");
            rejected = true;
            return;
        }
        database->SetTag(t);
    };
    auto takeable = [](Tag* t) { return primitiveWithValue(t) && t->IsKnown() && t->IncludeRA() && t->FormatIsValid(); };

    bool matching = false, rejected = false;
    for (auto& kv : fci->children) {
        Tag* t = kv.second;
        if (t == nullptr) continue;
        // Templates such as A5 fail primitiveWithValue here; A5 is handled after the ADF check.
        if (!primitiveWithValue(t)) {
            LX2_DEBUG("tag bypassed 2 \n");
            continue;
        }
        LX2_DEBUG("known=%d, ra=%d, valid=%d\n", int(t->IsKnown()), int(t->IncludeRA()), int(t->FormatIsValid()));
        if (!takeable(t)) {
            LX2_DEBUG("tag bypassed 1 \n");
            continue;
        }
        takeKnown(t, rejected, true);
        if (rejected) return nullptr;
        LX2_DEBUG("tag accepted \n");
        if (t->TagOf("\x84") && aid != nullptr && aid->Equals(t)) matching = true;
    }
    if (!matching) {
        LX2_DEBUG("No ADF\n");
        return nullptr;
    }
    // A5 must be present and must contain 50, or the FCI is rejected.
    Tag* a5 = fci->Find("\xA5");
    if (a5 == nullptr) {
        LX2_DEBUG("PFCI-2\n");
        return nullptr;
    }
    if (a5->Find("\x50") == nullptr) return nullptr;

    // Constructed children such as BF0C, BF61 and BF62 fail takeable inside takeLevel. That is why
    // BF0C is walked on its own, and only one level deep.
    auto takeLevel = [&](Tag* level) {
        for (auto& kv : level->children) {
            Tag* t = kv.second;
            if (t == nullptr) continue;
            LX2_DEBUG("next_tag\n");
            if (!takeable(t)) {
                LX2_DEBUG("tag declined \n");
                continue;
            }
            takeKnown(t, rejected, false);
            if (rejected) return false;
        }
        return true;
    };
    LX2_DEBUG("A5-Q\n");
    if (!takeLevel(a5)) return nullptr;
    if (Tag* bf0c = a5->Find("\xBF\x0C")) {
        LX2_DEBUG("BFOC\n");
        if (!takeLevel(bf0c)) return nullptr;
    }

    // The TLV of each stored signed object is appended to the static data while the total stays
    // within kMaxStaticData. An object that would pass the cap is still stored but left out, and a
    // smaller later one can still be appended.
    Bytes& staticData = lists[STATIC_DATA];
    if (Tag* bf61 = a5->Find("\xBF\x61")) {
        LX2_DEBUG("BF61\n");
        // An unknown signed object is stored unless it is already held, with no format check. A
        // known one must be allowed from the card (otherwise it is ignored), well formatted and
        // not held; any failure rejects the FCI.
        for (Tag* t : inCardOrder(bf61)) {
            if (!primitiveWithValue(t)) continue;
            if (!t->IsKnown()) {
                if (database->FindTag(t->GetName()) != nullptr) {
                    LX2_DEBUG("unknown signed tag already present \n");
                    return nullptr;
                }
                LX2_DEBUG("unknown signed tag accepted \n");
            } else if (t->IncludeRA()) {
                if (!t->FormatIsValid()) {
                    LX2_DEBUG("signed tag invalid format \n");
                    return nullptr;
                }
                if (database->FindTag(t->GetName()) != nullptr) {
                    LX2_DEBUG("signed tag already present \n");
                    return nullptr;
                }
                LX2_DEBUG("signed tag accepted \n");
            } else {
                LX2_DEBUG("signed tag ignored \n");
                continue;
            }
            database->SetTag(t);
            const Bytes tlv = t->GetTLV();
            if (staticData.size() + tlv.size() <= kMaxStaticData) staticData.insert(staticData.end(), tlv.begin(), tlv.end());
        }
        // compare_pan returns 1 when either object is absent, so this check bites only when BF61
        // carries both 5A and 57.
        if (compare_pan(bf61->Find("\x5A"), bf61->Find("\x57")) != 1) {
            LX2_DEBUG("PAN mismatch\n");
            return nullptr;
        }
    }
    if (Tag* bf62 = a5->Find("\xBF\x62")) {
        LX2_DEBUG("BF62\n");
        // BF62 follows the BF61 rules, except that an unknown object's format is never checked.
        // Nothing from BF62 joins the static data, so its children keep container order.
        for (auto& kv : bf62->children) {
            Tag* t = kv.second;
            if (!primitiveWithValue(t)) continue;
            if (t->IsKnown() && !t->IncludeRA()) {
                LX2_DEBUG("not signed tag ignored \n");
                continue;
            }
            if (t->IsKnown() && !t->FormatIsValid()) {
                LX2_DEBUG("not signed tag invalid format \n");
                return nullptr;
            }
            if (database->FindTag(t->GetName()) != nullptr) {
                LX2_DEBUG(t->IsKnown() ? "not signed tag already present \n" : "unknown not signed tag already present \n");
                return nullptr;
            }
            LX2_DEBUG(t->IsKnown() ? "not signed tag accepted \n" : "unknown not signed tag accepted \n");
            database->SetTag(t);
        }
        if (compare_pan(bf62->Find("\x5A"), bf62->Find("\x57")) != 1) {
            LX2_DEBUG("PAN mismatch\n");
            return nullptr;
        }
    }
    LX2_DEBUG("TRUE\n");
    return fci;
}

void Mir::init_trm() {
    LX2_DEBUG("S1b.1\n");
    // setBits sets the bits of DF55[0] in DF71[0] without clearing any, so bits set before are
    // kept.
    setBits(database, 0xDF71, 0, byteAt(database, 0xDF55, 0));
    const bool amountPresent = present(database, 0x9F02);
    const std::uint64_t amount = numberOf(database, 0x9F02);
    // With DF71[0] & 0x01, both DF71[1] bits 0x80 and 0x40 are set and the limit comparisons are
    // skipped.
    if (bitSet(database, 0xDF71, 0, 0x01)) {
        setBits(database, 0xDF71, 1, 0x80 | 0x40);
    } else {
        LX2_DEBUG("S1b.1a\n");
        // DF55[1] & 0x80 replaces the DF51 comparison: it clears DF71[1] & 0x80 and sets DF71[0] &
        // 0x10.
        if (bitSet(database, 0xDF55, 1, 0x80)) {
            clearBits(database, 0xDF71, 1, 0x80);
            setBits(database, 0xDF71, 0, 0x10);
            LX2_DEBUG("S1b.3\n");
        } else {
            LX2_DEBUG("S1b.2\n");
            // The test is strictly greater. Example: an amount of 5000 against a DF51 of 5000 sets
            // nothing.
            if (amountPresent && present(database, 0xDF51) && amount > numberOf(database, 0xDF51)) {
                setBits(database, 0xDF71, 1, 0x80);
                LX2_DEBUG("S1b.3\n");
            }
        }
        // DF71[1] & 0x40 is what mir2_cardholder_verification reads to know the amount is above
        // DF52.
        if (amountPresent && present(database, 0xDF52) && amount > numberOf(database, 0xDF52)) {
            setBits(database, 0xDF71, 1, 0x40);
            LX2_DEBUG("S1b.3a\n");
        }
        // 9C must be exactly the one byte 0x20 to set DF71[1] & 0x20.
        if (present(database, 0x9C) && valueOf(database, 0x9C) == Bytes{0x20})
            setBits(database, 0xDF71, 1, 0x20);
    }

    LX2_DEBUG("S1b.4\n");
    if (Tag* df70 = find(database, 0xDF70)) {
        LX2_DEBUG("S1b.5\n");
        // DF70[2] picks the protocol. A value shorter than three bytes gives -1, which like any
        // value other than 0x01 or 0x02 tries another interface. An absent DF70 gives protocol 1.
        const int protocol = df70->value.size() >= 3 ? df70->value[2] : -1;
        if (protocol == 0x02) {
            LX2_DEBUG("Protocol 2 is selected\n");
            m_protocol = 2;
            mir_protocol_two();
            return;
        }
        if (protocol != 0x01) {
            mir_try_another_interface();
            return;
        }
    }
    LX2_DEBUG("Protocol 1 is selected\n");
    m_protocol = 1;
    mir_protocol_one();
}

// DOL related data from the database. Data a command cannot carry end the
// transaction as a card data error (the card's DOL asks for too much):
// false, and nothing is sent.
bool Mir::buildDolData(Tag* dol, Bytes& out, bool inTemplate83) {
    // An absent DOL parses as empty and gives empty data. With inTemplate83 the size is measured
    // after wrapping by commandTemplate, so the limit holds for the whole command field. On
    // failure an L2 code goes to DF8115 and the application ends with 0x05.
    out = makeDOLData(Tag::ParseDOL(dol != nullptr ? dol->value : Bytes{}), false);
    const std::size_t sent = inTemplate83 ? commandTemplate(out).size() : out.size();
    if (sent <= Apdu::kMaxData) return true;
    LX2_DEBUG("DOL data too long: %d\n", int(out.size()));
    putSlotBits(database, kSlotDF8115, errind::L2, 0x06, 0xFF);
    mir_end_application(0x05);
    return false;
}

void Mir::mir_protocol_one() {
    LX2_DEBUG("S2.1\n");
    Tag* pdol = find(database, 0x9F38);
    if (pdol == nullptr) LX2_DEBUG("S2.1.1\n");
    Bytes data;
    if (!buildDolData(pdol, data, true)) return;
    m_pdol_related_data = data;
    // 95 is reset to five zero bytes only after the data were built and found to fit.
    put(database, 0x95, Bytes(5, 0x00));
    sendCommand(Apdu::MakeGetProcessingOptions(commandTemplate(data)), S5_WAIT_GPO);
}

void Mir::mir_protocol_two() {
    LX2_DEBUG("B2.1\n");
    Tag* dol = find(database, 0xDF6F);
    if (dol == nullptr) {
        mir_select_next_application();
        return;
    }
    LX2_DEBUG("B2.2\n");
    LX2_DEBUG("Parse PDOL\n");
    const std::list<Tag*> entries = Tag::ParseDOL(dol->value);
    // Each of the nine names must appear in the DF6F DOL; their order and any repeats do not
    // matter. One missing name moves to the next application.
    for (const char* needed : {"\xDF\x71", "\x9F\x02", "\x9F\x03", "\x9F\x1A", "\x5F\x2A", "\x9A", "\x9C", "\x9F\x37", "\x9F\x35"}) {
        const bool named = std::any_of(entries.begin(), entries.end(), [&](Tag* e) { return e->GetName() == needed; });
        if (!named) {
            mir_select_next_application();
            return;
        }
    }
    LX2_DEBUG("B2.3\n");
    Bytes data;
    if (!buildDolData(dol, data)) return;
    // The data are kept in m_cdol1_related_data, the same member mir_genac writes for protocol 1.
    // DF74 starts as 00 80, and later restriction bits are only set on top of it.
    m_cdol1_related_data = data;
    put(database, 0xDF41, Bytes{0x00});
    put(database, 0xDF74, Bytes{0x00, 0x80});
    sendCommand(Apdu::MakePerformTransaction(m_cdol1_related_data), B3_WAIT_PERFORM);
}

int Mir::compare_pan(Tag* pan, Tag* track2) {
    // With either object absent the PANs count as matching.
    if (pan == nullptr || track2 == nullptr) return 1;
    const Bytes& p = pan->value;
    const Bytes& t = track2->value;
    // 5A must be non-empty and shorter than 57, so 57 has the byte at last + 1. All bytes but the
    // last must be equal, then the last byte's high digit. When 57's digit after it is D, 5A's low
    // digit must be F padding: 5A 12 3F against 57 12 3D gives 1. Otherwise the whole last byte
    // must match and 57's next high digit be D: 5A 12 34 against 57 12 34 D5 gives 1.
    if (p.empty() || p.size() >= t.size()) return 0;
    const std::size_t last = p.size() - 1;
    if (!std::equal(p.begin(), p.begin() + std::ptrdiff_t(last), t.begin())) return 0;
    if ((p[last] >> 4) != (t[last] >> 4)) return 0;
    if ((t[last] & 0x0F) == 0x0D) return (p[last] & 0x0F) == 0x0F ? 1 : 0;
    return p[last] == t[last] && (t[last + 1] >> 4) == 0x0D ? 1 : 0;
}

void Mir::mir_CheckPan() {
    // Only a missing 5A with a present 57 gets a PAN copied; one longer than ten bytes is not
    // stored.
    if (present(database, 0x5A) || !present(database, 0x57)) return;
    LX2_DEBUG("Copy PAN\n");
    Bytes pan;
    if (panFor5A(database, pan)) put(database, 0x5A, pan);
}
