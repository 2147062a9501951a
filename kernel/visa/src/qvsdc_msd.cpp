// The mag-stripe data path: the card's data checked, Track 1 and Track 2
// images in ASCII built from the Track 2 Equivalent Data when the terminal
// asks for them, one of two data records, and an online request.
#include "kernel_visa/qvsdc.h"
#include "kernel_common/track2.h"
#include "qvsdc_internal.h"

using namespace visa_detail;

namespace {

// Longest PAN a track carries.
constexpr std::size_t kMaxPanDigits = 19;
// Room for the name and the discretionary data in Track 1.
constexpr long kTrack1Room = 46;

// Holds the digits of a 57 value. `separator` is the index of its first 0x0D digit and is
// meaningful only when `hasSeparator` is set. `end` drops one trailing 0x0F pad, so loops bounded
// by it never read the pad as data.
struct Track2Digits {
    std::vector<int> digits;  // every digit of 57, pad included
    std::size_t separator = 0;
    std::size_t end = 0;      // digits after the trailing F pad are not digits
    bool hasSeparator = false;
};

// Reads two digits per byte of 57 through GetNb and records the first 0x0D. At most one trailing
// 0x0F is removed from `end`. For example, 57 = 41 11 D2 5F gives the digits 4,1,1,1,D,2,5,F, with
// separator 4 and end 7.
Track2Digits digitsOf(const Bytes& track2) {
    Track2Digits t;
    for (std::size_t i = 0; i < track2.size() * 2; ++i) t.digits.push_back(Qvsdc::GetNb(track2, int(i)));
    for (std::size_t i = 0; i < t.digits.size(); ++i) {
        if (t.digits[i] == 0x0D) {
            t.separator = i;
            t.hasSeparator = true;
            break;
        }
    }
    t.end = t.digits.size();
    if (t.end > 0 && t.digits[t.end - 1] == 0x0F) --t.end;
    return t;
}

// Any value outside 0..9, such as a second separator or a pad inside a digit run, returns false.
// Both track builders then abandon the whole track rather than emit a non-decimal character.
bool appendDecimal(Bytes& out, int digit) {
    if (digit < 0 || digit > 9) return false;
    out.push_back(std::uint8_t('0' + digit));
    return true;
}

}  // namespace

int Qvsdc::GetNb(const Bytes& bytes, int n) { return kernel_common::digitAt(bytes, n); }

// Returns the two's complement of the byte sum modulo 256, so the characters plus the LRC add to
// zero modulo 256. For example, a sum of 0x3B gives 0xC5, and a sum of 0 gives 0.
std::uint8_t Qvsdc::LRC(const Bytes& characters) {
    std::uint8_t sum = 0;
    for (std::uint8_t c : characters) sum = std::uint8_t(sum + c);
    return std::uint8_t(0x100 - sum);
}

// Builds ';', the PAN digits, '=', the digits after the separator up to the first 0x0F or the
// value's end, then '?' and the LRC, and writes the result to 9F6B. For example, digits
// 4,1,1,1,D,2,5,F give ";4111=25?" plus the LRC. It returns 0 with no 57, no separator, or any
// non-decimal digit.
int Qvsdc::AssembleTrack2Visa() {
    LX2_DEBUG("Track 22\n");
    Tag* track2 = find(database, 0x57);
    if (track2 == nullptr) return 0;
    debugMasked("TED", 0x57, track2->value);
    const Track2Digits t = digitsOf(track2->value);
    if (!t.hasSeparator) return 0;
    Bytes out{';'};
    for (std::size_t i = 0; i < t.separator; ++i)
        if (!appendDecimal(out, t.digits[i])) return 0;
    out.push_back('=');
    for (std::size_t i = t.separator + 1; i < t.digits.size() && t.digits[i] != 0x0F; ++i)
        if (!appendDecimal(out, t.digits[i])) return 0;
    out.push_back('?');
    // The LRC is computed over everything already in `out`, including the ';' and the '?'.
    out.push_back(LRC(out));
    put(database, 0x9F6B, out);
    return 1;
}

