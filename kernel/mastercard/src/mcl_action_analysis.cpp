// Terminal action analysis and the one-way functions of integrated data
// storage. Key material never goes to the debug output.
#include "kernel_common/action_analysis.h"
#include "kernel_core/crypto.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// Reads b as two BCD digits and doubles the number: 0x12 gives 12 * 2 = 24 = 0x18, and 0x99 gives
// 198, the largest product of valid digits. A nibble above 9 is still weighted by ten, and the
// product is cut to eight bits.
std::uint8_t doubledBcd(std::uint8_t b) { return std::uint8_t((((b >> 4) * 10) + (b & 0x0F)) * 2); }

// Exactly 8 bytes: missing bytes count as 00, so no value's length can make
// the functions read past it.
Bytes eight(const Bytes& v) {
    Bytes out(v.begin(), v.begin() + std::ptrdiff_t(std::min<std::size_t>(v.size(), 8)));
    out.resize(8, 0x00);
    return out;
}

}  // namespace

void Mcl::terminalActionAnalysis() {
    const Bytes tvr = valueOf(database, 0x95);
    enum { AAC = 0x00, TC = 0x40, ARQC = 0x80 } type = TC;
    LX2_DEBUG("TAA.1\n");
    const Bytes iacDenial = valueOf(database, 0x9F0E);
    LX2_DEBUG(iacDenial.empty() ? "TAA.2\n" : "TAA.4\n");
    const std::uint8_t terminal = byteAt(database, 0x9F35, 0);
    // A hit here ends the analysis with acType's top two bits cleared, which is the AAC value
    // 0x00, while its low six bits are kept. Whether iacDenial is empty only picks the debug
    // label; tvrHits receives it either way.
    if (kernel_common::tvrHits(tvr, valueOf(database, 0xDF8121), iacDenial)) {
        LX2_DEBUG(iacDenial.empty() ? "TAA.3\n" : "TAA.5\n");
        acType = std::uint8_t(acType & 0x3F);
        return;
    }
    LX2_DEBUG("TAA.4.1\n");
    const bool onlineOnly =
        terminal == 0x11 || terminal == 0x21 || terminal == 0x14 || terminal == 0x24 || terminal == 0x34;
    const bool offlineOnly =
        terminal == 0x13 || terminal == 0x23 || terminal == 0x26 || terminal == 0x16 || terminal == 0x36;
    // For the five onlineOnly terminal values the type is ARQC with no further TVR check, so
    // DF8122 and the online IAC are never read for them.
    if (onlineOnly) {
        LX2_DEBUG("TAA.4.2\n");
        type = ARQC;
    } else if (offlineOnly) {
        LX2_DEBUG("TAA.6\n");
        LX2_DEBUG("TAA.13\n");
        const Bytes iacDefault = valueOf(database, 0x9F0D);
        LX2_DEBUG(iacDefault.empty() ? "TAA.14\n" : "TAA.16\n");
        // Offline-only terminals turn a hit against DF8120 or the default IAC into AAC; without a
        // hit the type stays TC.
        type = kernel_common::tvrHitsOrAnySet(tvr, valueOf(database, 0xDF8120), iacDefault) ? AAC : TC;
        if (type == AAC) {
            LX2_DEBUG("TAA.17\n");
        } else {
            LX2_DEBUG(iacDefault.empty() ? "TAA.15\n" : "TAA.18\n");
        }
    } else {
        LX2_DEBUG("TAA.6\n");
        LX2_DEBUG("TAA.7\n");
        const Bytes iacOnline = valueOf(database, 0x9F0F);
        LX2_DEBUG(iacOnline.empty() ? "TAA.8\n" : "TAA.10\n");
        // Every terminal value outside both lists takes this branch: a hit against DF8122 or the
        // online IAC gives ARQC, else TC.
        type = kernel_common::tvrHitsOrAnySet(tvr, valueOf(database, 0xDF8122), iacOnline) ? ARQC : TC;
        if (type == ARQC) {
            LX2_DEBUG("TAA.11\n");
        } else {
            LX2_DEBUG(iacOnline.empty() ? "TAA.9\n" : "TAA.12\n");
        }
    }
    // Keeps the low six bits and puts the type into the top two: acType 0x15 with ARQC becomes
    // 0x15 | 0x80 = 0x95.
    acType = std::uint8_t((acType & 0x3F) | type);
}

