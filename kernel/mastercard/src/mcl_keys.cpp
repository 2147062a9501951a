// Public key retrieval from the card's certificates and the check of the
// card's dynamic signature with the transaction data hash code.
#include <ctime>

#include "kernel_core/crypto.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

Bytes sha1(const Bytes& data) {
    Bytes digest(20, 0);
    Bytes copy = data;
    Crypto::HSHA1(copy.empty() ? nullptr : copy.data(), unsigned(copy.size()), digest.data());
    return digest;
}

bool rsa(const Bytes& modulus, const Bytes& exponent, const Bytes& input, Bytes& output) {
    if (modulus.empty() || exponent.empty() || input.size() != modulus.size()) return false;
    Bytes m = modulus, e = exponent, in = input;
    output.assign(modulus.size(), 0);
    return Crypto::RSAPUB(m.data(), unsigned(m.size()), e.data(), unsigned(e.size()), in.data(), output.data()) != 0;
}

int bcd2(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// The certificate (month MM, year YY) has expired against the reference
// date when the reference year is later, or the same with a later month.
bool expired(std::uint8_t mm, std::uint8_t yy, const std::tm& ref) {
    const int y = bcd2(yy);
    const int year = y < 50 ? 2000 + y : 1900 + y;
    const int refYear = ref.tm_year + 1900;
    return refYear > year || (refYear == year && ref.tm_mon + 1 > bcd2(mm));
}

Bytes child(Tag* t, std::uint32_t name) {
    Tag* c = t != nullptr ? t->Find(tn(name)) : nullptr;
    return c != nullptr ? c->value : Bytes{};
}

Bytes range(const Bytes& b, std::size_t from, std::size_t to) {  // [from, to)
    return Bytes(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to));
}

}  // namespace

bool Mcl::retrieveKeys() {
    const Bytes caIndex = valueOf(database, 0x8F);
    Tag* key = caIndex.empty() ? nullptr : findCAKey(caIndex[0]);
    if (key == nullptr) {
        LX2_DEBUG("CA key not Found\n");
        return false;
    }
    const Bytes algorithm = child(key, 0x9F3D);
    if (algorithm.size() != 1 || algorithm[0] != 0x01) {
        LX2_DEBUG("Invalid Algorithm Indicator %02X\n", algorithm.empty() ? 0 : int(algorithm[0]));
        return false;
    }
    const Bytes caModulus = child(key, 0x9F3E);
    const Bytes caExponent = child(key, 0x9F3F);
    const Bytes issuerCert = valueOf(database, 0x90);
    if (issuerCert.size() != caModulus.size()) {
        LX2_DEBUG("ca/iss size mismatch ca = %d, iss = %d\n", int(caModulus.size()), int(issuerCert.size()));
        return false;
    }
    Bytes block;
    if (!rsa(caModulus, caExponent, issuerCert, block)) {
        LX2_DEBUG("rsa pub failed\n");
        return false;
    }
    const std::size_t n = block.size();
    if (n < 36 || block[0] != 0x6A || block[n - 1] != 0xBC || block[1] != 0x02 || block[11] != 0x01 ||
        block[12] != 0x01) {
        return false;
    }
    if (!present(database, 0x9F32)) return false;
    const Bytes issuerExponent = valueOf(database, 0x9F32);
    Bytes hashed = range(block, 1, n - 21);
    const Bytes issuerRemainder = valueOf(database, 0x92);
    hashed.insert(hashed.end(), issuerRemainder.begin(), issuerRemainder.end());
    hashed.insert(hashed.end(), issuerExponent.begin(), issuerExponent.end());
    if (sha1(hashed) != range(block, n - 21, n - 1)) return false;

    Tag* panTag = find(database, 0x5A);
    if (panTag == nullptr) return false;
    const Bytes& pan = panTag->value;
    for (std::size_t i = 0; i < 4 && i < pan.size(); ++i) {
        const std::uint8_t c = block[2 + i];
        if (c >= 0xF0) break;
        if ((c & 0x0F) == 0x0F) {
            if ((c & 0xF0) != (pan[i] & 0xF0)) return false;
        } else if (c != pan[i]) {
            return false;
        }
    }
    const std::time_t when = getTransactionDate();
    std::tm ref{};
    localtime_r(&when, &ref);
    if (expired(block[6], block[7], ref)) {
        LX2_DEBUG("Issuer Cert Expired\n");
        return false;
    }
    if (isKeyInRevocationList(caIndex[0], range(block, 8, 11))) return false;

    const std::size_t ni = block[13];
    if (hashed.size() <= ni + 13 + issuerExponent.size()) return false;
    const Bytes issuerModulus = range(hashed, 14, 14 + ni);

    const Bytes iccCert = valueOf(database, 0x9F46);
    if (iccCert.size() != ni) {
        LX2_DEBUG("iss = %d, icc = %d\n", int(ni), int(iccCert.size()));
        return false;
    }
    Bytes icc;
    if (!rsa(issuerModulus, issuerExponent, iccCert, icc)) return false;
    const std::size_t m = icc.size();
    if (m < 42 || icc[0] != 0x6A || icc[m - 1] != 0xBC || icc[1] != 0x04 || icc[17] != 0x01 || icc[18] != 0x01) {
        LX2_DEBUG("Invalid ICC cert format\n");
        return false;
    }
    const Bytes sdaList = valueOf(database, 0x9F4A);
    for (const std::string& name : tagNames(sdaList)) {
        if (name != tn(0x82)) return false;
    }
    if (!present(database, 0x9F47)) return false;
    const Bytes iccExponent = valueOf(database, 0x9F47);
    Bytes iccHashed = range(icc, 1, m - 21);
    const Bytes iccRemainder = valueOf(database, 0x9F48);
    iccHashed.insert(iccHashed.end(), iccRemainder.begin(), iccRemainder.end());
    iccHashed.insert(iccHashed.end(), iccExponent.begin(), iccExponent.end());
    const Bytes& staticData = lists[STATIC_DATA];
    Bytes fullHashInput = iccHashed;
    fullHashInput.insert(fullHashInput.end(), staticData.begin(), staticData.end());
    if (sha1(fullHashInput) != range(icc, m - 21, m - 1)) {
        LX2_DEBUG("Hash verification failed\n");
        return false;
    }
    Bytes paddedPan = pan;
    if (paddedPan.size() > 10) return false;
    paddedPan.resize(10, 0xFF);
    if (range(icc, 2, 12) != paddedPan) return false;

    if (!expiryCheckDisabled) {
        if (expired(icc[12], icc[13], ref)) {
            LX2_DEBUG("ICC Certificate Expired\n");
            return false;
        }
    } else {
        LX2_DEBUG("icc cert expiration check is disabled\n");
        Tag* df51 = process != nullptr ? process->getVendorTag(tn(0xDF51)) : nullptr;
        Tag* expiry = find(database, 0x5F24);
        if (df51 == nullptr || expiry == nullptr || df51->value.size() != 3 || expiry->value.size() != 3 ||
            Tag::DiffDate(expiry, df51) < 0) {
            LX2_DEBUG("mc icc is expired 3\n");
            return false;
        }
    }
    // The key bytes of the certificate, then the remainder: the hash input
    // without the exponent must hold them all.
    const std::size_t nic = icc[19];
    if (iccHashed.size() < nic + 20 + iccExponent.size()) return false;
    lists[ICC_PK_MODULUS] = range(iccHashed, 20, 20 + nic);
    lists[ICC_PK_EXPONENT] = iccExponent;
    lists[ISSUER_PK_MODULUS] = issuerModulus;
    lists[ISSUER_PK_EXPONENT] = issuerExponent;
    return true;
}

