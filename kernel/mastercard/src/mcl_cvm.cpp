// Processing restrictions and cardholder verification method selection.
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// Whether date a (YYMMDD) is later than date b. Each is read by its first
// three bytes; a shorter value, or none, is neither later nor earlier.
bool later(TagBase* db, std::uint32_t a, std::uint32_t b) { return Tag::DiffDate(find(db, a), find(db, b)) > 0; }

std::uint64_t amountOf(TagBase* db, std::uint32_t name) {
    Tag* t = find(db, name);
    // An absent tag counts as amount 0, so a comparison against it treats the amount as zero.
    return t != nullptr ? t->ToNumber() : 0;
}

// Sets the mask bits in the given byte of the TVR (tag 95) and leaves its other bits alone.
void setTvr(TagBase* db, std::size_t byte, std::uint8_t mask) { putBits(db, 0x95, byte, mask, mask); }

}  // namespace

void Mcl::processingRestrictions() {
    // The TVR bit is set only when 9F08 holds a value that differs from 9F09; an empty 9F08 skips
    // the comparison.
    if (notEmpty(database, 0x9F08) && valueOf(database, 0x9F08) != valueOf(database, 0x9F09)) setTvr(database, 1, 0x80);

    LX2_DEBUG("PRE.4\n");
    if (notEmpty(database, 0x5F25)) {
        LX2_DEBUG("PRE.5\n");
        // Dates compare by their first three bytes; when either value is shorter the date is
        // neither later nor earlier and nothing is set.
        if (later(database, 0x5F25, 0x9A)) {
            LX2_DEBUG("PRE.6\n");
            setTvr(database, 1, 0x20);
        }
    }
    LX2_DEBUG("PRE.7\n");
    if (expiryCheckDisabled) {
        LX2_DEBUG("date check is disabled\n");
    } else if (later(database, 0x9A, 0x5F24)) {
        LX2_DEBUG("PRE.8\n");
        setTvr(database, 1, 0x40);
    }
    LX2_DEBUG("PRE.9\n");

    // Without 9F07 none of the usage checks below run, so these TVR bits stay as they are.
    if (!notEmpty(database, 0x9F07)) return;
    const std::uint8_t auc1 = byteAt(database, 0x9F07, 0);
    const std::uint8_t auc2 = byteAt(database, 0x9F07, 1);

    const std::uint8_t terminalType = byteAt(database, 0x9F35, 0);
    // A terminal type of 14, 15 or 16 counts as atm only when bit 0x80 of 9F40 byte 0 is also set.
    const bool atm = (terminalType == 0x14 || terminalType == 0x15 || terminalType == 0x16) &&
                     bitSet(database, 0x9F40, 0, 0x80);
    // Each of the two branches returns after setting the bit, so the country, transaction type and
    // cashback checks below are skipped.
    if (atm && !(auc1 & 0x02)) {
        LX2_DEBUG("PRE.12->13\n");
        setTvr(database, 1, 0x10);
        return;
    }
    if (!atm && !(auc1 & 0x01)) {
        LX2_DEBUG("PRE.11->13\n");
        setTvr(database, 1, 0x10);
        return;
    }

    // Without 5F28 the domestic test cannot be made, so the checks that depend on it are skipped.
    if (!notEmpty(database, 0x5F28)) return;
    LX2_DEBUG("PRE.15\n");
    const bool domestic = valueOf(database, 0x9F1A) == valueOf(database, 0x5F28);
    const bool haveType = notEmpty(database, 0x9C);
    const std::uint8_t type = byteAt(database, 0x9C, 0);
    if (haveType && (type == 0x01 || type == 0x17)) {
        if (!(auc1 & (domestic ? 0x80 : 0x40))) {
            LX2_DEBUG("PRE.19\n");
            setTvr(database, 1, 0x10);
        }
    }
    LX2_DEBUG("PRE.20\n");
    if (haveType && type == 0x00) {
        // One allowed bit of the pair is enough: domestic needs 0x20 or 0x08 in byte 1 of 9F07,
        // international needs 0x10 or 0x04.
        if (!(auc1 & (domestic ? 0x28 : 0x14))) {
            LX2_DEBUG(domestic ? "PRE.24\n" : "PRE.23->24\n");
            setTvr(database, 1, 0x10);
        }
    }
    LX2_DEBUG("PRE.25\n");
    // Only a non-zero 9F03 is checked; several checks here may set the same TVR bit, and setting
    // it again changes nothing.
    if (present(database, 0x9F03) && amountOf(database, 0x9F03) != 0) {
        if (!(auc2 & (domestic ? 0x80 : 0x40))) {
            LX2_DEBUG(domestic ? "PRE.29\n" : "PRE.28->29\n");
            setTvr(database, 1, 0x10);
        }
    }
}

