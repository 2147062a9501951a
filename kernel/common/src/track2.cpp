/*
 * Takes the PAN from Track 2 data packed as BCD nibbles with D as separator, and reads single
 * packed digits.
 */
#include "kernel_common/track2.h"

namespace kernel_common {

Bytes panPartOfTrack2(const Bytes& track2) {
    Bytes out;
    for (std::uint8_t b : track2) {
        // A separator in the low nibble keeps the high digit and pads it with F, so 0x5D becomes
        // 0x5F.
        if ((b >> 4) == 0x0D) break;
        if ((b & 0x0F) == 0x0D) {
            out.push_back(std::uint8_t(b | 0x0F));
            break;
        }
        out.push_back(b);
    }
    return out;
}

bool panFromTrack2(const Bytes& track2, Bytes& pan) {
    Bytes out = panPartOfTrack2(track2);
    // More than 10 bytes, or 20 digits, is refused.
    if (out.empty() || out.size() > 10) return false;
    pan = std::move(out);
    return true;
}

int digitAt(const Bytes& bytes, int n) {
    if (n < 0 || std::size_t(n / 2) >= bytes.size()) return 0;
    const std::uint8_t b = bytes[std::size_t(n / 2)];
    return (n % 2 == 0) ? (b >> 4) : (b & 0x0F);
}

}  // namespace kernel_common