bool Mcl::VerifySignedDynamicApplicationData(Bytes& iccDynamicData) {
    const Bytes sdad = valueOf(database, 0x9F4B);
    const Bytes& modulus = lists[ICC_PK_MODULUS];
    if (sdad.empty() || sdad.size() != modulus.size()) return false;
    Bytes block;
    if (!rsa(modulus, lists[ICC_PK_EXPONENT], sdad, block)) return false;
    const std::size_t n = block.size();
    if (n <= 23) return false;
    if (block[0] != 0x6A || block[n - 1] != 0xBC || block[1] != 0x05 || block[2] != 0x01) return false;
    if (!present(database, 0x9F37)) return false;
    Bytes hashed = range(block, 1, n - 21);
    const Bytes un = valueOf(database, 0x9F37);
    hashed.insert(hashed.end(), un.begin(), un.end());
    if (sha1(hashed) != range(block, n - 21, n - 1)) return false;
    const std::size_t ldd = block[3];
    if (ldd > n - 25) return false;
    const Bytes d = range(block, 4, 4 + ldd);
    iccDynamicData = d;

    Bytes txInput;
    if (Tag* pdol = find(database, 0xDF8111)) {
        int pos = 0;
        std::string name;
        int off = 0;
        std::uint32_t len = 0;
        if (Tag::Read(pdol->value.data(), std::uint32_t(pdol->value.size()), pos, name, off, len) == TAG_READ_OK) {
            txInput.insert(txInput.end(), pdol->value.begin() + off, pdol->value.begin() + off + len);
        }
    }
    const Bytes cdol = valueOf(database, 0xDF8107);
    txInput.insert(txInput.end(), cdol.begin(), cdol.end());
    const Bytes& gac = lists[GAC_RESPONSE];
    txInput.insert(txInput.end(), gac.begin(), gac.end());
    const Bytes tdhc = sha1(txInput);
    if (d.empty()) return false;
    const std::size_t l = d[0];
    if (d.size() < l + 30) return false;
    return range(d, l + 10, l + 30) == tdhc;
}
