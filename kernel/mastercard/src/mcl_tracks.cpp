// Track data: the dynamic values of a mag-stripe transaction placed in the
// discretionary data of the card's tracks at the digit positions its bit maps
// name, and the relay-resistance values placed in Track 2 Equivalent Data.
// Every position is checked against the track, whatever the card sent.
#include <algorithm>

#include "kernel_mastercard/mcl.h"
#include "kernel_common/track2.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// Position of the first separator nibble D, or -1.
int separatorNibble(const Bytes& track) {
    for (int n = 0; n < int(track.size()) * 2; ++n) {
        if (Mcl::GetNb(track, n) == 0x0D) return n;
    }
    return -1;
}

// Last digit position of a BCD track: before a trailing F nibble.
int lastDigit(const Bytes& track) {
    int last = int(track.size()) * 2 - 1;
    if (last >= 0 && Mcl::GetNb(track, last) == 0x0F) --last;
    return last;
}

bool bitOf(const Bytes& map, int i) {
    const int byte = int(map.size()) - 1 - i / 8;
    return byte >= 0 && (map[std::size_t(byte)] & (1 << (i % 8))) != 0;
}

// A 2-byte number as 6 decimal digits: 0 then its 5 digits.
std::vector<int> sixDigits(const Bytes& v) {
    const unsigned n = v.size() >= 2 ? (unsigned(v[0]) << 8) | v[1] : 0;
    std::vector<int> out(6, 0);
    unsigned x = n;
    for (int i = 5; i >= 1; --i) {
        out[std::size_t(i)] = int(x % 10);
        x /= 10;
    }
    return out;
}

std::vector<int> digitsOf(unsigned value, int count) {
    std::vector<int> out(std::size_t(count), 0);
    for (int i = count - 1; i >= 0; --i) {
        out[std::size_t(i)] = int(value % 10);
        value /= 10;
    }
    return out;
}

// Writes the dynamic digits at the positions the bit maps name, counted back
// from `last`; `put` writes one digit at one position and ignores positions
// outside [first, last].
template <typename Put>
void placeDynamicDigits(TagBase* db, int first, int last, std::uint32_t cvc3Map, std::uint32_t cvc3,
                        std::uint32_t unMap, std::uint32_t natcTag, std::uint8_t nUN, std::uint8_t d, Put put) {
    auto at = [&](int bit, int digit) {
        const int pos = last - bit;
        if (pos >= first && pos <= last) put(pos, digit);
    };
    const Bytes pcvc3 = valueOf(db, cvc3Map);
    const Bytes punatc = valueOf(db, unMap);

    if (notEmpty(db, cvc3)) {
        const std::vector<int> c = sixDigits(valueOf(db, cvc3));
        int written = 0;
        for (int i = 0; i < int(pcvc3.size()) * 8 && written < 6; ++i) {
            if (bitOf(pcvc3, i)) at(i, c[std::size_t(5 - written++)]);
        }
    }
    const Bytes un = valueOf(db, 0x9F6A);
    if (un.size() == 4) {
        int written = 0;
        for (int i = 0; i < int(punatc.size()) * 8 && written < nUN && written < 8; ++i) {
            if (bitOf(punatc, i)) at(i, Mcl::GetNb(un, 7 - written++));
        }
    }
    // At most the 6 digits of the counter, whatever NATC says.
    const int natc = std::min<int>(byteAt(db, natcTag, 0), 6);
    if (natc > 0 && notEmpty(db, 0x9F36)) {
        const std::vector<int> atc = sixDigits(valueOf(db, 0x9F36));
        int written = 0;
        for (int i = int(punatc.size()) * 8 - 1; i >= 0 && written < natc; --i) {
            if (bitOf(punatc, i)) at(i, atc[std::size_t(6 - natc + written++)]);
        }
    }
    if (last >= first) put(last, d % 10);
}

}  // namespace

int Mcl::GetNb(const Bytes& bytes, int n) { return kernel_common::digitAt(bytes, n); }

void Mcl::PutNb(Bytes& bytes, int n, int digit) {
    if (n < 0 || std::size_t(n / 2) >= bytes.size()) return;
    std::uint8_t& b = bytes[std::size_t(n / 2)];
    b = (n % 2 == 0) ? std::uint8_t((b & 0x0F) | ((digit & 0x0F) << 4)) : std::uint8_t((b & 0xF0) | (digit & 0x0F));
}

Bytes Mcl::getDiscretionaryDataFromTrack2(const Bytes& track2, bool& ok) {
    ok = false;
    const int sep = separatorNibble(track2);
    if (sep < 0) return {};
    const int first = sep + 8;
    if (sep % 2 == 0) {
        const std::size_t k = std::size_t(sep / 2);
        if (k + 4 > track2.size()) return {};
        ok = true;
        return Bytes(track2.begin() + std::ptrdiff_t(k + 4), track2.end());
    }
    // Separator in a low nibble: the digits are packed again from the first
    // discretionary digit, with F after an odd count.
    const int last = lastDigit(track2);
    if (first > int(track2.size()) * 2) return {};
    ok = true;
    Bytes out;
    for (int n = first; n <= last; ++n) {
        if ((n - first) % 2 == 0) out.push_back(0xFF);
        PutNb(out, n - first, GetNb(track2, n));
    }
    return out;
}

