// The card's signatures: static data under the issuer key, dynamic data
// under the ICC key, and the combined signature's dynamic data layout and
// last checks.
#include <gtest/gtest.h>

#include <functional>

#include "common_test_util.h"
#include "kernel_common/database.h"
#include "kernel_common/signed_data.h"

using namespace common_test;
using namespace kernel_common;

namespace {

// The issuer test key signs the static data with the code DAC1. Verifying it must give that code
// back, and each spoiled input below must fail with its own reason.
TEST(SignedStaticData, VerifiesTheTestPkisSignatureAndGivesItsCode) {
    const cardsim::RsaKey issuer = cardsim::RsaKey::fromPemFile(keyPath("issuer.pem"));
    const Bytes staticData = hex("5A0854133300890200138202 1980");
    const Bytes ssad = cardsim::makeSignedStaticData(issuer, hex("DAC1"), staticData);
    Bytes code;
    // The tag list holding only 82 is accepted, so code receives the two bytes the signature was
    // made with.
    ASSERT_TRUE(verifySignedStaticData(publicOf(issuer), ssad, staticData, hex("82"), code).ok());
    EXPECT_EQ(code, hex("DAC1"));

    Bytes changed = staticData;
    // Flipping one bit of the static data leaves the signature intact but changes what is hashed,
    // so the hash comparison is what fails.
    changed[3] ^= 0x01;
    EXPECT_EQ(verifySignedStaticData(publicOf(issuer), ssad, changed, {}, code).failure, KeyFailure::HashMismatch);
    // Each list is refused as TagList: 829F36 names a tag besides 82, and 829F and 9F end on the
    // first byte of a two-byte BER-TLV tag.
    for (const char* list : {"829F36", "829F", "9F"}) {
        EXPECT_EQ(verifySignedStaticData(publicOf(issuer), ssad, staticData, hex(list), code).failure,
                  KeyFailure::TagList)
            << list;
    }
    // One byte short, the signature no longer matches the key's length and is refused as
    // CertificateLength.
    Bytes shorter(ssad.begin(), ssad.end() - 1);
    EXPECT_EQ(verifySignedStaticData(publicOf(issuer), shorter, staticData, {}, code).failure,
              KeyFailure::CertificateLength);
}

TEST(SignedDynamicData, RecoversTheTestPkisSignatureOverItsHashedData) {
    const cardsim::RsaKey icc = cardsim::RsaKey::fromPemFile(keyPath("icc.pem"));
    // The leading 08 is the length of the eight bytes after it, which dynamicNumberOf later
    // returns as the dynamic number.
    const Bytes dynamic = hex("08 0102030405060708");
    // The hash inside the signature covers the dynamic data followed by 11223344, so recovery must
    // be given those same four bytes again.
    const Bytes sdad = cardsim::makeSignedDynamicData(icc, dynamic, hex("11223344"));
    SignedDynamicData out;
    ASSERT_TRUE(recoverSignedDynamicData(publicOf(icc), sdad, hex("11223344"), 0x05, out).ok());
    EXPECT_EQ(out.iccDynamicData, dynamic);
    Bytes number;
    ASSERT_TRUE(dynamicNumberOf(out.iccDynamicData, number));
    EXPECT_EQ(number, hex("0102030405060708"));
    EXPECT_EQ(recoverSignedDynamicData(publicOf(icc), sdad, hex("11223345"), 0x05, out).failure,
              KeyFailure::HashMismatch);
    // The fourth argument is the format byte the block must carry. Genuine blocks start 6A 05, so
    // 0x95 is a Format failure.
    EXPECT_EQ(recoverSignedDynamicData(publicOf(icc), sdad, hex("11223344"), 0x95, out).failure, KeyFailure::Format);
    // Refused for its length, before the key is used on it.
    const Bytes shorter(sdad.begin(), sdad.end() - 1);
    EXPECT_EQ(recoverSignedDynamicData(publicOf(icc), shorter, hex("11223344"), 0x05, out).failure,
              KeyFailure::CertificateLength);
}

// Each case builds an n-byte block with dynamicBlock, spoils one field and recovers it under
// identityKey(c.n) with AABB as the hashed extra data.
TEST(SignedDynamicData, EachFieldFailsWithItsReason) {
    struct Case {
        const char* what;
        std::size_t n;
        std::function<Bytes(std::size_t)> block;
        KeyFailure want;
    } cases[] = {
        {"genuine", 64, [](std::size_t n) { return dynamicBlock(n, hex("0401020304"), hex("AABB")); },
         KeyFailure::None},
        {"data filling the room before the hash", 64,
         [](std::size_t n) { return dynamicBlock(n, Bytes(n - 25, 0x33), hex("AABB")); }, KeyFailure::None},
        {"header", 64,
         [](std::size_t n) {
             Bytes b = dynamicBlock(n, hex("0401020304"), hex("AABB"));
             // The header must be 6A; 6B is refused as Format.
             b[0] = 0x6B;
             return b;
         },
         KeyFailure::Format},
        {"trailer", 64,
         [](std::size_t n) {
             Bytes b = dynamicBlock(n, hex("0401020304"), hex("AABB"));
             // The trailer must be BC; BD is refused as Format.
             b.back() = 0xBD;
             return b;
         },
         KeyFailure::Format},
        {"hash algorithm", 64,
         [](std::size_t n) {
             Bytes b = dynamicBlock(n, hex("0401020304"), hex("AABB"));
             // The hash algorithm byte must be 01; 02 is refused as Format.
             b[2] = 0x02;
             return b;
         },
         KeyFailure::Format},
        {"hashed with other data", 64, [](std::size_t n) { return dynamicBlock(n, hex("0401020304"), hex("AABC")); },
         KeyFailure::HashMismatch},
        {"length past the padding", 64,
         [](std::size_t n) {
             // A length byte naming the hash: the data would run into it.
             Bytes b = dynamicBlock(n, Bytes(n - 25, 0x33), hex("AABB"));
             // For n = 64 the fixed fields take 25 bytes (6A, 05, 01, length, 20 hash bytes, BC),
             // so 39 bytes of data fill the room. A length of 40 would run one byte into the hash.
             b[3] = std::uint8_t(n - 24);
             // The hash is recomputed over the format byte through the last byte before the hash,
             // followed by AABB. Only the length is then wrong, so the failure is DataLength
             // rather than HashMismatch.
             Bytes hashed(b.begin() + 1, b.end() - 21);
             cardsim::append(hashed, hex("AABB"));
             const Bytes h = cardsim::sha1(hashed);
             std::copy(h.begin(), h.end(), b.end() - 21);
             return b;
         },
         KeyFailure::DataLength},
        // A key shorter than the frame: 24 bytes hold the header, hash and
        // trailer but no room; nothing past the block may be read.
        {"key of 24 bytes", 24,
         [](std::size_t n) {
             // 6A 05 01 plus a 20-byte hash plus BC is exactly 24 bytes, which leaves no length
             // byte. The hash covers 05 01 and then AABB.
             Bytes b = {0x6A, 0x05, 0x01};
             Bytes hashed = {0x05, 0x01};
             cardsim::append(hashed, hex("AABB"));
             cardsim::append(b, cardsim::sha1(hashed));
             b.push_back(0xBC);
             return b;
         },
         KeyFailure::Format},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = c.block(c.n);
        // Recovery checks the block against the key's length, so each builder must give exactly n
        // bytes.
        ASSERT_EQ(block.size(), c.n);
        SignedDynamicData out;
        const KeyResult r = recoverSignedDynamicData(identityKey(c.n), block, hex("AABB"), 0x05, out);
        EXPECT_EQ(r.failure, c.want) << toString(r.failure);
        // out is fresh for each case, so a failed recovery must leave iccDynamicData empty rather
        // than partly filled.
        if (c.want != KeyFailure::None) {
            EXPECT_TRUE(out.iccDynamicData.empty());
        }
    }
}

// The layout is the length 03, a 3-byte dynamic number, the CID 80, an 8-byte cryptogram and a
// 20-byte hash. end is 1+3+1+8+20 = 33, and the trailing EEEE is not counted.
TEST(CombinedDynamicData, SplitsItsFieldsOrRefusesShortData) {
    Bytes d = hex("03 AABBCC 80 1122334455667788");
    const Bytes hash(20, 0x5A);
    cardsim::append(d, hash);
    cardsim::append(d, hex("EEEE"));
    CombinedDynamicData c;
    ASSERT_TRUE(parseCombinedDynamicData(d, c));
    EXPECT_EQ(c.dynamicNumber, hex("AABBCC"));
    EXPECT_EQ(c.cid, 0x80);
    EXPECT_EQ(c.cryptogram, hex("1122334455667788"));
    EXPECT_EQ(c.transactionDataHash, hash);
    EXPECT_EQ(c.end, 33u);
    // Every prefix shorter than 33 bytes is refused, the empty one included.
    for (std::size_t cut = 0; cut < 33; ++cut) {
        const Bytes shorter(d.begin(), d.begin() + std::ptrdiff_t(cut));
        EXPECT_FALSE(parseCombinedDynamicData(shorter, c)) << cut;
    }
}

using CombinedChecks = KernelDatabase;

// The hash code must be the SHA-1 of the kernel's transaction data, the
// signed CID the answer's; the signed CID wins over a different one.
TEST_F(CombinedChecks, AcceptTheSignaturesCryptogramOnlyWhenHashAndCidAgree) {
    const Bytes transactionData = hex("0000000010000978 5A0112");
    struct Case {
        const char* what;
        std::uint8_t signedCid;
        const char* answerCid;  // null: the answer gave no 9F27
        bool sameData;
        CombinedCheck want;
        const char* cidAfter;
    } cases[] = {
        {"both agree", 0x40, "40", true, CombinedCheck::Accepted, "40"},
        {"other transaction data", 0x40, "40", false, CombinedCheck::HashDiffers, "40"},
        {"other CID", 0x40, "80", true, CombinedCheck::CidDiffers, "40"},
        {"no CID in the answer", 0x40, nullptr, true, CombinedCheck::CidDiffers, "40"},
        {"no CID in the answer, an AAC signed", 0x00, nullptr, true, CombinedCheck::CidDiffers, "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.Clear();
        // A null answerCid leaves 9F27 absent from the database for this case.
        if (c.answerCid != nullptr) put(&db, 0x9F27, hex(c.answerCid));
        CombinedDynamicData d;
        d.dynamicNumber = hex("1122");
        d.cid = c.signedCid;
        d.cryptogram = hex("0102030405060708");
        d.transactionDataHash = sha1(transactionData);
        // hex("00") hashes differently from transactionData, which gives HashDiffers.
        const Bytes used = c.sameData ? transactionData : hex("00");
        EXPECT_EQ(checkCombinedDynamicData(&db, d, used), c.want);
        const bool accepted = c.want == CombinedCheck::Accepted;
        // Only on acceptance do 9F4C and 9F26 receive the signed dynamic number and cryptogram;
        // otherwise they stay absent.
        EXPECT_EQ(valueOf(&db, 0x9F4C), accepted ? d.dynamicNumber : Bytes{});
        EXPECT_EQ(valueOf(&db, 0x9F26), accepted ? d.cryptogram : Bytes{});
        // In every case 9F27 ends as the signed CID, including when the answer gave 80 or no CID.
        EXPECT_EQ(valueOf(&db, 0x9F27), hex(c.cidAfter));
    }
}

// The first byte is the number's length. 01 and 09 are out of range, 04 followed by only three
// bytes overruns the data, and empty data has no length byte.
TEST(DynamicNumber, TakesTwoToEightBytesWithinTheData) {
    Bytes out;
    EXPECT_FALSE(dynamicNumberOf(hex("01AA"), out));
    EXPECT_TRUE(dynamicNumberOf(hex("02AABB"), out));
    EXPECT_FALSE(dynamicNumberOf(hex("09 AABBCCDDEEFF001122"), out));
    EXPECT_FALSE(dynamicNumberOf(hex("04AABBCC"), out));  // runs past the data
    EXPECT_FALSE(dynamicNumberOf({}, out));
}

}  // namespace
