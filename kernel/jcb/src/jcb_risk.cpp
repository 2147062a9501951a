// After the records: terminal risk management (limits, random transaction
// selection, exception file), processing restrictions and terminal action
// analysis, which chooses the cryptogram and the completion.
#include "kernel_common/action_analysis.h"
#include "kernel_core/process.h"
#include "kernel_jcb/jcb.h"

#include "jcb_internal.h"

using namespace jcb_detail;

namespace {

// A missing tag reads as 0, so an absent amount or limit compares as zero; the limit checks below
// call present() first wherever zero must not count as a configured limit.
std::uint64_t number(TagBase* db, std::uint32_t name) {
    Tag* t = find(db, name);
    return t != nullptr ? t->ToNumber() : 0;
}

// The transaction type 9C; -1 when there is none, which is no type a rule
// names.
int transactionType(TagBase* db) { return notEmpty(db, 0x9C) ? byteAt(db, 0x9C, 0) : -1; }

void dump(const char* label, const Bytes& value) {
    LX2_DEBUG_HEX(label, value.data(), unsigned(value.size()));
}

}  // namespace

// Runs the risk checks in a fixed order and, unless one of them ends the flow, hands on to
// jcb_processing_restrictions; each check only sets bits in the TVR (95) or in 9F53, and later
// steps and action analysis read those bits.
void Jcb::jcb_terminal_risk_management() {
    LX2_DEBUG("3.5.1.1 TERMINAL RISK MANAGEMENT\n");
    const std::uint64_t amount = number(database, 0x9F02);
    // Equality counts: with DF8124 at 5000 an amount of exactly 5000 already moves on to the next
    // application, and nothing below runs.
    if (present(database, 0xDF8124) && amount >= number(database, 0xDF8124)) {
        LX2_DEBUG("3.5.1.1-1\n");
        return jcb_select_next();
    }
    // Stays 0 when DF8123 is absent; the EMV floor-limit check tests presence itself, but the
    // random selection uses this value as it is, so its interpolation branch then never runs,
    // since amount < 0 is impossible.
    const std::uint64_t floorLimit = number(database, 0xDF8123);
    LX2_DEBUG("3.5.2.1\n");
    const int type = transactionType(database);
    // Only transaction types 00, 01 and 09 are checked; a missing 9C gives -1 and never matches.
    if (present(database, 0xDF8126) && (type == 0x00 || type == 0x01 || type == 0x09) &&
        amount >= number(database, 0xDF8126)) {
        LX2_DEBUG("3.5.2.1-1\n");
        setBits(database, 0x9F53, 0, 0x80);
    }
    LX2_DEBUG("3.5.3.1\n");
    // One whole currency unit in minor units: 10 to the power of 5F36, for example 100 for
    // exponent 2 and 1 for exponent 0; an absent exponent or one above 6 keeps 100.
    std::uint64_t unit = 100;
    if (Tag* exponent = find(database, 0x5F36)) {
        const std::uint64_t e = exponent->ToNumber();
        if (e <= 6) {
            unit = 1;
            for (std::uint64_t i = 0; i < e; ++i) unit *= 10;
        }
    }
    // Only the low nibble of the terminal type counts here, so 0x22 and 0x12 both give 2.
    const std::uint8_t terminal = byteAt(database, 0x9F35, 0) & 0x0F;
    const std::uint8_t options = byteAt(database, 0xDF8103, 0);
    // Outside EMV mode the bit is always set, so the random selection below, which needs EMV mode
    // anyway, never runs there.
    if (transactionMode != MODE_EMV || terminal == 1 || terminal == 4 || (amount == unit && (options & kOptOneUnit))) {
        LX2_DEBUG("3.5.3.1-1\n");
        setBits(database, 0x95, 3, 0x80);
    }
    LX2_DEBUG("3.5.3.2\n");
    // As at DF8124, an amount equal to the floor limit is treated as reaching it.
    if (transactionMode == MODE_EMV && present(database, 0xDF8123) && amount >= floorLimit) {
        LX2_DEBUG("3.5.3.2-1\n");
        setBits(database, 0x95, 3, 0x80);
    }
    // Random transaction selection, once the threshold and the target
    // percentage are configured; false when no random byte came.
    auto selectAtRandom = [this, amount, floorLimit] {
        if (!present(database, kRandomThreshold) || !present(database, kRandomTarget)) {
            LX2_DEBUG("3.5.4.2\n");
            return true;
        }
        LX2_DEBUG("RANDOM TRANSACTION SELECTION\n");
        const Bytes r = services != nullptr && services->random != nullptr ? services->random(1) : Bytes{};
        if (r.size() != 1) return false;
        const std::uint64_t threshold = number(database, kRandomThreshold);
        const std::uint64_t target = number(database, kRandomTarget);
        LX2_DEBUG("RND = %02X\n", r[0]);
        LX2_DEBUG("tv = %lld\n", static_cast<long long>(threshold));
        LX2_DEBUG("av = %lld\n", static_cast<long long>(amount));
        // Maps the byte onto 0..99: 0x80 (128) gives 12800 / 256 = 50, and 0xFF gives 99.
        const std::uint64_t percent = std::uint64_t(r[0]) * 100 / 256;
        bool selected = false;
        if (amount < threshold) {
            LX2_DEBUG("3.5.4.1-3\n");
            // Inclusive compare, so even a target of 0 selects when percent is 0, which bytes 0 to
            // 2 give.
            selected = percent <= target;
            if (selected) LX2_DEBUG("3.5.4.1-4\n");
        } else {
            LX2_DEBUG("3.5.4.1-5\n");
            if (amount < floorLimit) {
                LX2_DEBUG("3.5.4.1-6\n");
                // Between threshold and floor limit the target grows linearly from the target
                // percentage to the maximum; with threshold 1000, floor 3000, target 20, maximum
                // 60 and amount 2000, ttp = 1000 * 40 / 2000 + 20 = 40. The floorLimit > threshold
                // test keeps the divisor above zero, and amount >= threshold here keeps the
                // subtraction from wrapping.
                if (present(database, kRandomMaxTarget) && floorLimit > threshold) {
                    LX2_DEBUG("3.5.4.1-9\n");
                    const double maximum = double(number(database, kRandomMaxTarget));
                    const double ttp = double(amount - threshold) * (maximum - double(target)) /
                                           double(floorLimit - threshold) +
                                       double(target);
                    LX2_DEBUG("xn = %d, ttp = %f\n", int(percent), ttp);
                    selected = ttp >= double(percent);
                    if (selected) LX2_DEBUG("3.5.4.1-8\n");
                }
            }
        }
        LX2_DEBUG("3.5.4.2\n");
        if (selected) {
            LX2_DEBUG("TRANSACTION SELECTED FOR ONLINE PROCESSING\n");
            setBits(database, 0x95, 3, 0x10);
        }
        return true;
    };
    LX2_DEBUG("3.5.4.1\n");
    // Skipped when the floor-limit bit is already set, since such a transaction is flagged anyway;
    // terminal nibbles 3 and 6 skip the draw too.
    if (transactionMode == MODE_EMV && (options & kOptRandom) && !bitSet(database, 0x95, 3, 0x80)) {
        LX2_DEBUG("3.5.4.1-1\n");
        if (terminal == 3 || terminal == 6) {
            LX2_DEBUG("3.5.5.1\n");
        } else {
            LX2_DEBUG("3.5.4.1-2\n");
            // Never a selection without a random byte.
            if (!selectAtRandom()) return jcb_end_application();
        }
    }
    LX2_DEBUG("3.5.5.1\n");
    if (options & kOptExceptionFile) {
        LX2_DEBUG("3.5.5.1-1\n");
        // An empty answer is logged like neither outcome and counts as not listed; only a definite
        // true sets the TVR bit.
        const std::optional<bool> listed = panInExceptionFile(*this);
        if (listed) LX2_DEBUG("3.5.5.1-2\n");
        if (listed.value_or(false)) {
            LX2_DEBUG("3.5.5.2\n");
            setBits(database, 0x95, 0, 0x10);
        }
    }
    jcb_processing_restrictions();
}

