// The payment steps between offline data authentication selection and the
// first GENERATE AC: processing restrictions, cardholder verification,
// velocity checking and terminal action analysis.
#include "kernel_common/action_analysis.h"
#include "kernel_core/apdu.h"
#include "kernel_gemalto/gemalto.h"

#include "gmt_internal.h"

using namespace gmt_detail;

namespace {

// Reads a big-endian 16-bit counter, giving 0 for a missing tag or any value not exactly 2 bytes
// long; for example {0x01, 0x2C} gives 300. Returning 0 for a bad value lets callers compare
// counters without checking for null first.
std::uint32_t u16(const Tag* t) {
    return (t != nullptr && t->value.size() == 2) ? (std::uint32_t(t->value[0]) << 8) | t->value[1] : 0;
}

// Reads 4 bytes big-endian starting at `at`, with no bounds check, so the caller must make sure
// `at + 3` is inside `v`. In gmt_emvCardholderVerification that holds because the list has more
// than 8 bytes.
std::uint32_t u32(const Bytes& v, std::size_t at) {
    return (std::uint32_t(v[at]) << 24) | (std::uint32_t(v[at + 1]) << 16) | (std::uint32_t(v[at + 2]) << 8) | v[at + 3];
}

// The answer to GET DATA of a 2-byte counter: exactly the object asked for.
bool counterAnswer(Tag* signal, const std::string& n, Bytes& out) {
    // The answer must be exactly the name bytes, then 0x02, then a 2-byte value, then the status
    // word. For a 2-byte name that is 7 bytes, and `out` gets the two bytes just before the status
    // word. Any other length, name or length byte gives false.
    if (!signal->TagOf(tagname::RA) || Apdu::GetSW12(signal->value) != 0x9000) return false;
    const Bytes& r = signal->value;
    if (r.size() != n.size() + 5 || Bytes(n.begin(), n.end()) != Bytes(r.begin(), r.begin() + std::ptrdiff_t(n.size())) ||
        r[n.size()] != 0x02)
        return false;
    out.assign(r.begin() + std::ptrdiff_t(n.size() + 1), r.end() - 2);
    return true;
}

}  // namespace

void Gemalto::gmt_processingRestrictions() {
    // The check runs only when both bits are set; otherwise the flow goes straight to cardholder
    // verification selection. When the check fails, the transaction ends with an error and
    // verification is skipped.
    if (bitSet(database, 0xDF8102, 4, 0x08) && bitSet(database, 0x82, 0, 0x08)) {
        LX2_DEBUG("9.2.10\n");
        if (!checkRestrictions()) return gmt_transactionCompletedOnError();
    }
    gmt_cardholderVerificationMethodSelection();
}

