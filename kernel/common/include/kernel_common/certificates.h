// Public key recovery from the card's certificates (issuer key from 90, ICC
// key from 9F46, PIN encipherment key from 9F2D), with the checks of the EMV
// public key certificate formats. Every recovery says why it failed, so each
// kernel can report it in its own bits; none of it touches the kernel's
// database or ends a transaction.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

class KernelBase;
class TagBase;

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

struct PublicKey {
    Bytes modulus;
    Bytes exponent;
    bool empty() const { return modulus.empty() || exponent.empty(); }
};

// Why a recovery or a signature check failed.
enum class KeyFailure {
    None = 0,
    CaKeyNotFound,       // no CA key of that index for the application's RID
    CaKeyUnusable,       // algorithm indicator other than 01, or no modulus or exponent
    CertificateLength,   // the certificate is not as long as the key that opens it
    RsaFailed,           // the public key operation refused the input
    Format,              // header, trailer, format byte or algorithm indicators wrong
    RemainderMissing,    // the key does not fit the certificate and its remainder is absent
    HashMismatch,        // the hash over the certificate and its data differs
    PanMissing,          // 5A absent
    PanMismatch,         // issuer identifier or certificate PAN differs from 5A
    Expired,             // the certificate (or the application, by the vendor date) has expired
    Revoked,             // the certificate serial number is in the revocation list
    KeyLength,           // the recovered data cannot hold the key length the certificate states
    TagList,             // the static data tag list names more than the AIP
    DataMissing,         // a data object the check needs is absent
    DataLength,          // the signed data's own lengths do not fit the block
};
const char* toString(KeyFailure failure);

// Which certificate a failure belongs to.
enum class KeyStage { CaKey, IssuerCertificate, IccCertificate, PinCertificate };

struct KeyResult {
    KeyFailure failure = KeyFailure::None;
    KeyStage stage = KeyStage::CaKey;
    bool ok() const { return failure == KeyFailure::None; }
};

// A month of the Gregorian calendar.
struct YearMonth {
    int year = 0;
    int month = 0;
};
// The local calendar month of a point in time.
YearMonth yearMonthOf(std::time_t when);
// Year of a two-digit BCD year: below 50 is 20YY, otherwise 19YY.
int fullYear(std::uint8_t bcdYear);
// A certificate valid through MM/YY (BCD) has expired in month `today`.
bool expiredBy(std::uint8_t bcdMonth, std::uint8_t bcdYear, YearMonth today);

// Whether a static data tag list (9F4A) names the AIP 82 and nothing else:
// a whole list of names, each 82. A name cut short names nothing.
bool sdaTagListOnlyAip(const Bytes& list);

// What decides the ICC (and PIN key) certificate's expiry.
enum class IccExpiry {
    Certificate,    // the certificate's own date, like the issuer certificate
    Given,          // the month and year the rules give (RecoveryRules::iccExpiryMonth, iccExpiryYear)
    VendorDate,     // not the certificate: 5F24 must be on or after the vendor date (DF51)
    Ignore,         // not checked here (the kernel checks a date of its own)
};