Bytes Mcl::getDiscretionaryDataFromTrack1(const Bytes& track1, bool& ok) {
    ok = false;
    const std::size_t len = track1.size();
    std::size_t p1 = 0;
    while (p1 < len && track1[p1] != '^') ++p1;
    if (p1 >= len) return {};
    std::size_t p2 = p1 + 1;
    while (p2 < len && track1[p2] != '^') ++p2;
    if (p2 >= len) return {};
    std::size_t start = 0;
    if (p2 + 1 < len && track1[p2 + 1] == '^') {
        // Expiry date replaced by a separator.
        const std::size_t p3 = p2 + 1;
        start = (p3 + 1 < len && track1[p3 + 1] == '^') ? p3 + 2 : p3 + 4;
    } else if (p2 + 5 < len && track1[p2 + 5] == '^') {
        start = p2 + 6;  // service code replaced by a separator
    } else {
        start = p2 + 8;
    }
    if (start > len) return {};
    ok = true;
    return Bytes(track1.begin() + std::ptrdiff_t(start), track1.end());
}

void Mcl::assembleTrack2Data(std::uint8_t d) {
    Tag* t = find(database, 0x9F6B);
    if (t == nullptr || t->value.empty()) return;
    Bytes track = t->value;
    const int sep = separatorNibble(track);
    if (sep < 0) return;
    const int first = sep + 8;
    const int last = lastDigit(track);
    LX2_DEBUG("dstart = %d, dsz = %d\n", first, last - first + 1);
    if (last < first) return;
    placeDynamicDigits(database, first, last, 0x9F65, 0x9F61, 0x9F66, 0x9F67, nUN, d,
                       [&track](int pos, int digit) { PutNb(track, pos, digit); });
    t->value = track;
}

void Mcl::AssembleTrack1Data(std::uint8_t d) {
    Tag* t = find(database, 0x56);
    if (t == nullptr || t->value.empty()) return;
    bool ok = false;
    const Bytes dd = getDiscretionaryDataFromTrack1(t->value, ok);
    if (!ok) return;
    Bytes track = t->value;
    const int last = int(track.size()) - 1;
    const int first = last - int(dd.size()) + 1;
    LX2_DEBUG("dstart = %d, dsz = %d\n", first, int(dd.size()));
    if (dd.empty()) return;
    placeDynamicDigits(database, first, last, 0x9F62, 0x9F60, 0x9F63, 0x9F64, nUN, d,
                       [&track](int pos, int digit) { track[std::size_t(pos)] = std::uint8_t('0' + digit); });
    t->value = track;
}

void Mcl::AssembleTrack2EquivalentData(bool fromSecondGenerateAc) {
    Tag* t = find(database, 0x57);
    if (t == nullptr || t->value.empty()) return;
    const Bytes& old = t->value;
    const int sep = separatorNibble(old);
    // Without a separator and the 7 digits after it there is nothing to keep.
    if (sep < 0 || sep + 7 > lastDigit(old)) return;
    const int keep = sep + 8;  // nibbles kept: PAN, D, YYMM, service code
    LX2_DEBUG("pszn = %d\n", sep);
    const bool longPan = fromSecondGenerateAc ? valueOf(database, 0x5A).size() > 8 : sep > 16;
    std::vector<int> dd(longPan ? 10 : 13, 0);
    const Bytes ca = valueOf(database, 0x8F);
    if (!ca.empty() && ca[0] <= 9) dd[0] = ca[0];
    dd[1] = byteAt(database, 0xDF8307, 0) & 0x0F;
    const Bytes entropy = valueOf(database, 0xDF8302);
    if (entropy.size() == 4) {
        const std::vector<int> e = digitsOf((unsigned(entropy[2]) << 8) | entropy[3], 5);
        std::copy(e.begin(), e.end(), dd.begin() + 2);
        if (sep <= 16) {
            const std::vector<int> b = digitsOf(entropy[1], 3);
            std::copy(b.begin(), b.end(), dd.begin() + 7);
        }
    }
    const std::uint32_t measured = u16(database, 0xDF8306, 0) / 10;
    const std::vector<int> m = digitsOf(std::min<std::uint32_t>(measured, 999), 3);
    std::copy(m.begin(), m.end(), dd.end() - 3);

    const int total = keep + int(dd.size());
    Bytes out(std::size_t((total + 1) / 2), 0xFF);
    for (int n = 0; n < keep; ++n) PutNb(out, n, GetNb(old, n));
    // The steps show the new track masked, as every dump shows card data.
    for (std::size_t i = 0; i < 2; ++i) PutNb(out, keep + int(i), dd[i]);
    LX2_DEBUG("nted 0-1: %s\n", lx2_mask_value(tn(0x57), out));
    for (std::size_t i = 2; i < dd.size(); ++i) PutNb(out, keep + int(i), dd[i]);
    LX2_DEBUG("nted 2: %s\n", lx2_mask_value(tn(0x57), out));
    LX2_DEBUG("pos = %d\n", total);
    t->value = out;
}