// Mag-stripe mode skips every restriction check and goes straight to action analysis.
void Jcb::jcb_processing_restrictions() {
    LX2_DEBUG("3.6.1.1 PROCESSING RESTRICTIONS\n");
    if (transactionMode == MODE_MAG_STRIPE) return jcb_terminal_action_analysis();
    const Bytes country = valueOf(database, 0x9F1A);
    // Two missing country codes are not domestic, because an empty 9F1A is refused first.
    const bool domestic = !country.empty() && country == valueOf(database, 0x5F28);
    // Several failed usage checks all set the same TVR bit, so repeated calls are harmless.
    auto fail = [this](const char* label) {
        LX2_DEBUG("%s\n", label);
        setBits(database, 0x95, 1, 0x10);
    };
    if (transactionMode == MODE_EMV && present(database, 0x9F07)) {
        // Usage-control checks run only in EMV mode with 9F07 present; a country code 5F28 is also
        // needed for every check but the first.
        const std::uint8_t auc1 = byteAt(database, 0x9F07, 0), auc2 = byteAt(database, 0x9F07, 1);
        if (!(auc1 & 0x01)) fail("3.6.1.2-1");
        if (present(database, 0x5F28)) {
            LX2_DEBUG("3.6.1.1-1\n");
            const int type = transactionType(database);
            if (type == 0x01 || type == 0x17) {
                LX2_DEBUG("3.6.1.1-2\n");
                LX2_DEBUG(domestic ? "3.6.1.1-3\n" : "3.6.1.1-4\n");
                if (domestic && !(auc1 & 0x80)) fail("3.6.1.2-2");
                if (!domestic && !(auc1 & 0x40)) fail("3.6.1.2-3");
            }
            if (type == 0x00) {
                LX2_DEBUG("3.6.1.1-5\n");
                LX2_DEBUG(domestic ? "3.6.1.1-6\n" : "3.6.1.1-7\n");
                // Either bit of the mask is enough: a domestic type 00 passes with 0x08 alone or
                // 0x20 alone.
                if (domestic && !(auc1 & 0x28)) fail("3.6.1.2-4");
                if (!domestic && !(auc1 & 0x14)) fail("3.6.1.2-5");
            }
            // The other-amount check needs 9F03 to be non-empty and non-zero, and tests the second
            // byte of 9F07.
            if (notEmpty(database, 0x9F03) && number(database, 0x9F03) != 0) {
                LX2_DEBUG("3.6.1.1-8\n");
                LX2_DEBUG(domestic ? "3.6.1.1-9\n" : "3.6.1.1-10\n");
                if (domestic && !(auc2 & 0x80)) fail("3.6.1.2-6");
                if (!domestic && !(auc2 & 0x40)) fail("3.6.1.2-7");
            }
        }
    }
    LX2_DEBUG("3.6.2.1\n");
    if (Tag::DiffDate(find(database, 0x9A), find(database, 0x5F24)) > 0) {
        LX2_DEBUG("3.6.2.2\n");
        setBits(database, 0x95, 1, 0x40);
    }
    LX2_DEBUG("3.6.3.1\n");
    if (notEmpty(database, 0x5F25)) {
        // An effective date that fails verifyDate ends the flow with the next application before
        // any comparison; an absent or empty 5F25 skips the check.
        if (!verifyDate(valueOf(database, 0x5F25))) return jcb_select_next();
        LX2_DEBUG("3.6.3.1-1\n");
        if (Tag::DiffDate(find(database, 0x5F25), find(database, 0x9A)) > 0) {
            LX2_DEBUG("3.6.3.2\n");
            setBits(database, 0x95, 1, 0x20);
        }
    }
    jcb_terminal_action_analysis();
}

