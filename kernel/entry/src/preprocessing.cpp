// Contactless pre-processing, a part of the selection process's class.
#include <kernel_core/logging.h>

#include "process_s.h"
#include "records.h"

namespace tags = entry::tags;

namespace {

// Byte buffer used for TTQ copies and for DF14 values.
typedef std::vector<std::uint8_t> Bytes;

// Lookup that tolerates a null parent and returns null then, so nested calls such as find(find(a,
// x), y) need no checks between them.
Tag* find(Tag* parent, const std::string& name) { return parent != nullptr ? parent->Find(name) : nullptr; }

bool nonEmpty(Tag* t) { return t != nullptr && !t->value.empty(); }

// Byte i of the tag's value, or 0 when the tag or that byte is missing; the callers therefore read
// an absent flag byte as all bits clear.
std::uint8_t byteAt(Tag* t, std::size_t i) { return t != nullptr && t->value.size() > i ? t->value[i] : 0; }

// BCD amounts and limits; missing digits count as 0.
std::uint64_t number(Tag* t) { return t != nullptr ? t->ToNumber() : 0; }

// The terminal floor limit is a binary number of up to four bytes.
std::uint64_t binary(Tag* t) {
    // Reads the value as a big-endian number: bytes 00 00 27 10 give 10000. It uses at most the
    // first eight bytes, so the result fits 64 bits, and an empty value gives 0.
    std::uint64_t n = 0;
    if (t == nullptr) return 0;
    for (std::size_t i = 0; i < t->value.size() && i < 8; ++i) n = (n << 8) | t->value[i];
    return n;
}

// True only for a non-empty 5F2A whose numeric value is one of the six listed codes; a missing or
// empty 5F2A never qualifies for the status check.
bool statusCheckCurrency(Tag* request) {
    Tag* currency = find(request, tags::k5F2A);
    if (!nonEmpty(currency)) return false;
    switch (number(currency)) {
    case 398: case 643: case 840: case 974: case 978: case 980: return true;
    default: return false;
    }
}

// Always returns four bytes. It copies as many TTQ bytes as exist into a zero-filled buffer, so a
// short or missing TTQ gives zero padding. Bits 0x80 and 0x40 of byte 1 are cleared so that only
// this pre-processing sets them: 0x80 when an online cryptogram is required, 0x40 when the CVM
// limit is exceeded.
Bytes ttqCopy(Tag* ttq) {
    Bytes out(4, 0x00);
    if (ttq == nullptr) return out;
    for (std::size_t i = 0; i < 4 && i < ttq->value.size(); ++i) out[i] = ttq->value[i];
    out[1] &= 0x3F;
    return out;
}

// Keeps only the bits that pre-processing passes on. Byte 0 loses 0x40, byte 1 keeps its top three
// bits (0xFF becomes 0xE0), byte 2 keeps its top two bits, and byte 3 becomes 0.
void clearReserved(Bytes& ttq) {
    ttq[0] &= 0xBF;
    ttq[1] &= 0xE0;
    ttq[2] &= 0xC0;
    ttq[3] = 0;
}

// The DF14 value is five bytes: the indicator byte made of the k* bits, then the four TTQ bytes.
// preprocessing() reads byte 0 to decide whether the combination is allowed.
Tag* makeIndicators(std::uint8_t indicators, const Bytes& ttq) {
    Bytes v;
    v.reserve(1 + ttq.size());
    v.push_back(indicators);
    v.insert(v.end(), ttq.begin(), ttq.end());
    return Tag::Create(tags::kDF14, v, false);
}

// Returns 0 when the request, its 9C or the first byte of 9C is missing. Such a request still
// matches any combination whose 9C starts with 0x00.
std::uint8_t requestType(Tag* request) { return byteAt(find(request, tags::k9C), 0); }

// The combination's own 9C; a combination without one matches no request.
bool typeMatches(Tag* combination, std::uint8_t type) {
    Tag* t = find(combination, tags::k9C);
    return nonEmpty(t) && t->value[0] == type;
}

}  // namespace