// Returns false only when the effective date is present but invalid, or has no transaction date to
// compare with. Every other finding only sets TVR bits and returns true.
bool Gemalto::checkRestrictions() {
    LX2_DEBUG("K10.4-AVN\n");
    Tag* cardVersion = find(database, 0x9F08);
    Tag* terminalVersion = find(database, 0x9F09);
    if (cardVersion != nullptr && terminalVersion != nullptr && !cardVersion->Equals(terminalVersion)) {
        LX2_DEBUG("10.4.1-2\n");
        setBits(database, 0x95, TVR2, 0x80);
    }
    LX2_DEBUG("10.4.2-UAC\n");
    if (Tag* auc = find(database, 0x9F07)) {
        const std::uint8_t b1 = byteOf(auc, 0), b2 = byteOf(auc, 1);
        // Bit 0x01 of the first usage-control byte must be set, whatever the transaction type;
        // otherwise TVR2 0x10 is set.
        if (!(b1 & 0x01)) setBits(database, 0x95, TVR2, 0x10);
        if (Tag* country = find(database, 0x5F28)) {
            LX2_DEBUG("10.4.2-3\n");
            Tag* terminalCountry = find(database, 0x9F1A);
            // A missing terminal country counts as not domestic, so the international bits are
            // tested.
            const bool domestic = terminalCountry != nullptr && terminalCountry->Equals(country);
            Tag* typeTag = find(database, 0x9C);
            const std::uint8_t type = byteOf(typeTag, 0);
            if (typeTag != nullptr && (type == 0x01 || type == 0x17)) {
                LX2_DEBUG("10.4.2-4\n");
                LX2_DEBUG(domestic ? "10.4.2-6\n" : "10.4.2-8\n");
                if (!(b1 & (domestic ? 0x80 : 0x40))) setBits(database, 0x95, TVR2, 0x10);
            }
            if (typeTag != nullptr && type == 0x00) {
                LX2_DEBUG("10.4.2-9\n");
                LX2_DEBUG(domestic ? "10.4.2-11\n" : "10.4.2-13\n");
                // For type 0x00 either bit of the mask passes. For example, a first byte of 0x08
                // satisfies the domestic mask 0x28, so no bit is set.
                if (!(b1 & (domestic ? 0x28 : 0x14))) setBits(database, 0x95, TVR2, 0x10);
            }
            Tag* cashback = find(database, 0x9F03);
            // Only exactly six zero bytes count as no cashback. A value of any other length, even
            // all zeros, is not equal to Bytes(6, 0x00) and is checked as cashback.
            if (cashback != nullptr && cashback->value != Bytes(6, 0x00)) {
                LX2_DEBUG("10.4.2-14\n");
                LX2_DEBUG(domestic ? "10.4.2-15\n" : "10.4.2-17\n");
                LX2_DEBUG(domestic ? "10.4.2-16\n" : "10.4.2-18\n");
                if (!(b2 & (domestic ? 0x80 : 0x40))) setBits(database, 0x95, TVR2, 0x10);
            }
        }
    }
    LX2_DEBUG("10.4.3-AEXD\n");
    Tag* today = find(database, 0x9A);
    Tag* effective = find(database, 0x5F25);
    // An empty effective date is treated as absent, so the transaction date is not needed on this
    // path.
    if (effective != nullptr && !effective->value.empty()) {
        if (!verifyDate(effective->value) || today == nullptr) {
            LX2_DEBUG("10.4.3-2\n");
            return false;
        }
        // The effective date is the first argument here, while the expiry check below puts the
        // transaction date first. Swapping either order would reverse its test.
        if (Tag::DiffDate(effective, today) > 0) {
            LX2_DEBUG("10.4.3-4\n");
            setBits(database, 0x95, TVR2, 0x20);
        }
    }
    LX2_DEBUG("10.4.3-5\n");
    // An absent or empty expiry, or a missing transaction date, sets TVR1 0x20 and still returns
    // true. Only a bad effective date makes the function fail.
    Tag* expiry = find(database, 0x5F24);
    // A date of another length is still compared, by its first three bytes.
    if (expiry == nullptr || expiry->value.empty() || today == nullptr) {
        // Without an expiry date the card cannot be checked: ICC data missing.
        setBits(database, 0x95, TVR1, 0x20);
    } else if (Tag::DiffDate(today, expiry) > 0) {
        LX2_DEBUG("10.4.3-6\n");
        setBits(database, 0x95, TVR2, 0x40);
    }
    return true;
}

namespace {
// Two 4-byte amounts take 8 bytes and rules come in 2-byte pairs, so 12 bytes passes and 11 fails.
// A list of exactly 8 bytes passes here, but gmt_emvCardholderVerification then finds no rules in
// it.
bool usableCvmList(const Tag* list) { return list != nullptr && list->value.size() >= 8 && list->value.size() % 2 == 0; }
}  // namespace