// Chooses the cryptogram kAac, kTc or kArqc in three stages (transaction type 0x20, the denial
// codes, then the terminal type), stores it in acReferenceControl and branches to one of the
// completions or to jcb_declined.
void Jcb::jcb_terminal_action_analysis() {
    LX2_DEBUG("3.7.1.1 TERMINAL ACTION ANALYSIS\n");
    const Bytes tvr = valueOf(database, 0x95);
    // Writes the value only when the tag is absent, so configured or card values win.
    auto putDefault = [this](std::uint32_t name, const Bytes& value, const char* label) {
        if (present(database, name)) return;
        LX2_DEBUG("%s", label);
        put(database, name, value);
    };
    std::uint8_t decision = kArqc;
    bool decided = false;
    if (byteAt(database, 0x9C, 0) == 0x20) {
        LX2_DEBUG("3.7.1.1-1\n");
        decision = kAac;
        decided = true;
    }
    if (!decided) {
        LX2_DEBUG("3.7.1.2\n");
        // With this 9F53 bit, legacy and mag-stripe modes decline at once; EMV mode declines only
        // when the exception-file option is on and the PAN was found listed, and otherwise goes
        // on.
        if (bitSet(database, 0x9F53, 0, 0x04)) {
            if (transactionMode == MODE_LEGACY) return jcb_declined();
            if (transactionMode == MODE_MAG_STRIPE) {
                LX2_DEBUG("3.7.1.3\n");
                return jcb_declined();
            }
            if (bitSet(database, 0xDF8103, 0, kOptExceptionFile) && bitSet(database, 0x95, 0, 0x10)) {
                LX2_DEBUG("3.7.1.4\n");
                return jcb_declined();
            }
        }
        LX2_DEBUG("3.7.1.5\n");
        // Outside EMV mode the issuer action codes are overwritten with these fixed values
        // whatever the card sent; in EMV mode they only fill gaps.
        const Bytes ones(5, 0xFF), zeros(5, 0x00);
        if (transactionMode == MODE_EMV) {
            LX2_DEBUG("3.7.1.5-1\n");
            putDefault(0x9F0D, ones, "3.7.1.5-2\n");
            putDefault(0x9F0E, zeros, "3.7.1.5-3\n");
            putDefault(0x9F0F, ones, "3.7.1.5-4\n");
        } else {
            LX2_DEBUG("3.7.1.5-5\n");
            put(database, 0x9F0D, ones);
            put(database, 0x9F0E, zeros);
            put(database, 0x9F0F, ones);
        }
        LX2_DEBUG("3.7.1.6\n");
        putDefault(0xDF8120, Bytes{0x80, 0x40, 0x00, 0x80, 0x00}, "3.7.1.6-1\n");
        putDefault(0xDF8121, Bytes{0x04, 0x10, 0x00, 0x00, 0x00}, "3.7.1.6-2\n");
        putDefault(0xDF8122, Bytes{0x80, 0x60, 0x00, 0x90, 0x00}, "3.7.1.6-3\n");
        LX2_DEBUG("3.7.1.7\n");
        const Bytes iacDenial = valueOf(database, 0x9F0E);
        if (!iacDenial.empty()) {
            LX2_DEBUG("3.7.1.7-1\n");
            dump("tacden ", valueOf(database, 0xDF8121));
            dump("iacden ", iacDenial);
            dump("tvr    ", tvr);
        } else {
            LX2_DEBUG("3.7.1.7-3\n");
        }
        // Any hit here decides AAC, which skips the terminal-type switch.
        if (tvrHits(tvr, valueOf(database, 0xDF8121), iacDenial)) {
            LX2_DEBUG(!iacDenial.empty() ? "3.7.1.7-2\n" : "3.7.1.7-4\n");
            decision = kAac;
            decided = true;
        } else if (!iacDenial.empty()) {
            LX2_DEBUG("3.7.1.7-5\n");
        }
    }
    if (!decided) {
        // Unlike risk management, the whole terminal type byte is switched on here, not just its
        // low nibble.
        const std::uint8_t terminalType = byteAt(database, 0x9F35, 0);
        LX2_DEBUG("Terminal type = %02X\n", terminalType);
        switch (terminalType) {
        case 0x11:
        case 0x21:
        case 0x14:
        case 0x34:
        case 0x24:
            LX2_DEBUG("3.7.1.7-6\n");
            decision = kArqc;
            break;
        case 0x13:
        case 0x23:
        case 0x26:
        case 0x16:
        case 0x36: {
            LX2_DEBUG("3.7.1.7-7\n");
            LX2_DEBUG("3.7.1.7-14\n");
            const Bytes iacDefault = valueOf(database, 0x9F0D);
            LX2_DEBUG(!iacDefault.empty() ? "3.7.1.7-15\n" : "3.7.1.7-17\n");
            // For this group the default codes choose between AAC and TC; no online request is
            // made.
            const bool refuse = tvrHitsOrAnySet(tvr, valueOf(database, 0xDF8120), iacDefault);
            if (!refuse) LX2_DEBUG(!iacDefault.empty() ? "3.7.1.7-16\n" : "3.7.1.7-18\n");
            else LX2_DEBUG("3.7.1.7-19\n");
            decision = refuse ? kAac : kTc;
            break;
        }
        default: {
            LX2_DEBUG("3.7.1.7-7\n");
            LX2_DEBUG("3.7.1.7-8\n");
            const Bytes iacOnline = valueOf(database, 0x9F0F);
            if (!iacOnline.empty()) {
                LX2_DEBUG("3.7.1.7-9\n");
                dump("taco", valueOf(database, 0xDF8122));
                dump("iaco", iacOnline);
                dump("tvr ", tvr);
            } else {
                LX2_DEBUG("3.7.1.7-11\n");
            }
            // For all other types the online codes choose between an online request and TC.
            const bool online = tvrHitsOrAnySet(tvr, valueOf(database, 0xDF8122), iacOnline);
            if (online) LX2_DEBUG("3.7.1.7-13\n");
            else LX2_DEBUG(!iacOnline.empty() ? "3.7.1.7-10\n" : "3.7.1.7-12\n");
            decision = online ? kArqc : kTc;
            break;
        }
        }
    }
    // Stored before the branches below, so every completion sees the chosen cryptogram; mag-stripe
    // mode goes to its completion even with AAC, while the other modes decline on AAC.
    acReferenceControl = decision;
    LX2_DEBUG("3.7.1.8\n");
    if (transactionMode == MODE_MAG_STRIPE) return jcb_completion_magstripe_mode();
    LX2_DEBUG("3.7.1.8-1\n");
    if (decision == kAac) return jcb_declined();
    LX2_DEBUG("3.7.1.8-2\n");
    if (transactionMode == MODE_EMV) return jcb_completion_emv_mode();
    jcb_completion_legacy_mode();
}