// The debug lines of a recovery's steps, in the wording of the kernel that
// runs it; a null label writes nothing. A label shown with numbers is a
// format taking the numbers named beside it. Card numbers are shown masked.
struct RecoveryLabels {
    const char* caIndex = "Retrieve Keys. CA key index %02X";  // 8F, before the CA key is looked up
    // Issuer certificate (90).
    const char* issuerLength = "ca/iss size mismatch ca = %d, iss = %d";  // CA modulus, 90 lengths
    const char* issuerRsa = "ca/iss size mismatch ca = %d, iss = %d";     // the public key operation refused it
    const char* issuerHeader = "ca/iss size mismatch ca = %d, iss = %d";  // 6A, BC or size wrong
    const char* issuerSize = "size = %d";  // the issuer key length, once the format is checked
    const char* issuerRemainderMissing = "Issuer key size = %d, real size = %d";
    // A certificate's expiry month and year against the transaction's month and year.
    const char* expiryDates = "mm = %d, yy = %d, nm = %u , nd = %u";
    const char* issuerExpired = nullptr;          // an expired certificate, refused or tolerated
    const char* issuerExpiryRefused = "Issuer Cert Expired";
    const char* issuerExpiryTolerated = nullptr;  // an expired certificate, tolerated
    const char* panStep = nullptr;                // before the issuer identifier is compared with the PAN
    const char* serialNumber = nullptr;           // before the revocation check
    const char* issuerKeySizes = nullptr;                  // key bytes, exponent lengths, before they are checked
    const char* issuerKeyLength = "msz = %d esz = %d";     // the same, when they cannot hold the key
    const char* issuerModulus = nullptr;                                  // hex dump of the key
    const char* issuerExponent = nullptr;
    // ICC or PIN key certificate (9F46 or 9F2D).
    const char* lengths = nullptr;              // issuer modulus, certificate lengths, before they are compared
    const char* length = "iss = %d, icc = %d";  // issuer modulus, certificate lengths
    const char* rsa = "iss = %d, icc = %d";     // the public key operation refused it (same numbers)
    const char* header = "iss = %d, icc = %d";  // 6A, BC or size wrong (same numbers)
    const char* leadingByte = nullptr;          // the recovered block does not begin with 6A
    const char* format = "Invalid ICC cert format";      // format byte
    const char* indicators = "Invalid ICC cert format";  // hash and key algorithm indicators
    const char* remainderMissing = "ICC key size = %d, real size = %d";
    const char* remainder = nullptr;   // hex dump of the remainder, when the card gave one
    const char* staticData = nullptr;  // masked dump of the data to be authenticated
    const char* hash = "Hash verification failed";
    const char* certificatePan = nullptr;  // masked PAN of the certificate
    const char* cardPan = nullptr;         // masked 5A padded with FF
    const char* panMismatch = nullptr;
    const char* expiryStep = nullptr;  // first at the expiry check, whatever decides it
    const char* expiryChecked = "icc cert expiration check allowed";
    const char* givenExpiry = nullptr;      // the rules give the expiry date (IccExpiry::Given)
    const char* givenExpiryDate = nullptr;  // and it is the one checked
    const char* expired = "icc expired";    // also for IccExpiry::Given
    const char* expiryDisabled = "icc cert expiration check is disabled";
    const char* vendorExpired = "icc is expired 3";
    const char* keySizes = nullptr;                 // key bytes, exponent lengths, before they are checked
    const char* keyLength = "msz2 = %d esz2 = %d";  // key bytes, exponent lengths
    // The ICC certificate's hash input (its remainder and static data lines)
    // is built before the static data tag list is checked, not after.
    bool hashInputBeforeTagList = false;
    // Why the recovery of both keys failed (the failure's name).
    const char* keysFailed = "Get Keys failed: %s";
};

// The lines of the Visa kernel's key retrieval, which UnionPay's follows:
// each at its step, and none where those steps have none.
RecoveryLabels fastDdaRecoveryLabels();

struct RecoveryRules {
    YearMonth today;
    // An expired issuer certificate is noted (Recovered::expired) instead of failing.
    bool tolerateIssuerExpiry = false;
    IccExpiry iccExpiry = IccExpiry::Certificate;
    Bytes applicationExpiry;  // 5F24, for IccExpiry::VendorDate
    Bytes vendorDate;         // DF51 (YYMMDD), for IccExpiry::VendorDate; empty = not configured
    // BCD month and year standing for the certificate's own, for IccExpiry::Given.
    std::uint8_t iccExpiryMonth = 0;
    std::uint8_t iccExpiryYear = 0;
    // Without a PAN (5A) the recovery fails; when the PAN is not required it
    // skips the checks that compare the certificates with it.
    bool panRequired = true;
    // The ICC certificate may also carry format 14.
    bool acceptIccFormat14 = false;
    // (CA index, serial number) is revoked; unset: nothing is revoked.
    std::function<bool(std::uint8_t caIndex, const Bytes& serial)> isRevoked;
    RecoveryLabels labels;
};