int Mcl::isCvmCodeSupported(std::uint8_t code) {
    // Low six bits 3F are never supported and 00 always is, before the capability byte is read.
    if ((code & 0x3F) == 0x3F) return 0;
    if ((code & 0x3F) == 0x00) return 1;
    const std::uint8_t caps = byteAt(database, 0x9F33, 1);
    // Every bit of the mask must be set in byte 1 of 9F33: code 03 needs both 0x80 and 0x20. That
    // byte is written in s456 from DF8118 or DF8119, depending on the amount.
    auto has = [caps](std::uint8_t mask) { return (caps & mask) == mask; };
    // The switch looks at the low five bits only, so codes that differ in bit 0x20 reach the same
    // case.
    switch (code & 0x1F) {
    case 0x01: return has(0x80);
    case 0x02: return has(0x40);
    case 0x03: return has(0xA0);
    case 0x04: return has(0x10);
    case 0x05: return has(0x30);
    case 0x1E:
        LX2_DEBUG("SIGNATURE SUPPORTED CHECK\n");
        return has(0x20);
    case 0x1F: return has(0x08);
    default: return 0;
    }
}

int Mcl::isCvmConditionSatisfied(std::uint8_t condition, std::uint32_t x, std::uint32_t y, std::uint8_t code) {
    const bool haveType = notEmpty(database, 0x9C);
    const std::uint8_t type = byteAt(database, 0x9C, 0);
    auto amountTest = [&](auto cmp) {
        // Amount conditions hold only when 9F42, 5F2A and 9F02 are all present and 9F42 equals
        // 5F2A. The comparisons are strict, so an amount equal to x or y satisfies neither
        // condition.
        if (!present(database, 0x9F42) || !present(database, 0x5F2A) || !present(database, 0x9F02)) return 0;
        if (valueOf(database, 0x9F42) != valueOf(database, 0x5F2A)) return 0;
        return cmp(amountOf(database, 0x9F02)) ? 1 : 0;
    };
    switch (condition) {
    case 0x00: return 1;
    case 0x01: return haveType && type == 0x01;
    case 0x02: return haveType && type == 0x00;
    case 0x03: return isCvmCodeSupported(code);
    case 0x04: return haveType && (type == 0x12 || type == 0x17);
    case 0x05: return haveType && type == 0x09;
    case 0x06: return amountTest([x](std::uint64_t a) { return a < x; });
    case 0x07: return amountTest([x](std::uint64_t a) { return a > x; });
    case 0x08: return amountTest([y](std::uint64_t a) { return a < y; });
    case 0x09: return amountTest([y](std::uint64_t a) { return a > y; });
    default: return 0;
    }
}

