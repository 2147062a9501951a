// Protocol 1 terminal risk management, cardholder verification and
// processing restrictions, and the usage-control checks both protocols share.
#include "kernel_mir/mir.h"

#include "kernel_core/outcome_offsets.h"

#include "mir_internal.h"
#include "mir_restrictions.h"

using namespace mir_detail;

namespace {

// Reads four bytes from `at` as one big-endian number, e.g. 00 00 01 F4 gives 500; the caller must
// make sure the bytes at `at` to `at`+3 exist.
std::uint32_t be32(const Bytes& v, std::size_t at) {
    return std::uint32_t(v[at]) << 24 | std::uint32_t(v[at + 1]) << 16 | std::uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// The two amounts X and Y heading a CVM list; 0 when the list cannot hold
// them (the exported steps may be called without the list's checks).
void amountsOf(const Bytes& list, unsigned& x, unsigned& y) {
    // Both amounts need the full eight-byte header, so a shorter list gives X = Y = 0; then
    // conditions 06 and 08 (amount below 0) can never hold.
    const bool held = list.size() >= 8;
    x = held ? be32(list, 0) : 0;
    y = held ? be32(list, 4) : 0;
}

}  // namespace

namespace mir_detail {

// Returns true when the usage control 9F07 or the issuer country 5F28 is missing. Otherwise each
// check ANDs into `allowed` without stopping early, so a later check still prints its step after
// an earlier one has failed.
bool serviceAllowed(TagBase* db) {
    if (!present(db, 0x9F07) || !present(db, 0x5F28)) return true;
    LX2_DEBUG("AUC & ICC exists\n");
    const bool domestic = valueOf(db, 0x9F1A) == valueOf(db, 0x5F28);
    const std::uint8_t auc1 = byteAt(db, 0x9F07, 0), auc2 = byteAt(db, 0x9F07, 1);
    bool allowed = true;
    // With DF71 byte 0 bit 01 set, AUC byte 1 must have bit 02; otherwise it must have bit 01.
    if (present(db, 0xDF71) && bitSet(db, 0xDF71, 0, 0x01)) {
        allowed = allowed && (auc1 & 0x02) != 0;
    } else {
        LX2_DEBUG("DBG-1\n");
        allowed = allowed && (auc1 & 0x01) != 0;
    }
    const Bytes type = valueOf(db, 0x9C);
    // Types 01 and 17 test one bit (80 domestic, 40 international). Type 00 passes on either of
    // two bits: an international purchase with AUC byte 1 = 04 passes, because 04 & 14 is nonzero.
    // Any other type adds no check.
    if (type == Bytes{0x01} || type == Bytes{0x17}) {
        LX2_DEBUG("PRE.19\n");
        allowed = allowed && (auc1 & (domestic ? 0x80 : 0x40)) != 0;
    } else if (type == Bytes{0x00}) {
        LX2_DEBUG(domestic ? "PRE.24\n" : "PRE.23->24\n");
        allowed = allowed && (auc1 & (domestic ? 0x28 : 0x14)) != 0;
    }
    const Tag* other = find(db, 0x9F03);
    // Only an other amount of exactly six zero bytes counts as none; any other present value
    // brings in AUC byte 2.
    if (other != nullptr && other->value != Bytes(6, 0x00)) {
        LX2_DEBUG("DBG-6\n");
        LX2_DEBUG(domestic ? "PRE.29\n" : "PRE.28->29\n");
        allowed = allowed && (auc2 & (domestic ? 0x80 : 0x40)) != 0;
    }
    return allowed;
}

}  // namespace mir_detail

// Runs in this order: the revocation check on the CA index and the card serial DF73, then the
// exception file, then the floor limit. It always ends by handing control to mir_cvm.
void Mir::mir_terminal_risk_management() {
    LX2_DEBUG("TERMINAL RISK MANAGEMENT\n");
    Tag* caIndex = find(database, 0x8F);
    Tag* serial = find(database, 0xDF73);
    if (caIndex != nullptr && !caIndex->value.empty() && serial != nullptr &&
        isKeyInRevocationList(caIndex->value[0], serial->value)) {
        // A revoked key is noted in ODA results byte 1 bit 10, and the member flag keeps the
        // finding for later steps.
        setOda(database, 1, 0x10);
        revokedByRiskManagement_ = true;
    }

    LX2_DEBUG("EX.FILE\n");
    // An empty optional means the file gave no answer. The label prints whenever there is an
    // answer, but the TVR bit is set only for a listed PAN.
    const std::optional<bool> listed = panInExceptionFile(*this);
    if (listed) LX2_DEBUG("TRM TEF\n");
    if (listed.value_or(false)) {
        LX2_DEBUG("CARD IS IN EXCEPTION FILE\n");
        setTvr(database, 1, 0x10);
    }

    LX2_DEBUG("FLOOR LIMIT\n");
    Tag* pan = find(database, 0x5A);
    // The floor limit is checked only when DF51 is present. The amount of a matching logged
    // transaction is added first, and reaching the limit counts as exceeding it: 300 plus a logged
    // 250 against a limit of 500 gives 550, which sets TVR byte 4 bit 80.
    if (present(database, 0xDF51)) {
        std::uint64_t amount = numberOf(database, 0x9F02);
        const std::uint64_t floorLimit = numberOf(database, 0xDF51);
        LX2_DEBUG("Read log\n");
        Bytes log;
        // Without services or an ioctl the result is -1, so the log is skipped and the transaction
        // amount stands alone; an empty log is skipped the same way.
        const int rc = services != nullptr && services->ioctl != nullptr ? services->ioctl(2, Bytes{}, log) : -1;
        if (rc == 0 && !log.empty()) {
            LX2_DEBUG("Read tags\n");
            // The log holds card numbers: dumped masked.
            LX2_DEBUG_TLV("BUF ", log.data(), log.size());
            std::list<Tag*> entries;
            // Unless ReadTags returns 1, the whole log is ignored.
            if (Tag::ReadTags(log.data(), std::uint32_t(log.size()), entries) != 1) {
                LX2_DEBUG("Failed to read tags\n");
            } else if (pan != nullptr) {
                LX2_DEBUG("Read log entries\n");
                Tag* psn = find(database, 0x5F34);
                for (Tag* entry : entries) {
                    Tag* entryPan = entry->Find("\x5A");
                    // An entry without a PAN belongs to no card.
                    if (entryPan == nullptr || !entryPan->Equals(pan)) continue;
                    LX2_DEBUG("Same PANs\n");
                    // When the card has a PSN, a log entry must carry an equal one. When the card
                    // has none, a matching PAN is enough.
                    if (psn != nullptr) {
                        Tag* entryPsn = entry->Find("\x5F\x34");
                        if (entryPsn == nullptr || !entryPsn->Equals(psn)) continue;
                        LX2_DEBUG("Same PSNs\n");
                    }
                    if (Tag* logged = entry->Find("\x9F\x02")) amount += logged->ToNumber();
                    LX2_DEBUG("av = %d\n", int(amount));
                    // Only the first matching entry is added; any later entries for the same card
                    // are not counted.
                    break;
                }
            }
        }
        LX2_DEBUG("TFL = %d\n", int(floorLimit));
        LX2_DEBUG("AV = %d\n", int(amount));
        if (amount >= floorLimit) {
            LX2_DEBUG("FLOOR LIMIT EXCEEDED\n");
            setTvr(database, 4, 0x80);
        }
    }
    mir_cvm();
}

// A CVM list 8E with an odd length or fewer than 8 bytes ends with 05, while an absent list passes
// this check. The paths set here go straight on to processing restrictions; the rule walks go on
// to them by themselves.
void Mir::mir_cvm() {
    LX2_DEBUG("CARDHOLDER VERIFICATION\n");
    Tag* list = find(database, 0x8E);
    if (list != nullptr && (list->value.size() % 2 != 0 || list->value.size() < 8)) {
        LX2_DEBUG("DBG-5\n");
        mir_end_application(0x05);
        return;
    }
    LX2_DEBUG("S7.1a\n");
    // DF71 byte 0 bit 01 chooses CVM 02 without reading the list, with results 02 00 00.
    if (bitSet(database, 0xDF71, 0, 0x01)) {
        LX2_DEBUG("S7.1b\n");
        put(database, 0x9F34, Bytes{0x02, 0x00, 0x00});
        setTvr(database, 3, 0x04);
        setCvmCode(database, 0x02);
    } else {
        LX2_DEBUG("S7.1\n");
        // The rules are walked only when AIP byte 0 bit 10 is set and the list holds at least one
        // rule beyond its eight amount bytes. A list of just the amounts, or no list, records 3F
        // and sets TVR byte 1 bit 20.
        if (bitSet(database, 0x82, 0, 0x10)) {
            LX2_DEBUG("S7.8\n");
            if (list != nullptr && list->value.size() > 8) {
                LX2_DEBUG("S7.5\n");
                // DF71 byte 1 bit 40 chooses the required walk and skips the search for a no-CVM
                // rule.
                if (bitSet(database, 0xDF71, 1, 0x40)) {
                    mir_cvm_required();
                } else {
                    mir_cvm_not_required();
                }
                return;
            }
            LX2_DEBUG("S7.4\n");
            put(database, 0x9F34, Bytes{0x3F, 0x00, 0x00});
            setTvr(database, 1, 0x20);
            setCvmCode(database, 0x3F);
        } else {
            LX2_DEBUG("S7.2\n");
            put(database, 0x9F34, Bytes{0x3F, 0x00, 0x00});
            setCvmCode(database, 0x3F);
        }
    }
    mir_processing_restrictions();
}

void Mir::mir_cvm_not_required() {
    LX2_DEBUG("CVM NOT REQUIRED. S7b.1\n");
    const Bytes list = valueOf(database, 0x8E);
    unsigned x = 0, y = 0;
    amountsOf(list, x, y);
    // Rules are byte pairs from offset 8; `i + 1 < size` drops a trailing odd byte. The first
    // method-1F rule whose condition holds wins with results code, condition, 02. If none does,
    // mir_cvm_required walks the list again from the start.
    for (std::size_t i = 8; i + 1 < list.size(); i += 2) {
        const std::uint8_t code = list[i], condition = list[i + 1];
        LX2_DEBUG("S7b.2 cd=%2X cn=%02X\n", code, condition);
        const bool noCvm = (code & 0x3F) == 0x1F;
        if (noCvm) LX2_DEBUG("S7b.3\n");
        if (noCvm && IsCvmConditionSatisfiedMir(condition, x, y, code)) {
            LX2_DEBUG("S7b.6\n");
            setCvmCode(database, 0x1F);
            put(database, 0x9F34, Bytes{code, condition, 0x02});
            mir_processing_restrictions();
            return;
        }
        LX2_DEBUG("S7b.4\n");
    }
    LX2_DEBUG("CVM REQUIRED\n");
    mir_cvm_required();
}

void Mir::mir_cvm_required() {
    LX2_DEBUG("CVM REQUIRED S7a.1\n");
    const Bytes list = valueOf(database, 0x8E);
    unsigned x = 0, y = 0;
    amountsOf(list, x, y);
    auto failed = [&](Bytes results) {
        setCvmCode(database, 0x01);
        setTvr(database, 3, 0x80);
        put(database, 0x9F34, results);
        mir_processing_restrictions();
    };
    for (std::size_t i = 8; i + 1 < list.size(); i += 2) {
        const std::uint8_t code = list[i], condition = list[i + 1];
        // Marks the final pair: in a 12-byte list the pairs start at 8 and 10, and at 10 we have
        // 13 >= 12.
        const bool last = i + 3 >= list.size();
        LX2_DEBUG("S7a.2 cd=%2X cn=%02X\n", code, condition);
        // Each part of the condition that holds prints its step.
        bool applies = isConditionCodeRecognized(condition);
        if (applies) LX2_DEBUG("S7a.3\n");
        applies = applies && isCvmConditionDataPresent(condition);
        if (applies) LX2_DEBUG("S7a.5\n");
        applies = applies && IsCvmConditionSatisfiedMir(condition, x, y, code);
        if (!applies) {
            LX2_DEBUG("S7a.6\n");
            continue;
        }
        LX2_DEBUG("S7a.7\n");
        const std::uint8_t method = code & 0x3F;
        if (isCvmCodeRecognized(code)) {
            LX2_DEBUG("S7a.8\n");
            // Methods 02 and 1E succeed only when DF71 byte 0 enables them (bit 80 or bit 40).
            // Every other recognized method falls through to the failure handling below.
            if (method == 0x02 && bitSet(database, 0xDF71, 0, 0x80)) {
                LX2_DEBUG("S7a.10\n");
                setCvmCode(database, 0x02);
                setTvr(database, 3, 0x04);
                put(database, 0x9F34, Bytes{code, condition, 0x00});
                mir_processing_restrictions();
                return;
            }
            if (method == 0x1E && bitSet(database, 0xDF71, 0, 0x40)) {
                LX2_DEBUG("S7a.12\n");
                setCvmCode(database, 0x1E);
                putSlotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_RECEIPT, ops::FLAG_RECEIPT);
                put(database, 0x9F34, Bytes{code, condition, 0x00});
                mir_processing_restrictions();
                return;
            }
        } else {
            LX2_DEBUG("CVM.16\n");
            // An unrecognized code sets TVR byte 3 bit 40 and then meets the same failure
            // handling.
            setTvr(database, 3, 0x40);
        }
        LX2_DEBUG("S7a.13\n");
        // Code bit 40 moves on to the next rule after a failure, except on the last rule. Example:
        // code 42 that is not last, with DF71 bit 80 clear, continues.
        if ((code & 0x40) != 0 && !last) continue;
        LX2_DEBUG("S7a.14\n");
        // A failed method 00 records its own code and condition; any other failure records 3F 00
        // 01.
        if (method == 0x00) {
            LX2_DEBUG("S7a.15\n");
            failed(Bytes{code, condition, 0x01});
        } else {
            LX2_DEBUG("S7a.16\n");
            failed(Bytes{0x3F, 0x00, 0x01});
        }
        return;
    }
    // When no rule applies, the result is the failure 3F 00 01 and TVR byte 3 bit 80.
    LX2_DEBUG("S7a.16\n");
    failed(Bytes{0x3F, 0x00, 0x01});
}