// The card data of the issuer certificate.
struct IssuerCertificateData {
    std::uint8_t caIndex = 0;        // 8F
    Bytes certificate;               // 90
    std::optional<Bytes> remainder;  // 92
    Bytes exponent;                  // 9F32
    std::optional<Bytes> pan;        // 5A
};

// The card data of an ICC or PIN encipherment key certificate.
struct IccCertificateData {
    Bytes certificate;               // 9F46 (9F2D)
    std::optional<Bytes> remainder;  // 9F48 (9F2F)
    Bytes exponent;                  // 9F47 (9F2E)
    std::optional<Bytes> pan;        // 5A
    Bytes staticData;                // data to be authenticated (ICC key only)
    Bytes sdaTagList;                // 9F4A: may list only 82 (ICC key only)
};

struct Recovered {
    PublicKey key;
    Bytes block;           // the recovered certificate
    // Expired, and tolerated by the rules; set also when a later check fails.
    bool expired = false;
};

// The card data of both certificates as the kernel's database holds them:
// 8F, 90, 92, 9F32 and 5A; 9F46, 9F48, 9F47, 5A and 9F4A.
IssuerCertificateData issuerCertificateDataOf(TagBase* db);
IccCertificateData iccCertificateDataOf(TagBase* db, const Bytes& staticData);

// The CA public key entry (BF34) as a key: its 9F3D must be 01 and 9F3E and
// 9F3F present and not empty.
KeyResult caKeyOf(KernelBase& kernel, std::uint8_t caIndex, PublicKey& out);

// Issuer public key from 90, 92 and 9F32 with the CA key.
KeyResult recoverIssuerKey(const PublicKey& ca, const IssuerCertificateData& card, const RecoveryRules& rules,
                           Recovered& out);
// ICC public key from 9F46, 9F48 and 9F47 with the issuer key, over the
// static data to be authenticated.
KeyResult recoverIccKey(const PublicKey& issuer, const IccCertificateData& card, const RecoveryRules& rules,
                        Recovered& out);
// PIN encipherment key from 9F2D, 9F2F and 9F2E with the issuer key: the
// ICC certificate's layout, without static data.
KeyResult recoverPinKey(const PublicKey& issuer, const IccCertificateData& card, const RecoveryRules& rules,
                        Recovered& out);

// The usual rules of a kernel: today from the transaction date (9A), the
// revocation list of the application's RID, and the vendor date DF51 and
// 5F24 when `vendorExpiry` is set.
RecoveryRules rulesOf(KernelBase& kernel, bool vendorExpiry);

// Both keys in one pass from the kernel's database (8F, 90, 92, 9F32, 9F46,
// 9F47, 9F48, 9F4A, 5A): CA key, issuer key, ICC key. The keys are written
// only when both are recovered.
struct CardKeys {
    PublicKey issuer;
    PublicKey icc;
    bool issuerExpired = false;
};
KeyResult retrieveCardKeys(KernelBase& kernel, const Bytes& staticData, const RecoveryRules& rules, CardKeys& out);
// Keeps both keys in the kernel's working lists where every kernel holds
// them (KernelBase::KeyList).
void keepCardKeys(KernelBase& kernel, const CardKeys& keys);
// Both, with the kernel's usual rules (rulesOf): the keys from the card's
// certificates over the static data, kept when both came; a failure's
// reason goes to the debug output.
KeyResult retrieveAndKeepCardKeys(KernelBase& kernel, const Bytes& staticData, bool vendorExpiry, CardKeys& keys);
// The same with rules of the kernel's making (its labels, say).
KeyResult retrieveAndKeepCardKeys(KernelBase& kernel, const Bytes& staticData, const RecoveryRules& rules,
                                  CardKeys& keys);

// SHA-1 of the bytes.
Bytes sha1(const Bytes& data);
// The raw public key operation; false when the input is not as long as the
// modulus or the operation refuses it.
bool publicOperation(const PublicKey& key, const Bytes& input, Bytes& output);

}  // namespace kernel_common