void Gemalto::gmt_cardholderVerificationMethodSelection() {
    LX2_DEBUG("9.2.11\n");
    // The default results are written first, so every path that writes nothing else keeps them.
    // Those paths are case 0 when not required, case 3 without a list, the unhandled codes, and
    // not required with no C5.
    put(database, 0x9F34, Bytes{0x3F, 0x00, 0x00});
    Tag* c5 = find(database, 0xC5);
    // gmt_isCvmCodeSupported reads this same bit, reversed, for code 0x1F.
    const bool required = bitSet(database, 0xC7, 1, 0x40);
    Tag* list = find(database, 0x8E);
    const bool listAllowed = bitSet(database, 0xDF8102, 0, 0x10) && list != nullptr;
    if (c5 != nullptr) {
        LX2_DEBUG("K11.3-1\n");
        if (required) LX2_DEBUG("K11.3-2\n");
        // Only the low three bits of C5 select a branch. The values 4, 6 and 7 reach default and
        // keep the default results. Case 5 writes its results without setting any TVR bit.
        switch (byteOf(c5, 0) & 0x07) {
        case 0:
            if (required) {
                LX2_DEBUG("K11.3-3\n");
                put(database, 0x9F34, Bytes{0x1F, 0x00, 0x00});
                setBits(database, 0x95, TVR3, 0x80);
            }
            break;
        case 1:
            LX2_DEBUG("K11.3-7\n");
            if (bitSet(database, 0xC7, 0, 0x02)) {
                LX2_DEBUG("K11.3-8\n");
                put(database, 0x9F34, Bytes{0x1E, 0x00, 0x00});
            } else {
                LX2_DEBUG("K11.3-9\n");
                put(database, 0x9F34, Bytes{0x1E, 0x00, 0x01});
                setBits(database, 0x95, TVR3, 0x80);
            }
            break;
        case 2:
            LX2_DEBUG("K11.3-4\n");
            if (bitSet(database, 0xC7, 0, 0x04)) {
                LX2_DEBUG("K11.3-5\n");
                put(database, 0x9F34, Bytes{0x02, 0x00, 0x00});
                setBits(database, 0x95, TVR3, 0x04);
            } else {
                LX2_DEBUG("K11.3-6\n");
                put(database, 0x9F34, Bytes{0x02, 0x00, 0x01});
                setBits(database, 0x95, TVR3, 0x80);
            }
            break;
        case 3:
            LX2_DEBUG("K11.3-11\n");
            if (listAllowed) {
                LX2_DEBUG("K11.3-13\n");
                if (!usableCvmList(list)) {
                    LX2_DEBUG("K11.3-14\n");
                    return gmt_transactionCompletedOnError();
                }
                // The list processing returns here and then falls through to
                // gmt_terminalRiskManagement below; an unusable list instead ends the transaction
                // before risk management.
                gmt_emvCardholderVerification();
            } else {
                LX2_DEBUG("K11.3-12\n");
                setBits(database, 0x95, TVR3, 0x80);
            }
            break;
        case 5:
            LX2_DEBUG("K11.3-10\n");
            put(database, 0x9F34, Bytes{0x24, 0x00, 0x02});
            break;
        default:
            break;
        }
    } else {
        LX2_DEBUG("K11.4\n");
        if (required) {
            LX2_DEBUG("K11.4-1\n");
            // With verification required but the 0x82 bit clear, the list is not used and TVR3
            // 0x80 is set.
            if (!bitSet(database, 0x82, 0, 0x10)) {
                LX2_DEBUG("K11.4-6\n");
                setBits(database, 0x95, TVR3, 0x80);
            } else if (listAllowed) {
                LX2_DEBUG("K11.4-2\n");
                LX2_DEBUG("K11.4-4\n");
                if (!usableCvmList(list)) {
                    LX2_DEBUG("K11.4-5\n");
                    return gmt_transactionCompletedOnError();
                }
                gmt_emvCardholderVerification();
            } else {
                LX2_DEBUG("K11.4-2\n");
                LX2_DEBUG("K11.4-3\n");
                setBits(database, 0x95, TVR3, 0x80);
            }
        }
    }
    gmt_terminalRiskManagement();
}