int Mcl::cvmSelection() {
    Tag* ops = database->Get(kSlotDF8129);
    // Writes the method into the high nibble of byte 3 of the DF8129 slot and keeps the low
    // nibble; a shorter or absent slot is left untouched.
    auto setCvm = [ops](int nibble) {
        if (ops != nullptr && ops->value.size() > 3) ops->value[3] = std::uint8_t((nibble << 4) | (ops->value[3] & 0x0F));
    };
    // Each failure records nibble 0 and sets TVR byte 2 bit 0x80, yet still returns 1, because
    // only malformed card data stops the transaction.
    auto failed = [&]() {
        setCvm(0x0);
        setTvr(database, 2, 0x80);
        return 1;
    };

    // When both bits are set the CVM list is not read at all: an amount above DF8126 records
    // nibble 3 with result 01 00 02, anything else records nibble 0 with 3F 00 02.
    if (bitSet(database, 0x82, 0, 0x02) && bitSet(database, 0xDF811B, 0, 0x20)) {
        LX2_DEBUG("CVM.2\n");
        if (amountOf(database, 0x9F02) > amountOf(database, 0xDF8126)) {
            LX2_DEBUG("CVM.4\n");
            setCvm(0x3);
            put(database, 0x9F34, {0x01, 0x00, 0x02});
        } else {
            LX2_DEBUG("CVM.5\n");
            setCvm(0x0);
            put(database, 0x9F34, {0x3F, 0x00, 0x02});
        }
        return 1;
    }
    if (!bitSet(database, 0x82, 0, 0x10)) {
        LX2_DEBUG("CVM.6\n");
        setCvm(0x0);
        put(database, 0x9F34, {0x3F, 0x00, 0x00});
        return 1;
    }
    LX2_DEBUG("CVM.7\n");
    Tag* list = find(database, 0x8E);
    // An odd-length list cannot hold whole rules; this is the only path that returns 0, which
    // makes s456_AfterBR1 stop.
    if (list != nullptr && list->value.size() % 2 != 0) {
        putSlotBits(database, kSlotDF8115, 1, 0x06, 0xFF);
        s3_invalid_response();
        return 0;
    }
    if (list == nullptr || list->value.empty()) {
        LX2_DEBUG("CVM.8\n");
        setCvm(0x0);
        put(database, 0x9F34, {0x3F, 0x00, 0x00});
        setTvr(database, 0, 0x20);
        return 1;
    }
    const Bytes& v = list->value;
    if (v.size() < 10) {
        // Amounts without a single rule: no method can be selected.
        put(database, 0x9F34, {0x3F, 0x00, 0x01});
        return failed();
    }
    // The first 8 bytes are two big-endian amounts, x and y: 00 00 03 E8 gives x = 1000. The
    // amount conditions compare 9F02 against them.
    const std::uint32_t x = (std::uint32_t(v[0]) << 24) | (std::uint32_t(v[1]) << 16) | (std::uint32_t(v[2]) << 8) | v[3];
    const std::uint32_t y = (std::uint32_t(v[4]) << 24) | (std::uint32_t(v[5]) << 16) | (std::uint32_t(v[6]) << 8) | v[7];

    for (std::size_t i = 8; i + 1 < v.size(); i += 2) {
        const std::uint8_t code = v[i];
        const std::uint8_t condition = v[i + 1];
        // lastRule holds only for the final pair: with 12 bytes the rules sit at 8 and 10, and
        // only i = 10 gives 13 >= 12.
        const bool lastRule = i + 3 >= v.size();
        LX2_DEBUG("CVM.9 cd=%2X cn=%02X\n", int(code), int(condition));
        // A rule applies only when its condition is recognized, its data is present and it is
        // satisfied; each stage runs only if the one before it passed.
        bool applies = isConditionCodeRecognized(condition);
        if (applies) {
            LX2_DEBUG("CVM.11\n");
            applies = isCvmConditionDataPresent(condition);
        }
        if (applies) {
            LX2_DEBUG("CVM.12\n");
            applies = isCvmConditionSatisfied(condition, x, y, code) != 0;
        }
        if (!applies) {
            LX2_DEBUG("CVM.13\n");
            if (lastRule) {
                LX2_DEBUG("CVM.14\n");
                put(database, 0x9F34, {0x3F, 0x00, 0x01});
                return failed();
            }
            continue;
        }
        LX2_DEBUG("CVM.15\n");
        const bool recognized = isCvmCodeRecognized(code);
        if (recognized) LX2_DEBUG("CVM.17\n");
        // Code 00 is never selected here, even when supported, so it reaches the failure path at
        // the end of this rule.
        if (recognized && isCvmCodeSupported(code) && (code & 0x3F) != 0x00) {
            LX2_DEBUG("CVM.18\n");
            switch (code & 0x3F) {
            case 0x02:
                setCvm(0x2);
                put(database, 0x9F34, {code, condition, 0x00});
                setTvr(database, 2, 0x04);
                break;
            case 0x1E:
                setCvm(0x1);
                put(database, 0x9F34, {code, condition, 0x00});
                if (ops != nullptr && ops->value.size() > 4) ops->value[4] |= 0x08;
                break;
            case 0x1F:
                setCvm(0x0);
                put(database, 0x9F34, {code, condition, 0x02});
                break;
            default:
                LX2_DEBUG("CVM.18-1 !!!\n");
                // Unlisted methods set only bytes 0 and 1 of 9F34; byte 2 keeps whatever value it
                // held before.
                putBits(database, 0x9F34, 0, code, 0xFF);
                putBits(database, 0x9F34, 1, condition, 0xFF);
                break;
            }
            return 1;
        }
        if (!recognized) {
            LX2_DEBUG("CVM.16\n");
            setTvr(database, 2, 0x40);
        }
        LX2_DEBUG("CVM.19\n");
        // Bit 0x40 of the code lets a failed method fall through to the next rule, unless this
        // rule is the last one.
        if ((code & 0x40) && !lastRule) continue;
        LX2_DEBUG("CVM.22\n");
        // A failing code 00 is recorded as 00 with its condition and result 01; any other failing
        // code is recorded as 3F 00 01.
        if ((code & 0x3F) == 0x00) {
            put(database, 0x9F34, {code, condition, 0x01});
        } else {
            put(database, 0x9F34, {0x3F, 0x00, 0x01});
        }
        return failed();
    }
    return failed();
}