// The bits of flag byte DF8103[0] switch the checks: 0x80 status check, 0x40 zero-amount check,
// 0x20 limit check, 0x08 CVM check. The floor limit has no switch. Without 9F02 no check fires,
// and the result holds only the masked TTQ.
Tag* ProcessS::combination_preprocessing(Tag* request, Tag* ttqArg, Tag* cfg) {
    std::uint8_t ind = 0;
    Bytes ttq = ttqCopy(ttqArg);
    Tag* amountTag = find(request, tags::k9F02);
    Tag* flags = find(cfg, tags::kDF8103);
    const bool amountPresent = amountTag != nullptr;
    const std::uint64_t amount = number(amountTag);
    const std::uint8_t pf = byteAt(flags, 0);

    // The status check needs an amount of exactly 100 in a listed currency. In the limit check,
    // with DF8124 = 3000 an amount of 3000 or more sets kNotAllowed: the comparison is >= here,
    // while the floor check below uses >.
    if (amountPresent && flags != nullptr) {
        if ((pf & 0x80) && amount == 100 && statusCheckCurrency(request)) ind |= kStatusCheck;
        Tag* limit = find(cfg, tags::kDF8124);
        if (limit != nullptr && (pf & 0x20) && amount >= number(limit)) {
            ind |= kNotAllowed;
            LX2_DEBUG("App not allowed-2\n");
        } else {
            LX2_DEBUG("App  allowed-2\n");
        }
    }
    // DF8123 takes precedence. The non-empty 9F1B check that follows runs only when DF8123 is
    // absent.
    Tag* floor = find(cfg, tags::kDF8123);
    if (floor != nullptr && amountPresent && amount > number(floor)) {
        ind |= kFloorLimitExceeded;
        LX2_DEBUG("Contactless Floor Limit exceeded\n");
    }
    Tag* terminalFloor = find(cfg, tags::k9F1B);
    if (nonEmpty(terminalFloor) && floor == nullptr && amountPresent && amount > binary(terminalFloor))
        ind |= kFloorLimitExceeded;
    // The CVM limit is reached at equality: with DF8126 = 5000 and pf holding 0x08, an amount of
    // 5000 sets kCvmLimitExceeded.
    Tag* cvm = find(cfg, tags::kDF8126);
    if (cvm != nullptr && amountPresent && flags != nullptr && amount >= number(cvm) && (pf & 0x08)) {
        ind |= kCvmLimitExceeded;
        LX2_DEBUG("CVM Limit Exceeded\n");
    }
    // Without a TTQ argument, no TTQ bit is set and the zero-amount check is skipped.
    if (ttqArg != nullptr) {
        if (ind & (kFloorLimitExceeded | kStatusCheck)) {
            ttq[1] |= 0x80;
            LX2_DEBUG("Online Cryptogram Required\n");
        }
        // For a zero amount: if DF32 is exactly the single byte 01, the transaction goes online
        // and is barred only when TTQ byte 0 has 0x08. Any other DF32, or no DF32, bars it
        // outright.
        if ((pf & 0x40) && amountPresent && amount == 0) {
            Tag* option = find(cfg, tags::kDF32);
            if (option != nullptr && option->value == Bytes{0x01}) {
                LX2_DEBUG("Zero Check enabled for option %02X\n", 1);
                ind |= kZeroAmount;
                if (ttq[0] & 0x08) ind |= kNotAllowed;
                ttq[1] |= 0x80;
            } else {
                ind |= kZeroAmount | kNotAllowed;
                LX2_DEBUG("Application not Allowed-3\n");
            }
        }
        if (ind & kCvmLimitExceeded) ttq[1] |= 0x40;
    }
    // The 0xE0 mask on byte 1 keeps 0x80 and 0x40, so the bits set above survive it.
    clearReserved(ttq);
    return makeIndicators(ind, ttq);
}

// This path has no flag byte. DF8124 bars the application whenever it is present and the amount
// reaches it, and there are no status, zero-amount or CVM checks. With no TTQ, ttqCopy still gives
// four zero bytes, so bit 0x80 can be set anyway.
Tag* ProcessS::combination_preprocessing_cup(Tag* request, Tag* ttqArg, Tag* cfg) {
    std::uint8_t ind = 0;
    Bytes ttq = ttqCopy(ttqArg);
    Tag* amountTag = find(request, tags::k9F02);
    const std::uint64_t amount = number(amountTag);
    Tag* limit = find(cfg, tags::kDF8124);
    if (amountTag != nullptr && limit != nullptr && amount >= number(limit)) {
        ind |= kNotAllowed;
        LX2_DEBUG("Cup app is not allowed-1\n");
    } else {
        LX2_DEBUG("Cup app is allowed-2\n");
    }
    Tag* floor = find(cfg, tags::kDF8123);
    Tag* terminalFloor = find(cfg, tags::k9F1B);
    if (floor != nullptr) {
        if (amountTag != nullptr && amount > number(floor)) {
            ind |= kFloorLimitExceeded;
            LX2_DEBUG("Cup contactless floor limit exceeded\n");
        }
    } else if (amountTag != nullptr && terminalFloor != nullptr && amount > binary(terminalFloor)) {
        ind |= kFloorLimitExceeded;
        LX2_DEBUG("Cup floor limit exceeded\n");
    }
    // Floor limit exceeded means an online cryptogram is required, shown by 0x80 in TTQ byte 1.
    if (ind & kFloorLimitExceeded) ttq[1] |= 0x80;
    clearReserved(ttq);
    return makeIndicators(ind, ttq);
}