void Gemalto::gmt_emvCardholderVerification() {
    LX2_DEBUG("CVM-1\n");
    // The 0x82 bit is checked again here, so calling this method directly without it leaves the
    // default results and no TVR bit.
    if (!bitSet(database, 0x82, 0, 0x10)) {
        LX2_DEBUG("CMV-2\n");
        put(database, 0x9F34, Bytes{0x3F, 0x00, 0x00});
        return;
    }
    // Callers pass a list of whole amounts; one without rules, or none (a
    // direct call), leaves nothing to verify with.
    const Bytes list = valueOf(database, 0x8E);
    // A list of 8 bytes or fewer holds no rule pair. It gets the default results plus TVR1 0x20.
    if (list.size() <= 8) {
        LX2_DEBUG("CVM-3\n");
        put(database, 0x9F34, Bytes{0x3F, 0x00, 0x00});
        setBits(database, 0x95, TVR1, 0x20);
        return;
    }
    // x and y are the two leading amounts, used only by conditions 0x06 to 0x09.
    const std::uint32_t x = u32(list, 0), y = u32(list, 4);
    bool performedFailed = false;
    // The count is only logged. With 13 bytes, rules is 2, the loop visits offsets 8 and 10, and
    // the trailing odd byte is never read.
    const std::size_t rules = (list.size() - 8) / 2;
    LX2_DEBUG("CVM-6 cnt = %d, sz = %d\n", int(rules), int(list.size()));
    for (std::size_t i = 8; i + 1 < list.size(); i += 2) {
        const std::uint8_t rule = list[i], condition = list[i + 1];
        const std::uint8_t code = rule & 0x3F;
        // A rule that applies and has bit 0x40 clear ends the loop at the check below. Rules that
        // do not apply skip that check through `continue`.
        const bool applyNext = (rule & 0x40) != 0;
        LX2_DEBUG("CVM-7 code = %02X, condition = %02X\n", code, condition);
        // Conditions other than 0x00 and 0x03 go to gmt_CvmConditionRulesSatisfied, which returns
        // false for any unknown value, so such a rule is skipped.
        bool applies = condition == 0x00;
        if (condition == 0x03) {
            LX2_DEBUG("CVM-9 %02x\n", code);
            applies = gmt_isCvmCodeSupported(code);
            LX2_DEBUG(applies ? "CVm-10\n" : "CVm-12\n");
        } else if (condition != 0x00) {
            applies = gmt_CvmConditionRulesSatisfied(condition, x, y);
            if (applies) LX2_DEBUG("CVM-11\n");
        }
        if (!applies) continue;
        // Code 0x00 under condition 0x03 does not stop here. Because gmt_isCvmCodeSupported
        // accepts code 0x00, it is performed, reaches the default case, and records {0x00, 0x03,
        // 0x01} as a failure.
        if (code == 0x00 && condition != 0x03) {
            LX2_DEBUG("CVM-22\n");
            put(database, 0x9F34, Bytes{rule, condition, 0x01});
            setBits(database, 0x95, TVR3, 0x80);
            return;
        }
        // Condition 0x03 has already required support, so the recognition test is skipped for it.
        bool perform = condition == 0x03;
        if (!perform) {
            LX2_DEBUG("CVM-13\n");
            if (!gmt_isCvmCodeRecognized(code)) {
                LX2_DEBUG("CVM-19\n");
                setBits(database, 0x95, TVR3, 0x40);
            } else {
                LX2_DEBUG("CVM-14\n");
                if (gmt_isCvmCodeSupported(code)) {
                    LX2_DEBUG("CVM-15\n");
                    perform = true;
                } else if (code == 0x02) {
                    LX2_DEBUG("CVM-18\n");
                    setBits(database, 0x95, TVR3, 0x10);
                }
            }
        }
        if (perform) {
            // Codes 0x02, 0x1E and 0x1F end processing, with result bytes 00, 00 and 02. Any other
            // performed code is written as failed, and the loop continues if bit 0x40 allows.
            switch (code) {
            case 0x02:
                LX2_DEBUG("CVM-17\n");
                put(database, 0x9F34, Bytes{0x02, condition, 0x00});
                setBits(database, 0x95, TVR3, 0x04);
                return;
            case 0x1E: put(database, 0x9F34, Bytes{0x1E, condition, 0x00}); return;
            case 0x1F: put(database, 0x9F34, Bytes{0x1F, condition, 0x02}); return;
            default:
                put(database, 0x9F34, Bytes{code, condition, 0x01});
                setBits(database, 0x95, TVR3, 0x80);
                performedFailed = true;
                break;
            }
        }
        if (!applyNext) {
            LX2_DEBUG("CVM-20\n");
            break;
        }
        LX2_DEBUG("CVM-21\n");
    }
    // The results already hold the last failed rule written in the loop, so only the TVR bit is
    // added.
    if (performedFailed) {
        LX2_DEBUG("CVM-22\n");
        setBits(database, 0x95, TVR3, 0x80);
        return;
    }
    // Reached when no rule applied, or when the last applicable rule was not performed.
    put(database, 0x9F34, Bytes{0x3F, 0x00, 0x01});
    setBits(database, 0x95, TVR3, 0x80);
}

