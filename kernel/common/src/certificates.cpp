/*
 * Recovers the card's public keys along a certificate chain. First the CA key is looked up by the
 * index in 8F, then the issuer key is taken from 90/92/9F32 and the ICC key from 9F46/9F48/9F47
 * plus static data. A PIN key is taken the same way, without static data. Each certificate is
 * opened with the RSA public operation of the key above it, then its format bytes, SHA-1 hash,
 * PAN, expiry and, for the issuer, revocation are checked. The modulus is then rebuilt from the
 * certificate bytes and the remainder. Every step returns a KeyResult naming its failure and
 * stage, and RecoveryLabels supply the optional debug lines. retrieveAndKeepCardKeys runs the CA,
 * issuer and ICC steps and writes the keys into kernel.lists.
 */
#include "kernel_common/certificates.h"

#include <algorithm>

#include "kernel_common/database.h"
#include "kernel_core/crypto.h"
#include "kernel_core/kernel_base.h"
#include "kernel_core/logging.h"
#include "step_lines.h"

namespace kernel_common {

namespace {

// The length of a SHA-1 digest, which is also the hash field in every recovered block.
constexpr std::size_t kHashLength = 20;

// Bytes [from, to) of b; the caller has checked the bounds.
Bytes range(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Reads two BCD digits: 0x27 gives 27. Nibbles above 9 are not checked.
int bcd2(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

KeyResult fail(KeyFailure failure, KeyStage stage) { return KeyResult{failure, stage}; }

using step_lines::dump;
using step_lines::line;

// A PAN as every dump shows it: first 6 and last 4 digits.
void maskedPan(const char* text, const Bytes& pan) {
    if (text != nullptr) LX2_DEBUG("%s%s\n", text, lx2_mask_value(tn(0x5A), pan));
}

// The hash of a recovered block of N bytes sits at N-21..N-2 (0-based), over
// bytes 1..N-22 and what the caller appends.
bool hashMatches(const Bytes& block, const Bytes& hashInput) {
    // Needs at least 22 bytes; callers ensure this through open's minimum of 36 or 42. For a
    // 128-byte block the hash is at 106..125 and the trailer at 127.
    const std::size_t n = block.size();
    return sha1(hashInput) == range(block, n - 1 - kHashLength, n - 1);
}

// Opens a certificate with a key: lengths equal, the public key operation,
// header 6A and trailer BC.
KeyFailure open(const PublicKey& key, const Bytes& certificate, std::size_t minimum, Bytes& block) {
    // An empty key is reported as missing data before any length check. The block takes the
    // modulus length, so every offset below counts within a block of n = modulus size.
    if (key.empty()) return KeyFailure::DataMissing;
    if (certificate.size() != key.modulus.size()) return KeyFailure::CertificateLength;
    if (!publicOperation(key, certificate, block)) return KeyFailure::RsaFailed;
    // The minimum is checked before front() and back(), so a short or empty block never gets read.
    if (block.size() < minimum || block.front() != 0x6A || block.back() != 0xBC) return KeyFailure::Format;
    return KeyFailure::None;
}

// On or after, for two YYMMDD BCD dates read by their first three bytes; a
// shorter value is no date, so nothing is on or after it.
bool notBefore(Bytes date, Bytes reference) {
    if (date.size() < 3 || reference.size() < 3) return false;
    return Tag::DiffDate(date, reference) >= 0;
}

// A certificate's expiry, with the dates compared written first.
bool expiredAt(std::uint8_t bcdMonth, std::uint8_t bcdYear, const RecoveryRules& rules) {
    // The certificate's month and year and today's are printed first, so the line shows even when
    // the certificate has not expired.
    line(rules.labels.expiryDates, bcd2(bcdMonth), bcd2(bcdYear), unsigned(rules.today.month),
         unsigned(rules.today.year));
    return expiredBy(bcdMonth, bcdYear, rules.today);
}

// ICC and PIN key certificates share one layout (format 04): only the data
// hashed after the key differs.
KeyResult recoverFormat04(const PublicKey& issuer, const IccCertificateData& card, const RecoveryRules& rules,
                          bool withStaticData, KeyStage stage, Recovered& out) {
    // Layout as used here: x[1] is the format, x[2..11] the PAN padded with FF, x[12] and x[13]
    // the BCD month and year, x[17] and x[18] must both be 01, x[19] is the key length, and the
    // key starts at x[21].
    const RecoveryLabels& labels = rules.labels;
    Bytes x;
    line(labels.lengths, int(issuer.modulus.size()), int(card.certificate.size()));
    KeyFailure f = open(issuer, card.certificate, 42, x);
    if (f != KeyFailure::None) {
        const char* text = f == KeyFailure::CertificateLength ? labels.length
                           : f == KeyFailure::RsaFailed        ? labels.rsa
                                                               : labels.header;
        line(text, int(issuer.modulus.size()), int(card.certificate.size()));
        if (f == KeyFailure::Format && !x.empty() && x.front() != 0x6A) line(labels.leadingByte);
        return fail(f, stage);
    }
    const std::size_t n = x.size();
    // Format 14 passes only when the rules allow it.
    const bool format = x[1] == 0x04 || (rules.acceptIccFormat14 && x[1] == 0x14);
    if (!format) {
        line(labels.format);
        return fail(KeyFailure::Format, stage);
    }
    if (x[17] != 0x01 || x[18] != 0x01) {
        line(labels.indicators);
        return fail(KeyFailure::Format, stage);
    }
    const std::size_t nic = x[19];
    // The certificate holds n-42 key bytes (x[21..n-22]); a longer key needs the remainder. Only
    // the remainder's presence is checked here; its length is checked at the end.
    if (nic > n - 42 && !card.remainder) {
        line(labels.remainderMissing, int(nic), int(n - 42));
        return fail(KeyFailure::RemainderMissing, stage);
    }
    if (card.exponent.empty()) return fail(KeyFailure::DataMissing, stage);
    const bool tagListRefused = withStaticData && !card.sdaTagList.empty() && !sdaTagListOnlyAip(card.sdaTagList);
    // With hashInputBeforeTagList set, the refusal waits until the hash input is built and the
    // static data has been dumped, and it still fails before the hash is compared.
    if (tagListRefused && !labels.hashInputBeforeTagList) return fail(KeyFailure::TagList, stage);
    Bytes keyBytes = range(x, 1, n - 1 - kHashLength);
    if (card.remainder) {
        dump(labels.remainder, *card.remainder);
        append(keyBytes, *card.remainder);
    }
    // The hash runs over x[1..n-22], then the remainder, then the exponent, and for ICC keys the
    // static data.
    Bytes hashInput = keyBytes;
    append(hashInput, card.exponent);
    if (withStaticData) {
        if (labels.staticData != nullptr) {
            LX2_DEBUG_TLV(labels.staticData, card.staticData.data(), card.staticData.size());
        }
        append(hashInput, card.staticData);
    }
    if (tagListRefused) return fail(KeyFailure::TagList, stage);
    if (!hashMatches(x, hashInput)) {
        line(labels.hash);
        return fail(KeyFailure::HashMismatch, stage);
    }
    // With no PAN the comparison is skipped, unless the rules require a PAN.
    if (!card.pan) {
        if (rules.panRequired) return fail(KeyFailure::PanMissing, stage);
    } else {
        Bytes paddedPan = *card.pan;
        // A PAN is padded with FF to ten bytes, so an 8-byte PAN gets two FF bytes; a longer one
        // can never match.
        if (paddedPan.size() > 10) {
            line(labels.panMismatch);
            return fail(KeyFailure::PanMismatch, stage);
        }
        paddedPan.resize(10, 0xFF);
        maskedPan(labels.certificatePan, range(x, 2, 12));
        maskedPan(labels.cardPan, paddedPan);
        if (range(x, 2, 12) != paddedPan) {
            line(labels.panMismatch);
            return fail(KeyFailure::PanMismatch, stage);
        }
    }

    line(labels.expiryStep);
    // Certificate checks the date in the block; VendorDate ignores it and needs the application
    // expiry on or after the vendor date; Given checks the rules' own month and year; Ignore
    // checks nothing.
    switch (rules.iccExpiry) {
    case IccExpiry::Certificate:
        line(labels.expiryChecked);
        if (expiredAt(x[12], x[13], rules)) {
            line(labels.expired);
            return fail(KeyFailure::Expired, stage);
        }
        break;
    case IccExpiry::VendorDate:
        line(labels.expiryDisabled);
        if (!notBefore(rules.applicationExpiry, rules.vendorDate)) {
            line(labels.vendorExpired);
            return fail(KeyFailure::Expired, stage);
        }
        break;
    case IccExpiry::Given:
        line(labels.givenExpiry);
        line(labels.givenExpiryDate);
        if (expiredAt(rules.iccExpiryMonth, rules.iccExpiryYear, rules)) {
            line(labels.expired);
            return fail(KeyFailure::Expired, stage);
        }
        break;
    case IccExpiry::Ignore:
        break;
    }
    // Certificate key bytes, then the remainder: they must hold the whole key.
    line(labels.keySizes, int(keyBytes.size()), int(card.exponent.size()));
    // keyBytes begins at x[1], so the modulus sits 20 bytes in. For example, n=128 gives 106 bytes
    // of keyBytes; a 128-byte key then needs a remainder of at least 42 bytes, making 148, which
    // is 128+20.
    if (keyBytes.size() < nic + 20) {
        line(labels.keyLength, int(keyBytes.size()), int(card.exponent.size()));
        return fail(KeyFailure::KeyLength, stage);
    }
    out.key.modulus = range(keyBytes, 20, 20 + nic);
    out.key.exponent = card.exponent;
    out.block = std::move(x);
    // ICC and PIN recovery report an unexpired key on every success, because an expired
    // certificate has already failed above.
    out.expired = false;
    return KeyResult{KeyFailure::None, stage};
}

}  // namespace

// 82 is a one-byte name, so a list of names that are all 82 is a list of
// bytes that are all 82; any other byte starts another name or cuts one.
bool sdaTagListOnlyAip(const Bytes& list) {
    // An empty list also passes.
    return std::all_of(list.begin(), list.end(), [](std::uint8_t b) { return b == 0x82; });
}

// Text for the failure line. The trailing return covers values outside the enumerators.
const char* toString(KeyFailure failure) {
    switch (failure) {
    case KeyFailure::None: return "none";
    case KeyFailure::CaKeyNotFound: return "CA key not found";
    case KeyFailure::CaKeyUnusable: return "CA key unusable";
    case KeyFailure::CertificateLength: return "certificate length";
    case KeyFailure::RsaFailed: return "RSA operation failed";
    case KeyFailure::Format: return "format";
    case KeyFailure::RemainderMissing: return "remainder missing";
    case KeyFailure::HashMismatch: return "hash mismatch";
    case KeyFailure::PanMissing: return "PAN missing";
    case KeyFailure::PanMismatch: return "PAN mismatch";
    case KeyFailure::Expired: return "expired";
    case KeyFailure::Revoked: return "revoked";
    case KeyFailure::KeyLength: return "key length";
    case KeyFailure::TagList: return "static data tag list";
    case KeyFailure::DataMissing: return "data missing";
    case KeyFailure::DataLength: return "data length";
    }
    return "unknown";
}

// Uses local time; the year is returned in full and the month runs 1..12.
YearMonth yearMonthOf(std::time_t when) {
    std::tm t{};
    localtime_r(&when, &t);
    return YearMonth{t.tm_year + 1900, t.tm_mon + 1};
}

// Years 00..49 map to 2000..2049 and 50..99 to 1900..1999: 0x25 gives 2025, 0x99 gives 1999.
int fullYear(std::uint8_t bcdYear) {
    const int y = bcd2(bcdYear);
    return y < 50 ? 2000 + y : 1900 + y;
}

// A certificate stays valid through the whole of its month. For card 06/25, today 2025-06 is not
// expired and 2025-07 is.
bool expiredBy(std::uint8_t bcdMonth, std::uint8_t bcdYear, YearMonth today) {
    const int year = fullYear(bcdYear);
    return today.year > year || (today.year == year && today.month > bcd2(bcdMonth));
}

// Empty input passes a null pointer with length zero; the digest is always 20 bytes.
Bytes sha1(const Bytes& data) {
    Bytes digest(kHashLength, 0);
    Bytes copy = data;
    Crypto::HSHA1(copy.empty() ? nullptr : copy.data(), unsigned(copy.size()), digest.data());
    return digest;
}

// Input must match the modulus length. The output is sized to the modulus, and it is cleared when
// RSAPUB returns 0, so a failed call leaves it empty.
bool publicOperation(const PublicKey& key, const Bytes& input, Bytes& output) {
    if (key.empty() || input.size() != key.modulus.size()) return false;
    Bytes m = key.modulus, e = key.exponent, in = input;
    output.assign(key.modulus.size(), 0);
    if (Crypto::RSAPUB(m.data(), unsigned(m.size()), e.data(), unsigned(e.size()), in.data(), output.data()) == 0) {
        output.clear();
        return false;
    }
    return true;
}

// The CA entry must have 9F3D equal to the single byte 01 and a non-empty 9F3E modulus and 9F3F
// exponent; anything else makes the key unusable.
KeyResult caKeyOf(KernelBase& kernel, std::uint8_t caIndex, PublicKey& out) {
    Tag* entry = kernel.findCAKey(caIndex);
    if (entry == nullptr) {
        LX2_DEBUG("CA key not Found\n");
        return fail(KeyFailure::CaKeyNotFound, KeyStage::CaKey);
    }
    Tag* algorithm = entry->Find(tn(0x9F3D));
    Tag* modulus = entry->Find(tn(0x9F3E));
    Tag* exponent = entry->Find(tn(0x9F3F));
    if (algorithm == nullptr || algorithm->value != Bytes{0x01}) {
        LX2_DEBUG("Invalid Algorithm Indicator %02X\n",
                  algorithm != nullptr && !algorithm->value.empty() ? int(algorithm->value[0]) : 0);
        return fail(KeyFailure::CaKeyUnusable, KeyStage::CaKey);
    }
    if (modulus == nullptr || exponent == nullptr || modulus->value.empty() || exponent->value.empty()) {
        return fail(KeyFailure::CaKeyUnusable, KeyStage::CaKey);
    }
    out.modulus = modulus->value;
    out.exponent = exponent->value;
    return KeyResult{KeyFailure::None, KeyStage::CaKey};
}

// Layout as used here: x[1] is 02, x[2..5] are PAN digits, x[6] and x[7] the BCD month and year,
// x[8..10] the serial, x[11] and x[12] both 01, x[13] the key length, and the key starts at x[15].
// That leaves n-36 key bytes in the certificate.
KeyResult recoverIssuerKey(const PublicKey& ca, const IssuerCertificateData& card, const RecoveryRules& rules,
                           Recovered& out) {
    const KeyStage stage = KeyStage::IssuerCertificate;
    Bytes x;
    KeyFailure f = open(ca, card.certificate, 36, x);
    if (f != KeyFailure::None) {
        const RecoveryLabels& labels = rules.labels;
        const char* text = f == KeyFailure::CertificateLength ? labels.issuerLength
                           : f == KeyFailure::RsaFailed        ? labels.issuerRsa
                                                               : labels.issuerHeader;
        line(text, int(ca.modulus.size()), int(card.certificate.size()));
        return fail(f, stage);
    }
    const std::size_t n = x.size();
    // The format bytes are checked without a line of their own, so a failure here is told only by
    // the returned result.
    if (x[1] != 0x02 || x[11] != 0x01 || x[12] != 0x01) return fail(KeyFailure::Format, stage);
    const std::size_t ni = x[13];
    line(rules.labels.issuerSize, int(ni));
    if (ni > n - 36 && !card.remainder) {
        line(rules.labels.issuerRemainderMissing, int(ni), int(n - 36));
        return fail(KeyFailure::RemainderMissing, stage);
    }
    if (card.exponent.empty()) return fail(KeyFailure::DataMissing, stage);
    Bytes keyBytes = range(x, 1, n - 1 - kHashLength);
    if (card.remainder) append(keyBytes, *card.remainder);
    Bytes hashInput = keyBytes;
    append(hashInput, card.exponent);
    if (!hashMatches(x, hashInput)) return fail(KeyFailure::HashMismatch, stage);

    line(rules.labels.panStep);
    // A missing PAN that is not required becomes an empty one, which skips the prefix comparison.
    if (!card.pan && rules.panRequired) return fail(KeyFailure::PanMissing, stage);
    const Bytes pan = card.pan.value_or(Bytes());
    // Compares up to four bytes. A byte of F0 or above stops the comparison, and a byte ending in
    // F compares only its high digit. For example, 45 12 3F FF matches a PAN starting 45 12 34.
    for (std::size_t i = 0; i < 4 && i < pan.size(); ++i) {
        const std::uint8_t c = x[2 + i];
        if (c >= 0xF0) break;
        if ((c & 0x0F) == 0x0F) {
            if ((c & 0xF0) != (pan[i] & 0xF0)) return fail(KeyFailure::PanMismatch, stage);
        } else if (c != pan[i]) {
            return fail(KeyFailure::PanMismatch, stage);
        }
    }
    const bool expired = expiredAt(x[6], x[7], rules);
    if (expired) line(rules.labels.issuerExpired);
    // An expired issuer certificate passes only when tolerated, and it is then reported through
    // out.expired.
    if (expired && !rules.tolerateIssuerExpiry) {
        line(rules.labels.issuerExpiryRefused);
        return fail(KeyFailure::Expired, stage);
    }
    if (expired) line(rules.labels.issuerExpiryTolerated);
    out.expired = expired;
    line(rules.labels.serialNumber);
    // The CA index and the three serial bytes go to the revocation check, which runs only when one
    // is set.
    if (rules.isRevoked && rules.isRevoked(card.caIndex, range(x, 8, 11))) return fail(KeyFailure::Revoked, stage);
    // The key digits of the certificate followed by the remainder.
    line(rules.labels.issuerKeySizes, int(keyBytes.size()), int(card.exponent.size()));
    // With n=128, keyBytes holds 106 bytes; a 144-byte key needs a remainder of 52, giving 158,
    // which is 144+14.
    if (keyBytes.size() < ni + 14) {
        line(rules.labels.issuerKeyLength, int(keyBytes.size()), int(card.exponent.size()));
        return fail(KeyFailure::KeyLength, stage);
    }
    out.key.modulus = range(keyBytes, 14, 14 + ni);
    out.key.exponent = card.exponent;
    dump(rules.labels.issuerModulus, out.key.modulus);
    dump(rules.labels.issuerExponent, out.key.exponent);
    out.block = std::move(x);
    out.expired = expired;
    return KeyResult{KeyFailure::None, stage};
}

KeyResult recoverIccKey(const PublicKey& issuer, const IccCertificateData& card, const RecoveryRules& rules,
                        Recovered& out) {
    // ICC key recovery hashes the static data and checks the static data tag list.
    return recoverFormat04(issuer, card, rules, true, KeyStage::IccCertificate, out);
}

KeyResult recoverPinKey(const PublicKey& issuer, const IccCertificateData& card, const RecoveryRules& rules,
                        Recovered& out) {
    // PIN key recovery hashes no static data, so its tag list is never checked.
    return recoverFormat04(issuer, card, rules, false, KeyStage::PinCertificate, out);
}

// A label set where null entries leave those steps without a debug line of their own.
RecoveryLabels fastDdaRecoveryLabels() {
    RecoveryLabels l;
    l.caIndex = "CA key index %02X";
    l.issuerRsa = "rsa pub failed";
    l.issuerHeader = nullptr;
    l.issuerRemainderMissing = l.remainderMissing = nullptr;
    l.issuerKeySizes = "msz = %d esz = %d";
    l.issuerKeyLength = nullptr;
    l.lengths = "iss = %d, icc = %d";
    l.length = l.rsa = l.header = nullptr;
    l.leadingByte = "Invalid ICC cert format";
    l.format = l.indicators = nullptr;
    l.certificatePan = "APAN: ";
    l.cardPan = "RPAN: ";
    l.expired = "ICC Certificate Expired";
    l.vendorExpired = "qvsdc icc is expired 3";
    l.keySizes = "msz2 = %d esz2 = %d";
    l.keyLength = nullptr;
    // A failed retrieval is told by its steps' lines only.
    l.keysFailed = nullptr;
    return l;
}

// The revocation check captures the kernel by reference, so the rules must not outlive it. Only
// vendorExpiry switches ICC expiry to the vendor date, taken from 5F24 and the vendor tag DF51
// where they exist.
RecoveryRules rulesOf(KernelBase& kernel, bool vendorExpiry) {
    RecoveryRules rules;
    rules.today = yearMonthOf(kernel.getTransactionDate());
    rules.isRevoked = [&kernel](std::uint8_t index, const Bytes& serial) {
        return kernel.isKeyInRevocationList(index, serial);
    };
    if (vendorExpiry) {
        rules.iccExpiry = IccExpiry::VendorDate;
        if (kernel.database != nullptr) rules.applicationExpiry = valueOf(kernel.database, 0x5F24);
        Tag* df51 = kernel.process != nullptr ? kernel.process->getVendorTag(tn(0xDF51)) : nullptr;
        if (df51 != nullptr) rules.vendorDate = df51->value;
    }
    return rules;
}

// The CA index is the first byte of 8F; the remainder and PAN stay empty optionals when absent.
IssuerCertificateData issuerCertificateDataOf(TagBase* db) {
    IssuerCertificateData d;
    d.caIndex = byteAt(db, 0x8F, 0);
    d.certificate = valueOf(db, 0x90);
    d.remainder = optionalValue(db, 0x92);
    d.exponent = valueOf(db, 0x9F32);
    d.pan = optionalValue(db, 0x5A);
    return d;
}

// The static data comes from the caller; all other values are read from the database.
IccCertificateData iccCertificateDataOf(TagBase* db, const Bytes& staticData) {
    IccCertificateData d;
    d.certificate = valueOf(db, 0x9F46);
    d.remainder = optionalValue(db, 0x9F48);
    d.exponent = valueOf(db, 0x9F47);
    d.pan = optionalValue(db, 0x5A);
    d.staticData = staticData;
    d.sdaTagList = valueOf(db, 0x9F4A);
    return d;
}

// Stops at the first failing stage and returns its result. out is written only when the CA, issuer
// and ICC steps all succeed, so on failure it is left untouched.
KeyResult retrieveCardKeys(KernelBase& kernel, const Bytes& staticData, const RecoveryRules& rules, CardKeys& out) {
    TagBase* db = kernel.database;
    if (db == nullptr || !notEmpty(db, 0x8F)) return fail(KeyFailure::DataMissing, KeyStage::CaKey);
    const std::uint8_t index = byteAt(db, 0x8F, 0);
    line(rules.labels.caIndex, int(index));
    PublicKey ca;
    KeyResult r = caKeyOf(kernel, index, ca);
    if (!r.ok()) return r;

    Recovered issuer;
    r = recoverIssuerKey(ca, issuerCertificateDataOf(db), rules, issuer);
    if (!r.ok()) return r;
    Recovered icc;
    r = recoverIccKey(issuer.key, iccCertificateDataOf(db, staticData), rules, icc);
    if (!r.ok()) return r;
    out.issuer = std::move(issuer.key);
    out.icc = std::move(icc.key);
    out.issuerExpired = issuer.expired;
    return r;
}

KeyResult retrieveAndKeepCardKeys(KernelBase& kernel, const Bytes& staticData, bool vendorExpiry, CardKeys& keys) {
    return retrieveAndKeepCardKeys(kernel, staticData, rulesOf(kernel, vendorExpiry), keys);
}

KeyResult retrieveAndKeepCardKeys(KernelBase& kernel, const Bytes& staticData, const RecoveryRules& rules,
                                  CardKeys& keys) {
    // On failure the failure text goes to keysFailed and kernel.lists is left unchanged.
    const KeyResult r = retrieveCardKeys(kernel, staticData, rules, keys);
    if (!r.ok()) {
        line(rules.labels.keysFailed, toString(r.failure));
        return r;
    }
    keepCardKeys(kernel, keys);
    return r;
}

// Overwrites all four key entries in kernel.lists together.
void keepCardKeys(KernelBase& kernel, const CardKeys& keys) {
    kernel.lists[KernelBase::ICC_PK_MODULUS] = keys.icc.modulus;
    kernel.lists[KernelBase::ICC_PK_EXPONENT] = keys.icc.exponent;
    kernel.lists[KernelBase::ISSUER_PK_MODULUS] = keys.issuer.modulus;
    kernel.lists[KernelBase::ISSUER_PK_EXPONENT] = keys.issuer.exponent;
}

}  // namespace kernel_common