int Qvsdc::AssembleTrack1Visa() {
    Tag* track2 = find(database, 0x57);
    if (track2 == nullptr) return 0;
    debugMasked("TED", 0x57, track2->value);
    const Track2Digits t = digitsOf(track2->value);
    // A PAN of more than 19 digits is refused, like a 57 that has no separator.
    if (!t.hasSeparator || t.separator > kMaxPanDigits) {
        LX2_DEBUG("TRACK1-1\n");
        return 0;
    }
    Bytes out{'%', 'B'};
    for (std::size_t i = 0; i < t.separator; ++i)
        if (!appendDecimal(out, t.digits[i])) return 0;
    out.push_back('^');
    const Bytes name = valueOf(database, 0x5F20);
    if (present(database, 0x5F20)) out.insert(out.end(), name.begin(), name.end());
    else out.insert(out.end(), {' ', '/'});
    // `used` counts '%B', the PAN, '^' and the name, but not the second '^'. For example, a
    // 16-digit PAN with a 10-character name gives 29, which leaves 17 bytes of room for 9F1F.
    const long used = long(out.size());
    out.push_back('^');

    const std::size_t s = t.separator + 1;
    const std::size_t n = t.end > s ? t.end - s : 0;
    LX2_DEBUG("tcnt = %d\n", int(n));
    // `n` counts the digits between the separator and the trimmed pad. Exactly 20 of them copy 12
    // digits, any other count copies 7, and a count below the number to copy fails Track 1.
    const std::size_t d = n == 20 ? 12 : 7;
    if (n < d) {
        LX2_DEBUG("TRACK1-2\n");
        return 0;
    }
    for (std::size_t i = s; i < s + d; ++i)
        if (!appendDecimal(out, t.digits[i])) return 0;
    // `q` is the index in the digits of 57 of the last digit copied.
    const long q = long(s + d - 1);

    // `b` stays at the copied digit count unless 9F1F exists, in which case it becomes the number
    // of 9F1F bytes copied, which may be 0.
    long b = long(d);
    if (Tag* discretionary = find(database, 0x9F1F)) {
        // A long name leaves no room: never a negative count.
        const long m = std::max(0L, std::min(long(discretionary->value.size()), kTrack1Room - used));
        LX2_DEBUG("tsz = %d, tcnt = %d\n", int(discretionary->value.size()), int(m));
        out.insert(out.end(), discretionary->value.begin(), discretionary->value.begin() + m);
        b = m;
    }
    // Digits of 57 after the copied ones, each group only when the test
    // holds and the digit exists; otherwise its default.
    auto group = [&](std::initializer_list<long> positions, bool test, const char* fallback) {
        std::size_t k = 0;
        for (long pos : positions) {
            const bool have = test && pos < long(t.end) && t.digits[std::size_t(pos)] <= 9;
            out.push_back(have ? std::uint8_t('0' + t.digits[std::size_t(pos)]) : std::uint8_t(fallback[k]));
            ++k;
        }
    };
    // The groups are emitted in this order. For example, with a 16-digit PAN (s = 17, q = 23) and
    // no 9F1F, b is 7, every test is false, and the output is "1", "00", "000", "00", followed by
    // the fixed "0000".
    group({q + 8}, q + 8 < b, "1");
    group({q + 4, q + 5}, q + 7 < b, "00");
    group({q + 1, q + 2, q + 3}, q + 3 < b, "000");
    group({q + 6, q + 7}, q + 7 < b, "00");
    out.insert(out.end(), {'0', '0', '0', '0'});
    out.push_back('?');
    out.push_back(LRC(out));
    put(database, 0x56, out);
    return 1;
}

// Installs a new FF8105 in its database slot and then adds each listed tag found in the database,
// in list order. Absent tags are skipped without error.
Tag* Qvsdc::CreateMSDataRecordK3() {
    Tag* record = Tag::Create(tn(0xFF8105), true);
    (*database)[kSlotFF8105] = record;
    for (std::uint32_t name : {0x9F39u, 0xDF17u, 0x56u, 0x9F6Bu, 0x57u, 0x9F1Cu, 0x9F16u}) {
        if (Tag* t = find(database, name)) record->Add(t);
    }
    return record;
}