bool Gemalto::gmt_isCvmCodeSupported(std::uint8_t code) {
    // Codes are masked twice. Code 0x22 clears the 0x3F tests, and its low five bits give 0x02, so
    // it is answered by the same C7 bit as 0x02.
    if ((code & 0x3F) == 0x3F) return false;
    if ((code & 0x3F) == 0x00) return true;
    switch (code & 0x1F) {
    case 0x02: return bitSet(database, 0xC7, 0, 0x04);
    case 0x1E: return bitSet(database, 0xC7, 0, 0x02);
    case 0x1F: return !bitSet(database, 0xC7, 1, 0x40);
    default: return false;
    }
}

bool Gemalto::gmt_isCvmCodeRecognized(std::uint8_t code) { return KernelBase::isCvmCodeRecognized(code); }

bool Gemalto::gmt_CvmConditionRulesSatisfied(std::uint8_t condition, std::uint32_t x, std::uint32_t y) {
    // A missing 0x9C gives 0xFF, which matches no type below; typePresent guards the type cases as
    // well.
    const std::uint8_t type = byteAt(database, 0x9C, 0, 0xFF);
    const bool typePresent = present(database, 0x9C);
    // Only the low nibble of the first 0x9F35 byte is used, so 0x22 gives 2, which lies in
    // condition 0x04's range of 1 to 3.
    const std::uint8_t terminalType = byteAt(database, 0x9F35, 0) & 0x0F;
    Tag* appCurrency = database->FindTag(std::string("\x9F\x42", 2));
    Tag* currency = find(database, 0x5F2A);
    Tag* amount = find(database, 0x9F02);
    // The amount must be present for the currency conditions to hold at all.
    const bool sameCurrency = appCurrency != nullptr && currency != nullptr && amount != nullptr &&
                              appCurrency->Equals(currency);
    // All comparisons are strict. With x = 1000, an amount of 1000 satisfies neither 0x06 nor
    // 0x07.
    const std::uint64_t value = amount != nullptr ? amount->ToNumber() : 0;
    switch (condition) {
    case 0x01: return typePresent && type == 0x01 && terminalType >= 4 && terminalType <= 6;
    case 0x02: return typePresent && type == 0x00;
    case 0x04: return typePresent && type == 0x01 && terminalType >= 1 && terminalType <= 3;
    case 0x05: return typePresent && type == 0x09;
    case 0x06: return sameCurrency && value < x;
    case 0x07: return sameCurrency && value > x;
    case 0x08: return sameCurrency && value < y;
    case 0x09: return sameCurrency && value > y;
    default: return false;
    }
}

void Gemalto::gmt_terminalRiskManagement() {
    LX2_DEBUG("9.2.12\n");
    // Uses the same gate as processing restrictions, and needs both limits before sending
    // anything. Sending the GET DATA returns at once, and state_gmt_get_atc carries the flow on
    // when the answer arrives.
    if (bitSet(database, 0xDF8102, 4, 0x08) && bitSet(database, 0x82, 0, 0x08)) {
        LX2_DEBUG("K12.4\n");
        if (present(database, 0x9F14) && present(database, 0x9F23)) {
            LX2_DEBUG("VELOCITY CHECKING\n");
            return sendCommand(WAIT_GET_ATC, Apdu::MakeGetData(name::k9F36));
        }
    }
    LX2_DEBUG("GOTO TAA\n");
    gmt_terminalActionAnalysis();
}

