/*
 * Builds signed certificates and signed data blocks with RsaKey::privateOp and SHA-1, plus a CA
 * key checksum and an XML listing of CA public keys. Each signed block has the signer's modulus
 * length and is laid out as 6A, format byte, fields, BB padding, a 20-byte SHA-1, then BC. The
 * hash covers everything after the leading 6A and before the hash, followed by any data kept
 * outside the block. certify serves both certificate kinds; the signed static and dynamic data
 * builders lay out their blocks directly.
 */
#include "cardsim/test_pki.h"

#include <map>
#include <stdexcept>

#include <openssl/sha.h>

namespace cardsim {

namespace {
// Splits the key modulus into the bytes that fit in the certificate and the
// remainder, and builds: header || leftmost key bytes (padded with BB) ||
// hash || BC, signed with the signer's private key.
Certificate certify(const RsaKey& signer, Bytes header, const Bytes& key, const Bytes& exponent,
                    const Bytes& hashedAfter) {
    // 21 bytes are reserved for the 20-byte hash and the BC trailer. E.g. an issuer header of 15
    // bytes under a 128-byte CA modulus leaves room for 92 key bytes.
    const std::size_t n = signer.modulus().size();
    if (n < header.size() + 21) throw std::runtime_error("signing key too short");
    const std::size_t room = n - header.size() - 21;
    Certificate cert;
    Bytes body = header;
    // A 128-byte key with room 92 puts 92 bytes in the block and 36 in the remainder. A key that
    // fits is padded with BB up to the room, so the block is always n bytes.
    if (key.size() > room) {
        body.insert(body.end(), key.begin(), key.begin() + static_cast<std::ptrdiff_t>(room));
        cert.remainder.assign(key.begin() + static_cast<std::ptrdiff_t>(room), key.end());
    } else {
        append(body, key);
        body.resize(header.size() + room, 0xBB);
    }
    // The hash skips the leading 6A and adds the remainder, the exponent and any trailing data, in
    // that order.
    Bytes hashInput(body.begin() + 1, body.end());
    append(hashInput, cert.remainder);
    append(hashInput, exponent);
    append(hashInput, hashedAfter);
    Bytes block = body;
    append(block, sha1(hashInput));
    block.push_back(0xBC);
    cert.signedBlock = signer.privateOp(block);
    // An empty result means privateOp refused the block, e.g. when the block's value is not below
    // the modulus.
    if (cert.signedBlock.empty()) throw std::runtime_error("RSA private operation failed");
    return cert;
}

void checkFields(const CertificateFields& f) {
    if (f.expiry.size() != 2 || f.serial.size() != 3) throw std::runtime_error("certificate expiry or serial malformed");
}
}  // namespace

Bytes sha1(const Bytes& data) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

Certificate makeIssuerCertificate(const RsaKey& ca, const RsaKey& issuer, const Bytes& pan,
                                  const CertificateFields& fields) {
    checkFields(fields);
    if (pan.size() < 3) throw std::runtime_error("PAN too short");
    // Header: 6A 02, first three PAN bytes, FF, 2-byte expiry, 3-byte serial, 01 01, key length,
    // exponent length. That is 15 bytes, leaving n - 36 bytes for the key.
    Bytes header = {0x6A, 0x02, pan[0], pan[1], pan[2], 0xFF};
    append(header, fields.expiry);
    append(header, fields.serial);
    header.push_back(0x01);
    header.push_back(0x01);
    header.push_back(static_cast<std::uint8_t>(issuer.modulus().size()));
    header.push_back(static_cast<std::uint8_t>(issuer.exponent().size()));
    return certify(ca, header, issuer.modulus(), issuer.exponent(), {});
}

Certificate makeIccCertificate(const RsaKey& issuer, const RsaKey& icc, const Bytes& pan,
                               const CertificateFields& fields, const Bytes& staticData) {
    checkFields(fields);
    if (pan.empty() || pan.size() > 10) throw std::runtime_error("PAN length");
    // Here the PAN is padded with FF to 10 bytes, giving a 21-byte header. The static data is
    // hashed after the exponent.
    Bytes header = {0x6A, 0x04};
    Bytes paddedPan = pan;
    paddedPan.resize(10, 0xFF);
    append(header, paddedPan);
    append(header, fields.expiry);
    append(header, fields.serial);
    header.push_back(0x01);
    header.push_back(0x01);
    header.push_back(static_cast<std::uint8_t>(icc.modulus().size()));
    header.push_back(static_cast<std::uint8_t>(icc.exponent().size()));
    return certify(issuer, header, icc.modulus(), icc.exponent(), staticData);
}

Bytes makeSignedStaticData(const RsaKey& issuer, const Bytes& dac, const Bytes& staticData) {
    if (dac.size() != 2) throw std::runtime_error("data authentication code must be 2 bytes");
    const std::size_t n = issuer.modulus().size();
    if (n < 5 + 21) throw std::runtime_error("signing key too short");
    // Header 6A 03 01 plus the 2-byte code is 5 bytes, hence the n >= 26 check. The static data
    // enters only the hash, not the block.
    Bytes block = {0x6A, 0x03, 0x01};
    append(block, dac);
    block.resize(n - 21, 0xBB);
    Bytes hashInput(block.begin() + 1, block.end());
    append(hashInput, staticData);
    append(block, sha1(hashInput));
    block.push_back(0xBC);
    return issuer.privateOp(block);
}

Bytes makeSignedDynamicData(const RsaKey& icc, const Bytes& iccDynamicData, const Bytes& hashedAfter,
                            std::uint8_t format) {
    const std::size_t n = icc.modulus().size();
    // 4 header bytes, the data and 21 trailer bytes must fit in n. With n = 128, at most 103 bytes
    // of data fit; larger data gives an empty result instead of throwing.
    if (iccDynamicData.size() + 25 > n) return {};
    // The fourth byte holds the data length, which readers use to find the data inside the
    // recovered block.
    Bytes block = {0x6A, format, 0x01, static_cast<std::uint8_t>(iccDynamicData.size())};
    append(block, iccDynamicData);
    block.resize(n - 21, 0xBB);
    Bytes hashInput(block.begin() + 1, block.end());
    append(hashInput, hashedAfter);
    append(block, sha1(hashInput));
    block.push_back(0xBC);
    return icc.privateOp(block);
}

Bytes caKeyChecksum(const CaKeyEntry& key) {
    Bytes in = key.rid;
    in.push_back(key.index);
    append(in, key.modulus);
    append(in, key.exponent);
    return sha1(in);
}

std::string publicKeysXml(const std::vector<CaKeyEntry>& keys) {
    // The map groups entries by RID, and order keeps the first-seen RID order. Keys given as A, B,
    // A are listed under A (two keys, in input order), then B.
    std::map<Bytes, std::vector<const CaKeyEntry*>> byRid;
    std::vector<Bytes> order;
    for (const auto& k : keys) {
        if (byRid.find(k.rid) == byRid.end()) order.push_back(k.rid);
        byRid[k.rid].push_back(&k);
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<public-keys>\n";
    for (const auto& rid : order) {
        x += "  <rid code=\"" + toHex(rid) + "\">\n    <ca-keys>\n";
        for (const auto* k : byRid[rid]) {
            x += "      <key>\n";
            x += "        <public-key-index>" + toHex({k->index}) + "</public-key-index>\n";
            x += "        <hash-algorithm-indicator>01</hash-algorithm-indicator>\n";
            x += "        <public-key-algorithm-indicator>01</public-key-algorithm-indicator>\n";
            x += "        <public-key-modulus>" + toHex(k->modulus) + "</public-key-modulus>\n";
            x += "        <public-key-exponent>" + toHex(k->exponent) + "</public-key-exponent>\n";
            x += "        <public-key-checksum>" + toHex(caKeyChecksum(*k)) + "</public-key-checksum>\n";
            x += "      </key>\n";
        }
        x += "    </ca-keys>\n    <crl/>\n  </rid>\n";
    }
    x += "</public-keys>\n";
    return x;
}

}  // namespace cardsim