// 3F gives 0 and 00 gives 1. Masking with 1F makes 02, 22, 42 and 62 all mean 02, and code 1F
// itself gives 1.
int Mir::IsCvmCodeSupportedMir(std::uint8_t code) {
    const std::uint8_t method = code & 0x3F;
    if (method == 0x3F) return 0;
    if (method == 0x00) return 1;
    // Past 3F and 00 the methods are told apart without bit 20.
    const std::uint8_t low = code & 0x1F;
    if (low == 0x02) return bitSet(database, 0xDF71, 0, 0x80) ? 1 : 0;
    LX2_DEBUG("SIGNATURE SUPPORTED CHECK\n");
    if (low == 0x1E) return bitSet(database, 0xDF71, 0, 0x40) ? 1 : 0;
    return low == 0x1F ? 1 : 0;
}

// Type conditions need a one-byte 9C. Amount conditions need the application currency 9F42 to
// equal the transaction currency 5F2A and the amount 9F02 to be present, else they give 0. The
// comparisons are strict: with X = 1000, an amount of 1000 fails both 06 and 07.
int Mir::IsCvmConditionSatisfiedMir(std::uint8_t condition, unsigned x, unsigned y, std::uint8_t code) {
    const Bytes type = valueOf(database, 0x9C);
    const bool haveType = type.size() == 1;
    auto amountTest = [&](auto compare) {
        if (!present(database, 0x9F42) || !present(database, 0x5F2A) || !present(database, 0x9F02))
            return 0;
        if (valueOf(database, 0x9F42) != valueOf(database, 0x5F2A)) return 0;
        return compare(numberOf(database, 0x9F02)) ? 1 : 0;
    };
    switch (condition) {
    case 0x00: return 1;
    case 0x01: return haveType && type[0] == 0x01;
    case 0x02: return haveType && type[0] == 0x00;
    case 0x03: return IsCvmCodeSupportedMir(code);
    case 0x04: return haveType && (type[0] == 0x12 || type[0] == 0x17);
    case 0x05: return haveType && type[0] == 0x09;
    case 0x06: return amountTest([x](std::uint64_t a) { return a < x; });
    case 0x07: return amountTest([x](std::uint64_t a) { return a > x; });
    case 0x08: return amountTest([y](std::uint64_t a) { return a < y; });
    case 0x09: return amountTest([y](std::uint64_t a) { return a > y; });
    default: return 0;
    }
}