void Gemalto::state_gmt_get_atc(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    // Signals other than STOP, L1RSP and RA return without sending, so the kernel keeps waiting in
    // the same state.
    bool read = false;
    if (signal->TagOf(tagname::L1RSP)) {
        LX2_DEBUG("K12.4-1\n");
        setBits(database, 0x95, TVR1, 0x08);
    } else if (signal->TagOf(tagname::RA)) {
        LX2_DEBUG("K12.4-2\n");
        if (Apdu::GetSW12(signal->value) == 0x9000) LX2_DEBUG("K12.4-3\n");
        Bytes atc;
        // An answer with status 0x9000 but the wrong layout still counts as not read.
        if (counterAnswer(signal, name::k9F36, atc)) {
            LX2_DEBUG("K12.4-4\n");
            put(database, 0x9F36, atc);
            read = true;
        }
    } else {
        return;
    }
    LX2_DEBUG("K12.4-5\n");
    if (!read) {
        LX2_DEBUG("K12.4-6\n");
        setBits(database, 0x95, TVR4, 0x60);
        setBits(database, 0x95, TVR1, 0x20);
    }
    // The second GET DATA is sent even when the first counter could not be read.
    sendCommand(WAIT_GET_ATC_REGISTER, Apdu::MakeGetData(name::k9F13));
}

void Gemalto::state_gmt_get_atc_register(Tag* signal) {
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    // As in state_gmt_get_atc, unrelated signals are ignored while waiting.
    if (!signal->TagOf(tagname::L1RSP) && !signal->TagOf(tagname::RA)) return;
    // A last online counter of zero: a new card.
    auto newCard = [this](const char* label) {
        // The lambda reads 0x9F13 from the database when it runs. On the failure path nothing from
        // this answer has been stored, so any value already held there is what gets tested.
        Tag* last = find(database, 0x9F13);
        if (last == nullptr || last->value != Bytes{0x00, 0x00}) return;
        LX2_DEBUG("%s\n", label);
        setBits(database, 0x95, TVR2, 0x08);
    };
    Bytes lastOnline;
    if (signal->TagOf(tagname::L1RSP) || !counterAnswer(signal, name::k9F13, lastOnline)) {
        const bool lost = signal->TagOf(tagname::L1RSP);
        if (lost) {
            LX2_DEBUG("K12.4-7\n");
        } else {
            LX2_DEBUG("K12.4-9\n");
            LX2_DEBUG("K12.4-19\n");
        }
        setBits(database, 0x95, TVR1, 0x20);
        setBits(database, 0x95, TVR4, 0x60);
        newCard(lost ? "K12.4-8" : "K12.4-20");
        LX2_DEBUG("K12.4-21\n");
        return gmt_terminalActionAnalysis();
    }
    LX2_DEBUG("K12.4-10\n");
    // put returns the stored tag, so u16 below reads the value just received.
    Tag* last = put(database, 0x9F13, lastOnline);
    Tag* atc = find(database, 0x9F36);
    if (atc == nullptr || atc->value.size() != 2) {
        LX2_DEBUG("K12.4-11\n");
        setBits(database, 0x95, TVR4, 0x60);
        setBits(database, 0x95, TVR1, 0x20);
        newCard("K12.4-12");
    } else if (u16(last) >= u16(atc)) {
        LX2_DEBUG("K12.4-13\n");
        setBits(database, 0x95, TVR4, 0x60);
        newCard("K12.4-14");
    } else {
        // Only the first byte of each limit is read, and d cannot wrap because last is below atc.
        // With lower 3, upper 10, atc 20 and last 15, d is 5, so 0x40 is set and 0x20 is not.
        const std::uint32_t lower = byteAt(database, 0x9F14, 0), upper = byteAt(database, 0x9F23, 0);
        const std::uint32_t d = u16(atc) - u16(last);
        LX2_DEBUG("K12.4-15 lo = %d, up = %d, xatc= %d, xattr = %d\n", int(lower), int(upper), int(u16(atc)),
                  int(u16(last)));
        if (d > lower) {
            LX2_DEBUG("K12.4-16\n");
            setBits(database, 0x95, TVR4, 0x40);
        }
        if (d > upper) {
            LX2_DEBUG("K12.4-17\n");
            setBits(database, 0x95, TVR4, 0x20);
        }
        newCard("K12.4-18");
    }
    gmt_terminalActionAnalysis();
}