// The TTQ part of the result is always four zero bytes here.
Tag* ProcessS::combination_preprocessing_gmt(Tag* request, Tag* cfg) {
    std::uint8_t ind = 0;
    const Bytes zeros(4, 0x00);
    Tag* options = find(request, tags::kDF8110);
    Tag* otherType = find(request, tags::kDF810B);
    Tag* type = find(request, tags::k9C);
    LX2_DEBUG("R3.2\n");
    // When DF8110 byte 0 has 0x04 and the request's DF810B equals its 9C, the checks are skipped
    // and every indicator is clear.
    if ((byteAt(options, 0) & 0x04) && otherType != nullptr && type != nullptr && otherType->Equals(type)) {
        LX2_DEBUG("R3.2-1\n");
        return makeIndicators(0, zeros);
    }
    Tag* amountTag = find(request, tags::k9F02);
    const bool amountPresent = amountTag != nullptr;
    const std::uint64_t amount = number(amountTag);
    Tag* flags = find(cfg, tags::kDF8103);
    const std::uint8_t pf = byteAt(flags, 0);
    if (amountPresent && flags != nullptr && (pf & 0x80) && amount == 100 && statusCheckCurrency(request)) {
        ind |= kStatusCheck;
        LX2_DEBUG("R3.3-1\n");
    }
    // The zero-amount flag applies only to transaction type 0x00 or to a missing 9C, and on this
    // path it never bars the application.
    if ((pf & 0x40) && amountPresent && amount == 0 && (type == nullptr || byteAt(type, 0) == 0x00)) {
        ind |= kZeroAmount;
        LX2_DEBUG("R3.4-1\n");
    }
    Tag* limit = find(cfg, tags::kDF8124);
    if (limit != nullptr && amountPresent && flags != nullptr && (pf & 0x20) && amount >= number(limit)) {
        ind |= kNotAllowed;
        LX2_DEBUG("R3.5-1. app not allowed\n");
    }
    Tag* floor = find(cfg, tags::kDF8123);
    Tag* terminalFloor = find(cfg, tags::k9F1B);
    // Because this is else-if, a DF8123 that the amount does not exceed still suppresses the 9F1B
    // check.
    if (floor != nullptr && amountPresent && amount > number(floor)) {
        ind |= kFloorLimitExceeded;
        LX2_DEBUG("R3.6-1. cfl exceeded\n");
    } else if (nonEmpty(terminalFloor) && floor == nullptr && amountPresent && amount > binary(terminalFloor)) {
        ind |= kFloorLimitExceeded;
        LX2_DEBUG("R3.6-2. cfl exceeded\n");
    }
    Tag* cvm = find(cfg, tags::kDF8126);
    if (cvm != nullptr && amountPresent && flags != nullptr && amount >= number(cvm) && (pf & 0x08)) {
        ind |= kCvmLimitExceeded;
        LX2_DEBUG("R3.7-1. cvm limit exceeded\n");
    }
    LX2_DEBUG("R3.8\n");
    return makeIndicators(ind, zeros);
}

