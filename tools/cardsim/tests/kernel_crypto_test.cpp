// The simulator's certificates and signatures, recovered with the kernel
// core's own RSA and SHA-1 wrappers: what the kernels will do with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cardsim/rsa_key.h"
#include "cardsim/test_pki.h"
#include "kernel_core/crypto.h"

namespace {

using cardsim::Bytes;
using cardsim::RsaKey;

// Keys live under share/cardsim/keys below ZU_SOURCE_DIR, or below the current directory when that
// variable is unset.
std::string keyPath(const char* name) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root ? root : ".") + "/share/cardsim/keys/" + name;
}

// Recovers a signed block with the kernel core's public-key operation and
// checks the EMV framing and the SHA-1 over the recovered body plus `tail`.
bool recoverAndCheck(const RsaKey& signer, const Bytes& block, std::uint8_t format, const Bytes& tail) {
    Bytes modulus = signer.modulus();
    Bytes exponent = signer.exponent();
    Bytes input = block;
    // The block must be exactly as long as the signer's modulus, or the public-key call is never
    // made.
    if (input.size() != modulus.size()) return false;
    Bytes out(modulus.size());
    // A return of 1 means success, while HSHA1 below signals success with 0.
    if (Crypto::RSAPUB(modulus.data(), static_cast<unsigned>(modulus.size()), exponent.data(),
                       static_cast<unsigned>(exponent.size()), input.data(), out.data()) != 1)
        return false;
    const std::size_t n = out.size();
    // The recovered block must start with 0x6A, then the expected format byte, and end with 0xBC.
    if (out[0] != 0x6A || out[1] != format || out[n - 1] != 0xBC) return false;
    // The hash covers everything between the 0x6A header and the 20-byte digest; for a 128-byte
    // modulus that is bytes 1 to 106, with the digest in bytes 107 to 126 and 0xBC in 127.
    Bytes hashed(out.begin() + 1, out.begin() + static_cast<long>(n - 21));
    hashed.insert(hashed.end(), tail.begin(), tail.end());
    byte digest[20];
    if (Crypto::HSHA1(hashed.data(), static_cast<unsigned>(hashed.size()), digest) != 0) return false;
    return Bytes(digest, digest + 20) == Bytes(out.begin() + static_cast<long>(n - 21), out.end() - 1);
}

// Keys are loaded from PEM files for every test; pan and staticData feed both the certificates and
// the signatures.
struct Pki : ::testing::Test {
    RsaKey ca = RsaKey::fromPemFile(keyPath("ca_f1.pem"));
    RsaKey issuer = RsaKey::fromPemFile(keyPath("issuer.pem"));
    RsaKey icc = RsaKey::fromPemFile(keyPath("icc.pem"));
    Bytes pan{0x54, 0x13, 0x33, 0x00, 0x89, 0x02, 0x00, 0x13};
    cardsim::CertificateFields fields{{0x12, 0x30}, {0x00, 0x00, 0x01}};
    Bytes staticData{0x5A, 0x08, 0x54, 0x13, 0x33, 0x00, 0x89, 0x02, 0x00, 0x13, 0x82, 0x02, 0x19, 0x80};
};

TEST_F(Pki, KernelCoreRecoversEveryCertificateAndSignature) {
    const auto issuerCert = cardsim::makeIssuerCertificate(ca, issuer, pan, fields);
    Bytes issuerTail = issuerCert.remainder;
    // The issuer certificate's hash also covers the part of the key that did not fit in the block,
    // followed by the issuer exponent.
    issuerTail.insert(issuerTail.end(), issuer.exponent().begin(), issuer.exponent().end());
    EXPECT_TRUE(recoverAndCheck(ca, issuerCert.signedBlock, 0x02, issuerTail));

    const auto iccCert = cardsim::makeIccCertificate(issuer, icc, pan, fields, staticData);
    Bytes iccTail = iccCert.remainder;
    iccTail.insert(iccTail.end(), icc.exponent().begin(), icc.exponent().end());
    // The ICC certificate's hash further covers the static data that is authenticated.
    iccTail.insert(iccTail.end(), staticData.begin(), staticData.end());
    EXPECT_TRUE(recoverAndCheck(issuer, iccCert.signedBlock, 0x04, iccTail));

    const Bytes sad = cardsim::makeSignedStaticData(issuer, {0xDA, 0xC1}, staticData);
    // Signed static data has no key remainder, so only the static data is appended to the hash.
    EXPECT_TRUE(recoverAndCheck(issuer, sad, 0x03, staticData));

    const Bytes dynamicData{0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes unpredictable{0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes sdad = cardsim::makeSignedDynamicData(icc, dynamicData, unpredictable);
    // The dynamic signature's hash is completed with the unpredictable number alone.
    EXPECT_TRUE(recoverAndCheck(icc, sdad, 0x05, unpredictable));
}

TEST_F(Pki, TamperedBlocksFailTheKernelCoreCheck) {
    const auto issuerCert = cardsim::makeIssuerCertificate(ca, issuer, pan, fields);
    Bytes tail = issuerCert.remainder;
    tail.insert(tail.end(), issuer.exponent().begin(), issuer.exponent().end());

    Bytes flipped = issuerCert.signedBlock;
    // One flipped bit in the middle of the block spoils the recovery.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(recoverAndCheck(ca, flipped, 0x02, tail));

    Bytes otherTail = tail;
    // An untouched block with a changed tail shows that the hash check, not only the framing, does
    // the rejecting.
    otherTail.back() ^= 0x01;
    EXPECT_FALSE(recoverAndCheck(ca, issuerCert.signedBlock, 0x02, otherTail));

    // Signed by the wrong key: the framing itself no longer comes out.
    EXPECT_FALSE(recoverAndCheck(issuer, issuerCert.signedBlock, 0x02, tail));
}

}  // namespace
