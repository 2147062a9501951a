#pragma once
// The EMV public-key formats of the test PKI: issuer and ICC public key
// certificates, signed static data and signed dynamic data, all with SHA-1
// and RSA, and the CA key database file the terminal reads.
#include <string>
#include <vector>

#include "cardsim/bytes.h"
#include "cardsim/rsa_key.h"
#include "zu_cardsim_export.h"

namespace cardsim {

ZU_CARDSIM_EXPORT Bytes sha1(const Bytes& data);

// A certificate as the card carries it: the signed block (90 or 9F46) and the
// key bytes that did not fit (92 or 9F48, possibly empty).
struct Certificate {
    Bytes signedBlock;
    Bytes remainder;
};

struct CertificateFields {
    Bytes expiry;  // MM YY, BCD, 2 bytes
    Bytes serial;  // 3 bytes
};

// Issuer certificate (format 02) signed by the CA key. The issuer identifier
// is the leftmost six PAN digits, padded with F.
ZU_CARDSIM_EXPORT Certificate makeIssuerCertificate(const RsaKey& ca, const RsaKey& issuer, const Bytes& pan,
                                                    const CertificateFields& fields);
// ICC certificate (format 04) signed by the issuer key; it covers the static
// data to be authenticated.
ZU_CARDSIM_EXPORT Certificate makeIccCertificate(const RsaKey& issuer, const RsaKey& icc, const Bytes& pan,
                                                 const CertificateFields& fields, const Bytes& staticData);
// Signed static application data (format 03) with the 2-byte data
// authentication code.
ZU_CARDSIM_EXPORT Bytes makeSignedStaticData(const RsaKey& issuer, const Bytes& dataAuthenticationCode,
                                             const Bytes& staticData);
// Signed dynamic application data (format 05, or another format byte): the
// ICC dynamic data, padded with BB, hashed together with `hashedAfter` (the
// unpredictable number for CDA, the DDOL data for DDA, the transaction data
// for fast DDA). Empty when the dynamic data do not fit.
ZU_CARDSIM_EXPORT Bytes makeSignedDynamicData(const RsaKey& icc, const Bytes& iccDynamicData, const Bytes& hashedAfter,
                                              std::uint8_t format = 0x05);

struct CaKeyEntry {
    Bytes rid;       // 5 bytes
    std::uint8_t index = 0;
    Bytes modulus;
    Bytes exponent;
};
// SHA-1 of RID, index, modulus and exponent.
ZU_CARDSIM_EXPORT Bytes caKeyChecksum(const CaKeyEntry& key);
// The CA key database document: one "rid" per provider, its keys as child
// elements, checksums included.
ZU_CARDSIM_EXPORT std::string publicKeysXml(const std::vector<CaKeyEntry>& keys);

}  // namespace cardsim
