// Test helpers of the kernels' shared library: the test PKI's keys, and
// certificate blocks built field by field and "signed" with a key whose
// public operation is the identity (modulus FF..FF, exponent 1), so a table
// can change one field at a time and keep every other check valid.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cardsim/bytes.h"
#include "cardsim/rsa_key.h"
#include "cardsim/test_pki.h"
#include "kernel_common/certificates.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_info.h"

namespace common_test {

using kernel_common::Bytes;

inline Bytes hex(const std::string& text) { return *cardsim::fromHex(text); }

inline std::string keyPath(const char* name) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root ? root : ".") + "/share/cardsim/keys/" + name;
}

inline kernel_common::PublicKey publicOf(const cardsim::RsaKey& k) { return {k.modulus(), k.exponent()}; }

// The public operation of this key gives its input back.
inline kernel_common::PublicKey identityKey(std::size_t length) { return {Bytes(length, 0xFF), Bytes{0x01}}; }

// A kernel database on the real tag dictionary of one kernel (the contact
// kernel's unless a test names another); the pool is emptied after each test.
struct KernelDatabase : ::testing::Test {
    explicit KernelDatabase(int kernelId = 254) {
        TagInfoMap::InitializeKnownTags();
        TagInfoMap::SelectKernel(kernelId);
        db.Clear();
    }
    ~KernelDatabase() override { Tag::clearPool(); }
    TagBase db;
};

// header || key bytes (BB padded) || SHA-1(header[1..] || key || remainder || exponent || after) || BC,
// with any remaining key bytes returned as the remainder.
struct Block {
    Bytes block;
    Bytes remainder;
};
inline Block frame(std::size_t n, const Bytes& header, const Bytes& key, const Bytes& exponent, const Bytes& after) {
    Block out;
    const std::size_t room = n - header.size() - 21;
    Bytes body = header;
    if (key.size() > room) {
        body.insert(body.end(), key.begin(), key.begin() + std::ptrdiff_t(room));
        out.remainder.assign(key.begin() + std::ptrdiff_t(room), key.end());
    } else {
        body.insert(body.end(), key.begin(), key.end());
        body.resize(header.size() + room, 0xBB);
    }
    Bytes hashed(body.begin() + 1, body.end());
    cardsim::append(hashed, out.remainder);
    cardsim::append(hashed, exponent);
    cardsim::append(hashed, after);
    out.block = body;
    cardsim::append(out.block, cardsim::sha1(hashed));
    out.block.push_back(0xBC);
    return out;
}

// Signed dynamic data (format 05) around the ICC dynamic data.
inline Bytes dynamicBlock(std::size_t n, const Bytes& iccDynamicData, const Bytes& hashedAfter,
                          std::uint8_t format = 0x05) {
    Bytes header = {0x6A, format, 0x01, std::uint8_t(iccDynamicData.size())};
    cardsim::append(header, iccDynamicData);
    return frame(n, header, {}, {}, hashedAfter).block;
}

}  // namespace common_test
