/*
 * Recovers and checks RSA-signed card data: static application data against the issuer key, and
 * dynamic data against the ICC key. Each check opens the block with publicOperation and checks its
 * 6A…BC frame. It then compares a SHA-1 over the block's inner bytes plus caller-supplied data
 * with the 20-byte hash the block carries. recoverSignedDynamicData is openSignedDynamicData
 * followed by checkSignedDynamicData, and the two can also run apart. Combined dynamic data is
 * split by parseCombinedDynamicData, then checked and stored by checkCombinedDynamicData.
 */
#include "kernel_common/signed_data.h"

#include <algorithm>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "step_lines.h"

namespace kernel_common {

namespace {

// The SHA-1 digest length; in an n-byte block the hash sits at bytes n-21 to n-2, just before the
// trailer.
constexpr std::size_t kHashLength = 20;
// Header (4 bytes: 6A, format, hash algorithm, length), hash and trailer.
constexpr std::size_t kFrame = 4 + kHashLength + 1;

// Copies bytes [from, to) of b; callers keep from <= to <= b.size(), as nothing is checked here.
Bytes range(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
}

// The dynamic-data steps report their failures at the ICC-certificate stage.
KeyResult fail(KeyFailure f) { return KeyResult{f, KeyStage::IccCertificate}; }

using step_lines::dump;
using step_lines::line;

}  // namespace

// The SSAD must be exactly as long as the issuer modulus, and the tag list may name only the AIP.
// On success the two bytes at offsets 3 and 4 become dataAuthenticationCode; on any failure it
// keeps its old value. Every result carries the issuer-certificate stage.
KeyResult verifySignedStaticData(const PublicKey& issuer, const Bytes& ssad, const Bytes& staticData,
                                 const Bytes& sdaTagList, Bytes& dataAuthenticationCode,
                                 const SignedDataLabels& labels) {
    const KeyStage stage = KeyStage::IssuerCertificate;
    if (issuer.empty()) return KeyResult{KeyFailure::DataMissing, stage};
    if (ssad.size() != issuer.modulus.size()) {
        line(labels.ssadLength, int(issuer.modulus.size()), int(ssad.size()));
        return KeyResult{KeyFailure::CertificateLength, stage};
    }
    Bytes x;
    if (!publicOperation(issuer, ssad, x)) return KeyResult{KeyFailure::RsaFailed, stage};
    line(labels.ssadDecrypted);
    const std::size_t n = x.size();
    // At least 26 bytes, so every offset used below stays inside the block.
    if (n < kFrame + 1 || x[0] != 0x6A || x[n - 1] != 0xBC || x[1] != 0x03 || x[2] != 0x01) {
        line(labels.ssadFormat);
        return KeyResult{KeyFailure::Format, stage};
    }
    if (!sdaTagListOnlyAip(sdaTagList)) {
        line(labels.sdaTag);
        return KeyResult{KeyFailure::TagList, stage};
    }
    // For a 128-byte block, bytes 1..106 are hashed, then staticData. The stored hash is bytes
    // 107..126, and byte 127 is BC.
    Bytes hashInput = range(x, 1, n - 1 - kHashLength);
    hashInput.insert(hashInput.end(), staticData.begin(), staticData.end());
    if (sha1(hashInput) != range(x, n - 1 - kHashLength, n - 1)) {
        line(labels.ssadHash);
        return KeyResult{KeyFailure::HashMismatch, stage};
    }
    dataAuthenticationCode = range(x, 3, 5);
    return KeyResult{KeyFailure::None, stage};
}

// sdadLength and sdadShort are null so the length and short-block checks write nothing; the other
// labels not set here keep SignedDataLabels' defaults.
SignedDataLabels fastDdaLabels() {
    SignedDataLabels l;
    l.sdadLength = l.sdadShort = nullptr;
    l.sdadBlock = "sig";
    l.sdadComputedHash = "hash";
    l.sdadHash = "Hash verification failed";
    return l;
}

// Recovers the SDAD into x and checks only the frame; byte 1 must equal the caller's format. The
// hash is left to checkSignedDynamicData. After a frame failure, x still holds the recovered
// block.
KeyResult openSignedDynamicData(const PublicKey& icc, const Bytes& sdad, std::uint8_t format, Bytes& x,
                                const SignedDataLabels& labels) {
    if (icc.empty()) return fail(KeyFailure::DataMissing);
    if (sdad.empty() || sdad.size() != icc.modulus.size()) {
        line(labels.sdadLength, int(sdad.size()), int(icc.modulus.size()));
        return fail(KeyFailure::CertificateLength);
    }
    if (!publicOperation(icc, sdad, x)) return fail(KeyFailure::RsaFailed);
    line(labels.sdadDecrypted);
    dump(labels.sdadDecryptedDump, x);
    const std::size_t n = x.size();
    // Checked before any subtraction: a key shorter than the frame fails here.
    if (n < kFrame) {
        line(labels.sdadShort);
        return fail(KeyFailure::Format);
    }
    if (x[0] != 0x6A || x[n - 1] != 0xBC || x[1] != format || x[2] != 0x01) {
        line(labels.sdadFormat);
        return fail(KeyFailure::Format);
    }
    return KeyResult{KeyFailure::None, KeyStage::IccCertificate};
}

// Takes x by value so the checked block can be moved into out.block; out is written only on
// success. Byte 3 is the ICC dynamic data length, which must fit in the n - 25 bytes before the
// hash. For example, n = 128 allows up to 103 bytes read from offset 4.
KeyResult checkSignedDynamicData(Bytes x, const Bytes& hashedAfter, SignedDynamicData& out,
                                 const SignedDataLabels& labels) {
    const std::size_t n = x.size();
    // This step can be called on its own, and below 25 bytes the offsets would wrap.
    if (n < kFrame) return fail(KeyFailure::Format);
    Bytes hashInput = range(x, 1, n - 1 - kHashLength);
    hashInput.insert(hashInput.end(), hashedAfter.begin(), hashedAfter.end());
    dump(labels.sdadBlock, x);
    const Bytes computed = sha1(hashInput);
    dump(labels.sdadComputedHash, computed);
    if (computed != range(x, n - 1 - kHashLength, n - 1)) {
        line(labels.sdadHash);
        return fail(KeyFailure::HashMismatch);
    }
    const std::size_t ldd = x[3];
    if (ldd > n - kFrame) return fail(KeyFailure::DataLength);
    out.iccDynamicData = range(x, 4, 4 + ldd);
    out.block = std::move(x);
    return KeyResult{KeyFailure::None, KeyStage::IccCertificate};
}

KeyResult recoverSignedDynamicData(const PublicKey& icc, const Bytes& sdad, const Bytes& hashedAfter,
                                   std::uint8_t format, SignedDynamicData& out, const SignedDataLabels& labels) {
    Bytes x;
    const KeyResult r = openSignedDynamicData(icc, sdad, format, x, labels);
    if (!r.ok()) return r;
    return checkSignedDynamicData(std::move(x), hashedAfter, out, labels);
}

// Byte 0 is the dynamic number's length l, followed by the number, one CID byte, an 8-byte
// cryptogram and a 20-byte hash. For l = 8 these are the number at 1..8, the CID at 9, the
// cryptogram at 10..17 and the hash at 18..37, so end is 38. Longer input is accepted, and out is
// untouched on failure.
bool parseCombinedDynamicData(const Bytes& d, CombinedDynamicData& out) {
    if (d.empty()) return false;
    const std::size_t l = d[0];
    if (d.size() < l + 30) return false;
    out.dynamicNumber = range(d, 1, 1 + l);
    out.cid = d[1 + l];
    out.cryptogram = range(d, 2 + l, 10 + l);
    out.transactionDataHash = range(d, 10 + l, 30 + l);
    out.end = 30 + l;
    return true;
}

void dumpTransactionDataHashes(const Bytes& d, const Bytes& transactionData, const char* hashCode,
                               const char* signedHashCode) {
    // Skips even the SHA-1 when debug output is off.
    if (!SpdDebugEnabled.load(std::memory_order_relaxed)) return;
    dump(hashCode, sha1(transactionData));
    Bytes held;
    if (!d.empty()) {
        // As parseCombinedDynamicData reads it: after the number, the CID and the cryptogram.
        const std::size_t from = std::min(d.size(), std::size_t(d[0]) + 10);
        // Both bounds are clamped to d's size, so a short d dumps fewer bytes or none.
        held = range(d, from, std::min(d.size(), from + kHashLength));
    }
    dump(signedHashCode, held);
}

// Accepts a length of 2 to 8 that d can hold after its length byte; out is untouched on failure.
bool dynamicNumberOf(const Bytes& d, Bytes& out) {
    if (d.empty()) return false;
    const std::size_t l = d[0];
    if (l < 2 || l > 8 || l >= d.size()) return false;
    out = range(d, 1, 1 + l);
    return true;
}

// A hash mismatch writes nothing. An empty or different CID in 9F27 is replaced with the signed
// CID, and nothing else is stored. Only when both match are the dynamic number and cryptogram put
// into 9F4C and 9F26.
CombinedCheck checkCombinedDynamicData(TagBase* db, const CombinedDynamicData& d, const Bytes& transactionData,
                                      const SignedDataLabels& labels) {
    const Bytes hashCode = sha1(transactionData);
    dump(labels.hashCode, hashCode);
    dump(labels.signedHashCode, d.transactionDataHash);
    if (hashCode != d.transactionDataHash) {
        line(labels.hashCodeDiffers);
        dump(labels.hashCodeDiffersDump, d.transactionDataHash);
        return CombinedCheck::HashDiffers;
    }
    const std::uint8_t cid = byteAt(db, 0x9F27, 0);
    line(labels.cid, d.cid, cid);
    if (!notEmpty(db, 0x9F27) || d.cid != cid) {
        put(db, 0x9F27, Bytes{d.cid});
        return CombinedCheck::CidDiffers;
    }
    put(db, 0x9F4C, d.dynamicNumber);
    put(db, 0x9F26, d.cryptogram);
    return CombinedCheck::Accepted;
}

}  // namespace kernel_common