// Builds the longer FF8105 record. Here 9F6E is always present: it is created as four zero bytes
// when the database lacks it. A found 9F6E is the database's own tag, so clearing the low nibble
// of its fourth byte changes it for every later reader.
Tag* Qvsdc::CreateMSCVN17DataRecordK3() {
    Tag* record = Tag::Create(tn(0xFF8105), true);
    (*database)[kSlotFF8105] = record;
    for (std::uint32_t name : {0x9F02u, 0x9F26u, 0x5F34u, 0x9F36u, 0x9F7Cu, 0x9F6Eu, 0x9F10u, 0x9F39u, 0x9F1Au,
                               0xDF17u, 0x9F66u, 0x95u, 0x56u, 0x9F6Bu, 0x57u, 0x9F37u, 0x9F1Cu, 0x9F16u}) {
        Tag* t = find(database, name);
        if (name == 0x9F6E) {
            if (t == nullptr) t = Tag::Create(tn(0x9F6E), Bytes(4, 0x00), true);
            if (t->value.size() >= 4) t->value[3] &= 0xF0;
        }
        if (t != nullptr) record->Add(t);
    }
    return record;
}

// Requires 4F, 82 and 57, plus 9F36 and 9F10 whenever 9F26 is present. It ends with error 0x01
// otherwise. It returns 0 on every path, including after the outcome is sent, so k3read_complete2
// also returns 0 for a completed MSD transaction.
int Qvsdc::k3msd_path() {
    LX2_DEBUG("S3.MAG STRIPE PATH\n");
    m_path = kPathMsd;
    put(database, 0x9F39, {0x91});
    put(database, 0xDF17, {0x08});
    const bool adf = notEmpty(database, 0x4F), aip = notEmpty(database, 0x82), ted = notEmpty(database, 0x57);
    const bool cryptogram = !notEmpty(database, 0x9F26) || (notEmpty(database, 0x9F36) && notEmpty(database, 0x9F10));
    if (!adf || !aip || !ted || !cryptogram) {
        LX2_DEBUG("Required tags not found ADF = %d, TED = %d\n", int(adf), int(ted));
        k3end_with_error(0x01);
        return 0;
    }
    // A refund (9C = 20) skips the 9F10 check. For any other transaction, a present 9F10 whose
    // fifth byte has both top bits clear declines the application.
    if (valueOf(database, 0x9C) != Bytes{0x20}) {
        if (Tag* iad = find(database, 0x9F10)) {
            // Byte 5 carries the cryptogram type; a shorter value is bad card data.
            if (iad->value.size() < 5) {
                k3end_with_error(0x06);
                return 0;
            }
            if ((iad->value[4] & 0xC0) == 0) {
                k3decline_application();
                return 0;
            }
        }
    }
    // In DF811B byte 1, bit 0x10 asks for Track 1, 0x20 for Track 2 and 0x40 for the longer data
    // record. A requested track that cannot be built ends with error 0x06.
    const std::uint8_t options = byteAt(database, 0xDF811B, 0);
    if (options & 0x10) {
        LX2_DEBUG("A-1\n");
        if (!AssembleTrack1Visa()) {
            LX2_DEBUG("Failed to assemble track 1\n");
            k3end_with_error(0x06);
            return 0;
        }
    }
    if (options & 0x20) {
        LX2_DEBUG("A-2\n");
        if (!AssembleTrack2Visa()) {
            LX2_DEBUG("Failed to assemble track 2\n");
            k3end_with_error(0x06);
            return 0;
        }
    }
    LX2_DEBUG("MS-1\n");
    Tag* record = nullptr;
    if (options & 0x40) {
        LX2_DEBUG("MS-1-1\n");
        record = CreateMSCVN17DataRecordK3();
    } else {
        LX2_DEBUG("MS-1-2\n");
        record = CreateMSDataRecordK3();
    }
    LX2_DEBUG("MS-2\n");
    slotBits(database, kSlotDF8129, ops::FLAGS, ops::FLAG_DATA_RECORD);
    // Writes 0x30 under mask 0xF0, so only the high nibble of the status byte changes.
    slotNibble(database, kSlotDF8129, ops::STATUS, 0x3);
    LX2_DEBUG("MS-3\n");
    Tag* dd = discretionaryWithFlag();
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(database->Get(kSlotDF8129));
    out->Add(record);
    if (Tag* ctq = find(database, 0x9F6C)) out->Add(ctq);
    if (Tag* options = find(database, 0xDF811B)) out->Add(options);
    // Both the pointer and the combination it points to are checked before the AID is looked up.
    if (selectedCombination != nullptr && *selectedCombination != nullptr) {
        if (Tag* aid = (*selectedCombination)->Find(tn(0x4F))) out->Add(aid);
    }
    out->Add(dd);
    sendOutcome(out);
    return 0;
}