// Each finding sets a TVR bit and processing goes on. Only an effective date that is not a date
// ends with 05 before mir_kernel_action_analysis; every other path reaches it.
void Mir::mir_processing_restrictions() {
    LX2_DEBUG("PROCESSING RESTRICTIONS S8.1\n");
    // DF71 byte 1 bit 80 sets the same TVR byte 4 bit 80 as an exceeded floor limit.
    if (bitSet(database, 0xDF71, 1, 0x80)) {
        LX2_DEBUG("S8.2\n");
        setTvr(database, 4, 0x80);
    }
    LX2_DEBUG("S8.2 AUC (10.4.2)\n");
    if (!serviceAllowed(database)) setTvr(database, 2, 0x10);

    LX2_DEBUG("S8.6\n");
    if (expired(database)) {
        LX2_DEBUG("PRE.8\n");
        setTvr(database, 2, 0x40);
    }
    LX2_DEBUG("S8.8x\n");
    // The version check needs the terminal's 9F09. The card's DF70 is preferred, comparing its
    // first two bytes; only when DF70 is missing is 9F08 compared whole.
    if (present(database, 0x9F09)) {
        LX2_DEBUG("S8.8\n");
        if (present(database, 0xDF70)) {
            LX2_DEBUG("S8.9\n");
            if (versionsDiffer(database)) {
                LX2_DEBUG("S8.10\n");
                setTvr(database, 2, 0x80);
            }
        } else if (present(database, 0x9F08)) {
            LX2_DEBUG("S8.9x\n");
            if (valueOf(database, 0x9F08) != valueOf(database, 0x9F09)) {
                LX2_DEBUG("S8.10x\n");
                setTvr(database, 2, 0x80);
            }
        }
    }
    LX2_DEBUG("S8.12\n");
    if (notEmpty(database, 0x5F25)) LX2_DEBUG("S8.13\n");
    // An invalid 5F25 ends the transaction and skips action analysis. A date still to come sets
    // TVR byte 2 bit 20, and an absent date or one already passed adds nothing.
    switch (effectiveDate(database)) {
    case Effective::Invalid:
        LX2_DEBUG("S8.14\n");
        mir_end_application(0x05);
        return;
    case Effective::NotYet:
        LX2_DEBUG("S8.13x\n");
        LX2_DEBUG("S8.14x\n");
        setTvr(database, 2, 0x20);
        break;
    case Effective::Yes:
        break;
    }
    mir_kernel_action_analysis();
}