Bytes Mcl::OWHF2(const Bytes& pdIn) {
    const Bytes pd = eight(pdIn);
    // With 9F6F present and both bits set, the OID is taken as eight zero bytes instead of the
    // value under 9F5C.
    const bool zeroOid = notEmpty(database, 0x9F6F) && bitSet(database, 0x9F6F, 0, 0x80) &&
                         bitSet(database, 0xDF62, 0, 0x40);
    const Bytes oid = zeroOid ? Bytes(8, 0x00) : eight(valueOf(database, 0x9F5C));
    const Bytes dsId = valueOf(database, 0x9F5E);
    const std::size_t n = dsId.size();
    // Indices outside the DS ID read as 0, so a DS ID shorter than six bytes, or an empty one,
    // still fills both key halves.
    auto at = [&dsId](long i) { return (i >= 0 && std::size_t(i) < dsId.size()) ? dsId[std::size_t(i)] : 0; };
    Bytes kl(8), kr(8);
    // kl takes the first six DS ID bytes and kr the last six, each through doubledBcd. With n = 4,
    // kr reads indices -2 to 3 and gets 00 00 followed by the four bytes.
    for (int i = 0; i < 6; ++i) {
        kl[std::size_t(i)] = doubledBcd(at(i));
        kr[std::size_t(i)] = doubledBcd(at(long(n) - 6 + i));
    }
    // The last two bytes of each key half come from OID bytes 4 to 7, so a zeroed OID leaves them
    // 00.
    kl[6] = oid[4];
    kl[7] = oid[5];
    kr[6] = oid[6];
    kr[7] = oid[7];
    // The steps show their lengths only: every value is key material or
    // made from it.
    LX2_DEBUG("key %d\n", int(kl.size() + kr.size()));
    LX2_DEBUG("oid %d\n", int(oid.size()));
    Bytes block(8);
    // The result is PD xor the DES2 encryption under kl and kr of (OID xor PD); the code reads
    // block back as the cipher output.
    for (int i = 0; i < 8; ++i) block[std::size_t(i)] = oid[std::size_t(i)] ^ pd[std::size_t(i)];
    LX2_DEBUG("plain %d\n", int(block.size()));
    Crypto::DES2(kl.data(), kr.data(), block.data());
    LX2_DEBUG("ecr %d\n", int(block.size()));
    for (int i = 0; i < 8; ++i) block[std::size_t(i)] ^= pd[std::size_t(i)];
    LX2_DEBUG("final %d\n", int(block.size()));
    return block;
}

Bytes Mcl::OWHF2AES(const Bytes& cIn) {
    const Bytes c = eight(cIn);
    const bool zeroOid = notEmpty(database, 0x9F6F) && bitSet(database, 0x9F6F, 0, 0x80) &&
                         bitSet(database, 0xDF62, 0, 0x40);
    const Bytes oid = zeroOid ? Bytes(8, 0x00) : eight(valueOf(database, 0x9F5C));
    Bytes dsId = valueOf(database, 0x9F5E);
    // Only the last 11 DS ID bytes are kept, and a shorter ID is left-padded with zeros, so the
    // key is 11 + 4 + 1 = 16 bytes: the DS ID, OID bytes 4 to 7, then 0x3F.
    if (dsId.size() > 11) dsId.erase(dsId.begin(), dsId.end() - 11);
    Bytes key(11 - dsId.size(), 0x00);
    key.insert(key.end(), dsId.begin(), dsId.end());
    key.insert(key.end(), oid.begin() + 4, oid.end());
    key.push_back(0x3F);
    // Lengths only, as in OWHF2.
    LX2_DEBUG("oid %d\n", int(oid.size()));
    LX2_DEBUG("c %d\n", int(c.size()));
    LX2_DEBUG("key %d\n", int(key.size()));
    // The AES input is C followed by the whole 8-byte OID, 16 bytes in all.
    Bytes m = c;
    LX2_DEBUG("m-0 %d\n", int(m.size()));
    m.insert(m.end(), oid.begin(), oid.end());
    LX2_DEBUG("m-1 %d\n", int(m.size()));
    Crypto::AES(key.data(), m.data());
    LX2_DEBUG("m-2 %d\n", int(m.size()));
    Bytes out(8);
    // Only the first 8 bytes of the AES result are used, each xored with the matching byte of C.
    for (int i = 0; i < 8; ++i) out[std::size_t(i)] = m[std::size_t(i)] ^ c[std::size_t(i)];
    return out;
}
