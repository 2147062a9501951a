/*
 * Checks the MIFARE Classic model's access rules through its public calls: authentication ties a
 * key letter, a six-byte key and the card identifier to one sector, and reads, writes and value
 * operations succeed only inside that sector. The fixture personalises sector 1 (blocks 4 to 7)
 * with distinct A and B keys and makes block 5 a value block holding 1000, while other sectors
 * keep a key of six 0xFF bytes. Values are read back through decodeValue, which must accept the
 * resulting block layout.
 */
#include "cardsim/mifare_classic.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using cardsim::Bytes;
using cardsim::MifareClassic;

namespace {

const Bytes kUid = {0xA1, 0xB2, 0xC3, 0xD4};
const Bytes kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

struct MifareClassicTest : ::testing::Test {
    MifareClassic card{kUid};
    void SetUp() override {
        card.setKeys(1, kKeyA, kKeyB);
        card.setBlock(5, MifareClassic::valueBlock(1000, 5));
    }
    // Passes a key and an identifier for the card to compare against its own; the identifier
    // defaults to the card's real one.
    int auth(int block, char letter, const Bytes& key, const Bytes& uid = kUid) {
        return card.authenticate(block, letter, key.data(), uid.data(), uid.size());
    }
    // If the block is not a valid value block, the test fails here and 0 is returned.
    std::int32_t valueOf(int block) {
        std::int32_t v = 0;
        EXPECT_TRUE(MifareClassic::decodeValue(card.block(block), v));
        return v;
    }
};

TEST_F(MifareClassicTest, AuthenticationChecksKeyLetterKeyAndIdentifier) {
    struct Case { const char* what; int block; char letter; Bytes key; Bytes uid; int want; };
    const Case cases[] = {
        {"key A", 4, 'A', kKeyA, kUid, 0},
        {"key B", 7, 'B', kKeyB, kUid, 0},
        {"key B given as A", 4, 'A', kKeyB, kUid, MifareClassic::kAuthFailed},
        {"transport key on a personalised sector", 4, 'A', Bytes(6, 0xFF), kUid, MifareClassic::kAuthFailed},
        {"transport key on a fresh sector", 8, 'B', Bytes(6, 0xFF), kUid, 0},
        {"wrong identifier", 4, 'A', kKeyA, {1, 2, 3, 4}, MifareClassic::kAuthFailed},
        {"block past the card", 64, 'A', kKeyA, kUid, MifareClassic::kBadArgument},
        {"unknown key letter", 4, 'C', kKeyA, kUid, MifareClassic::kBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(auth(c.block, c.letter, c.key, c.uid), c.want);
    }
}

TEST_F(MifareClassicTest, ReadsAndWritesOnlyTheAuthenticatedSector) {
    std::uint8_t out[16] = {};
    EXPECT_EQ(card.readBlock(4, out), MifareClassic::kNotAuthenticated);
    ASSERT_EQ(auth(4, 'A', kKeyA), 0);
    const std::uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Authenticating on block 4 also opens blocks 6 and 7 of the same sector.
    EXPECT_EQ(card.writeBlock(6, data), 0);
    EXPECT_EQ(card.readBlock(6, out), 0);
    EXPECT_EQ(0, std::memcmp(out, data, 16));
    EXPECT_EQ(card.readBlock(8, out), MifareClassic::kNotAuthenticated);
    // Key A never reads back from the sector trailer; key B does.
    EXPECT_EQ(card.readBlock(7, out), 0);
    // Read back from the trailer, the key A bytes come out as zeros, while bytes 10 to 15 show key
    // B.
    EXPECT_EQ(Bytes(out, out + 6), Bytes(6, 0));
    EXPECT_EQ(Bytes(out + 10, out + 16), kKeyB);
    // A failed authentication ends the previous one.
    EXPECT_NE(auth(4, 'A', kKeyB), 0);
    EXPECT_EQ(card.readBlock(4, out), MifareClassic::kNotAuthenticated);
}

TEST_F(MifareClassicTest, ManufacturerBlockIsReadOnly) {
    // Sector 0 still uses the six-0xFF key.
    ASSERT_EQ(auth(0, 'A', Bytes(6, 0xFF)), 0);
    std::uint8_t out[16] = {};
    ASSERT_EQ(card.readBlock(0, out), 0);
    EXPECT_EQ(Bytes(out, out + 4), kUid);
    // Byte 4 is the XOR of the four identifier bytes.
    EXPECT_EQ(out[4], 0xA1 ^ 0xB2 ^ 0xC3 ^ 0xD4);
    EXPECT_EQ(card.writeBlock(0, out), MifareClassic::kBadArgument);
}

TEST_F(MifareClassicTest, DecrementTransferAndRestoreKeepTheValueFormat) {
    ASSERT_EQ(auth(5, 'B', kKeyB), 0);
    // operate takes the operation, source block, amount and target block: 1000 - 250 = 750,
    // written back to block 5.
    EXPECT_EQ(card.operate('-', 5, 250, 5), 0);
    EXPECT_EQ(valueOf(5), 750);
    // 750 + 50 = 800, transferred into block 6 instead of the source.
    EXPECT_EQ(card.operate('+', 5, 50, 6), 0);
    EXPECT_EQ(valueOf(6), 800);
    EXPECT_EQ(card.block(6)[12], 5) << "transfer keeps the source's address byte";
    // Copies block 6's value, 800, into block 4, another block of the same sector.
    EXPECT_EQ(card.restoreTransfer(6, 4), 0);
    EXPECT_EQ(valueOf(4), 800);
    // A value may go below zero, as on the card; the counter may not wrap.
    EXPECT_EQ(card.operate('-', 5, 1000, 5), 0);
    EXPECT_EQ(valueOf(5), -250);
    // Subtracting 2 from INT32_MIN + 1 would fall below INT32_MIN, which is refused.
    card.setBlock(5, MifareClassic::valueBlock(INT32_MIN + 1, 5));
    EXPECT_EQ(card.operate('-', 5, 2, 5), MifareClassic::kOverflow);
}

TEST_F(MifareClassicTest, ValueOperationsRefuseOtherBlocks) {
    ASSERT_EQ(auth(4, 'A', kKeyA), 0);
    // Block 4 is left without value format, so the restore into it later fails.
    card.setBlock(4, {});
    card.setBlock(6, MifareClassic::valueBlock(7, 6));
    auto broken = MifareClassic::valueBlock(7, 6);
    // One flipped byte is enough to make the block fail the value-format check.
    broken[5] ^= 0x01;
    card.setBlock(5, broken);
    EXPECT_EQ(card.operate('-', 5, 1, 5), MifareClassic::kNotValueBlock);
    EXPECT_EQ(card.operate('-', 7, 1, 7), MifareClassic::kBadArgument) << "sector trailer";
    EXPECT_EQ(card.operate('*', 6, 1, 6), MifareClassic::kBadArgument);
    EXPECT_EQ(card.operate('-', 6, -1, 6), MifareClassic::kBadArgument);
    // Block 9 belongs to sector 2, which this authentication does not cover.
    EXPECT_EQ(card.operate('-', 6, 1, 9), MifareClassic::kNotAuthenticated) << "transfer into another sector";
    EXPECT_EQ(card.restoreTransfer(4, 6), MifareClassic::kNotValueBlock);
    card.reset();
    EXPECT_EQ(card.operate('-', 6, 1, 6), MifareClassic::kNotAuthenticated) << "power loss ends authentication";
}

}  // namespace