// Uses DF51 to DF54 of the configuration with strict > comparisons and no flag byte; the TTQ part
// is always zero.
Tag* ProcessS::combination_preprocessing_mir(Tag* request, Tag* cfg) {
    LX2_DEBUG("Combination preprocssing MIR\n");
    std::uint8_t ind = 0;
    Tag* amountTag = find(request, tags::k9F02);
    const bool amountPresent = amountTag != nullptr;
    const std::uint64_t amount = number(amountTag);
    Tag* df51 = find(cfg, tags::kDF51);
    Tag* df52 = find(cfg, tags::kDF52);
    Tag* df53 = find(cfg, tags::kDF53);
    Tag* df54 = find(cfg, tags::kDF54);
    // Barred only when the amount exceeds both DF53 and DF54. For example, with DF53 = 1000 and
    // DF54 = 5000, an amount of 3000 stays allowed.
    if (df53 != nullptr && df54 != nullptr && amountPresent && amount > number(df53) && amount > number(df54)) {
        ind |= kNotAllowed;
        LX2_DEBUG("App not allowed-2\n");
    }
    // Without a non-empty DF51 there is no floor check, and only DF52 is compared.
    if (!nonEmpty(df51)) {
        if (df52 != nullptr && amountPresent && amount > number(df52)) ind |= kCvmLimitExceeded;
    } else if (amountPresent) {
        if (amount > number(df51)) {
            ind |= kFloorLimitExceeded;
            LX2_DEBUG("Contactless Floor Limit exceeded\n");
        }
        if (df52 != nullptr && amount > number(df52)) {
            ind |= kCvmLimitExceeded;
            LX2_DEBUG("CVM Limit Exceeded\n");
        }
    }
    LX2_DEBUG("FLAGS = %02X\n", ind);
    return makeIndicators(ind, Bytes(4, 0x00));
}

// Returns 1 when any matching combination's indicators leave kNotAllowed clear. It also returns 1
// when a matching combination has kernel 3 with terminal category 1, or a kernel id other than 3,
// 7, 252 or 253; a missing 9F2A reads as 0 and lands there. A matching combination with a handled
// kernel id but no FF0C is skipped without changing the result.
int ProcessS::preprocessing(Tag* request, Tag* combinations) {
    int result = 0;
    if (combinations == nullptr) return 0;
    const std::uint8_t type = requestType(request);
    LX2_DEBUG("preprocessing ... d = %d\n", static_cast<int>(combinations->children.size()));
    for (auto& kv : combinations->children) {
        Tag* comb = kv.second;
        // Only FF0F children whose 9C first byte equals the request's transaction type are
        // processed.
        if (comb == nullptr || kv.first != tags::kFF0F || !typeMatches(comb, type)) continue;
        const std::uint8_t kid = byteAt(find(comb, tags::k9F2A), 0);
        LX2_DEBUG("kid = %02X\n", kid);
        Tag* cfg = find(comb, tags::kFF0C);
        Tag* indicators = nullptr;
        switch (kid) {
        case 252:
            if (cfg == nullptr) break;
            LX2_DEBUG("GEMALTO KERNEL PREPROCESSING cf = %d\n", 1);
            indicators = combination_preprocessing_gmt(request, cfg);
            break;
        case 253:
            if (cfg == nullptr) break;
            LX2_DEBUG("MIR KERNEL PREPROCESSING cf = %d\n", 1);
            indicators = combination_preprocessing_mir(request, cfg);
            break;
        case 7:
            if (cfg == nullptr) break;
            LX2_DEBUG("CUP KERNEL PREPROCESSING cf = %d\n", 1);
            // The TTQ passed is the configuration's 9F66, which may be null.
            indicators = combination_preprocessing_cup(request, cfg->Find(tags::k9F66), cfg);
            break;
        case 3: {
            if (cfg == nullptr) break;
            const int category = Tag::getTerminalCategory(cfg->Find(tags::k8B));
            LX2_DEBUG("Terminal category (ep2) %02X\n", category);
            // Category 1 counts as allowed with no indicators stored and no DRL processing.
            if (category == 1) {
                result = 1;
                break;
            }
            Tag* ttq = cfg->Find(tags::k9F66);
            indicators = combination_preprocessing(request, ttq, cfg);
            // DRL is enabled by bit 0x80 of DF811B byte 1. Each FF37 child gets indicators from
            // its own limits but uses the combination's TTQ, and these results never change the
            // return value.
            const bool drlEnabled = (byteAt(cfg->Find(tags::kDF811B), 1) & 0x80) != 0;
            LX2_DEBUG("ENABLE DRL = %d\n", drlEnabled ? 1 : 0);
            Tag* drls = comb->Find(tags::kFF37);
            if (drlEnabled && drls != nullptr) {
                LX2_DEBUG("DRL EXISTS\n");
                for (auto& d : drls->children) {
                    if (d.second != nullptr) d.second->setEppi(combination_preprocessing(request, ttq, d.second));
                }
            }
            break;
        }
        default:
            result = 1;
            break;
        }
        if (indicators != nullptr) {
            // value[0] always exists, because makeIndicators writes the indicator byte first.
            const bool allowed = (indicators->value[0] & kNotAllowed) == 0;
            comb->setEppi(indicators);
            if (allowed) result = 1;
        }
    }
    return result;
}