void Gemalto::gmt_terminalActionAnalysis() {
    LX2_DEBUG("9.2.13\n");
    // Type 0x20 skips the analysis: it sets neither m_rcp nor 0x8A, and it clears the offline data
    // authentication choices before card action analysis.
    if (byteAt(database, 0x9C, 0, 0xFF) == 0x20) {
        LX2_DEBUG("K13.3-1\n");
        m_odaMethod = 0;
        m_cdaRequested = 0;
        return gmt_cardActionAnalysis();
    }
    // The TVR is copied once here, so the decision uses the bits as they stand at this point.
    const Bytes tvr = valueOf(database, 0x95);
    enum { AAC = 0x00, TC = 0x40, ARQC = 0x80 } decision;
    LX2_DEBUG("K13.3-2\n");
    LX2_DEBUG("TAA.1\n");
    const Bytes tacDenial = valueOf(database, 0xDF8121);
    const Bytes iacDenial = valueOf(database, 0x9F0E);
    // The denial result is computed even when the issuer codes are empty; the branches below only
    // choose log lines.
    const bool denied = tvrHits(tvr, tacDenial, iacDenial);
    if (!iacDenial.empty()) {
        LX2_DEBUG("TAA.4\n");
        LX2_DEBUG("tacd = %d, iacd = %d, tvr = %d\n", int(tacDenial.size()), int(iacDenial.size()), int(tvr.size()));
        LX2_DEBUG_HEX("tacden ", tacDenial.data(), unsigned(tacDenial.size()));
        LX2_DEBUG_HEX("iacden ", iacDenial.data(), unsigned(iacDenial.size()));
        LX2_DEBUG_HEX("tvr    ", tvr.data(), unsigned(tvr.size()));
    } else {
        LX2_DEBUG("TAA.2\n");
        LX2_DEBUG("TAA.3\n");
    }
    if (denied) {
        LX2_DEBUG("TAA.5\n");
        decision = AAC;
    } else {
        LX2_DEBUG("TAA.4.1-excluded\n");
        LX2_DEBUG("TAA.6\n");
        // When this C7 bit is set the online codes are never consulted, so the decision can only
        // be AAC or TC.
        if (bitSet(database, 0xC7, 0, 0x08)) {
            LX2_DEBUG("TAA.13\n");
            const Bytes iacDefault = valueOf(database, 0x9F0D);
            LX2_DEBUG(iacDefault.empty() ? "TAA.14\n" : "TAA.16\n");
            const bool refuse = tvrHitsOrAnySet(tvr, valueOf(database, 0xDF8120), iacDefault);
            if (refuse) {
                LX2_DEBUG("TAA.17\n");
            } else {
                LX2_DEBUG(iacDefault.empty() ? "TAA.15\n" : "TAA.18\n");
            }
            decision = refuse ? AAC : TC;
        } else {
            LX2_DEBUG("TAA.7\n");
            const Bytes tacOnline = valueOf(database, 0xDF8122);
            const Bytes iacOnline = valueOf(database, 0x9F0F);
            if (iacOnline.empty()) {
                LX2_DEBUG("TAA.8\n");
            } else {
                LX2_DEBUG("TAA.10\n");
                LX2_DEBUG_HEX("taco", tacOnline.data(), unsigned(tacOnline.size()));
                LX2_DEBUG_HEX("iaco", iacOnline.data(), unsigned(iacOnline.size()));
                LX2_DEBUG_HEX("tvr ", tvr.data(), unsigned(tvr.size()));
            }
            const bool online = tvrHitsOrAnySet(tvr, tacOnline, iacOnline);
            if (online) {
                LX2_DEBUG("TAA.11\n");
            } else {
                LX2_DEBUG(iacOnline.empty() ? "TAA.9\n" : "TAA.12\n");
            }
            decision = online ? ARQC : TC;
        }
    }
    // m_rcp keeps the raw decision value: 0x00, 0x40 or 0x80. An ARQC decision leaves 0x8A
    // unwritten.
    m_rcp = std::uint8_t(decision);
    if (decision == AAC) put(database, 0x8A, Bytes{0x5A, 0x31});
    if (decision == TC) put(database, 0x8A, Bytes{0x59, 0x31});
    // With method 2, an ARQC without the C7 bit drops the method to 0. Every other case keeps the
    // method and adds 0x10, so a TC decision becomes 0x50.
    if (m_odaMethod == 2) {
        if (decision == ARQC && !bitSet(database, 0xC7, 1, 0x04)) m_odaMethod = 0;
        else m_rcp |= 0x10;
    }
    gmt_cardActionAnalysis();
}
