/*
 * Checks the crypto primitives against fixed vectors. AES and two-key DES encrypt a block in
 * place, HSHA1 writes a 20-byte digest, and RSAPUB raises a modulus-length input to a public
 * exponent and refuses input not below the modulus. The Utils helpers are checked for big-endian
 * reads and writes, hex text, building a time from packed month, day, minute and second bytes,
 * sleeping, and random names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kernel_core/crypto.h"
#include "kernel_core/tag.h"
#include "zone_guard.h"

namespace {

// A 1024-bit test key and a message below its modulus.
const char* const RSA_N = "CE13BB970BAA1B406B88515A41444BA473C9ADDBA83EC3BE8DBCB35B0FAE43C607698C0519791C0BF9ED4307C31436E2AB38A508359118D565A86FA2F3AC884A9E6C9A96A5C8E855E4C51A0C2017F4AF3E629E7DF91D0F0AFC79A43A8CF0A8450EDF94DDCE5AFAB3A1DB98A67E07430DBE3C7FD89CA20EEEBB4AE3E459CD339F";
// The leading zero bytes keep this message below RSA_N, which starts with CE.
const char* const RSA_M = "0000000000000000000000000000000000006ABBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB0102030405060708BC";
const char* const RSA_C3 = "B8BC1F644A5122C6E74C4B4BD8FEC52AE85719ED751D81E2D07392949957EFC4A5FD61337B1F5C8100AFF5A004D5B7B18A368D01755ECAA7171DF1330D9F835ABFCB204955DA6E903BFDDDF88D2F616CC07F8F197C01E50E4B5FF9CA36CEEC54619978E534A154526DAB318BF4903395676E75422828DA85C428ECE4E8524266";
const char* const RSA_C65537 = "11962CB5C01D7B91AA8FFC27E82515A59F60A815082E318F0D20BA3120E468C9F4E96418A759CA629A696EAE76BBFA5E03EACA57C4F8D045A5E27BB7941392ABC1927481CFD170BA960387E97B6EAEA49CD65D06EA21D126B492A8856747F426F5D045EF17A148A026C2D83AA329906873B290E7582720EBEC93796A42D9842D";

std::vector<byte> hex(const char* text) { return Tag::StringToHex(std::string(text)); }

TEST(Crypto, AesMatchesFips197Example) {
    auto key = hex("000102030405060708090a0b0c0d0e0f");
    auto block = hex("00112233445566778899aabbccddeeff");
    Crypto::AES(key.data(), block.data());
    EXPECT_EQ(block, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(Crypto, Des2WithEqualHalvesIsSingleDes) {
    auto key = hex("133457799BBCDFF1");
    auto block = hex("0123456789ABCDEF");
    // Two-key DES encrypts with the left half, decrypts with the right and encrypts with the left
    // again. With equal halves the first two steps cancel, leaving a single DES encryption.
    Crypto::DES2(key.data(), key.data(), block.data());
    EXPECT_EQ(block, hex("85E813540F0AB405"));
}

// Two distinct halves: the value was computed with an independent TDES
// implementation (python cryptography, TripleDES ECB with K1 K2 K1).
TEST(Crypto, Des2UsesLeftRightLeft) {
    auto left = hex("0123456789ABCDEF");
    auto right = hex("FEDCBA9876543210");
    auto block = hex("4E6F772069732074");
    Crypto::DES2(left.data(), right.data(), block.data());
    EXPECT_EQ(Tag::HexToString(block), "D80A0D8B2BAE5E4E");
}

TEST(Crypto, Sha1MatchesPublishedDigests) {
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    for (auto& c : cases) {
        byte digest[20];
        std::vector<byte> data(c.in.begin(), c.in.end());
        // HSHA1 returns 0 on success; the empty string case hashes zero bytes.
        EXPECT_EQ(Crypto::HSHA1(data.data(), unsigned(data.size()), digest), 0);
        EXPECT_EQ(Utils::HexToString(digest, 20), c.digest) << c.in;
    }
}

// Key and expected values computed with Python's pow(m, e, n).
TEST(Crypto, RsaPublicOperation) {
    auto n = hex(RSA_N);
    auto e = hex("03");
    auto m = hex(RSA_M);
    std::vector<byte> out(n.size());
    // RSAPUB returns 1 on success and writes a result as long as the modulus into out; no message
    // length is passed, so the message is taken at that same length.
    EXPECT_EQ(Crypto::RSAPUB(n.data(), unsigned(n.size()), e.data(), unsigned(e.size()), m.data(), out.data()), 1);
    EXPECT_EQ(Tag::HexToString(out), RSA_C3);
    auto e2 = hex("010001");
    // out is reused, so this second call overwrites the exponent-3 result.
    EXPECT_EQ(Crypto::RSAPUB(n.data(), unsigned(n.size()), e2.data(), unsigned(e2.size()), m.data(), out.data()), 1);
    EXPECT_EQ(Tag::HexToString(out), RSA_C65537);
}

TEST(Crypto, RsaRefusesInputNotBelowModulus) {
    auto n = hex(RSA_N);
    auto e = hex("03");
    std::vector<byte> out(n.size());
    std::vector<byte> in = n;
    // The input equals the modulus, which is not below it, so RSAPUB returns 0.
    EXPECT_EQ(Crypto::RSAPUB(n.data(), unsigned(n.size()), e.data(), 1, in.data(), out.data()), 0);
}

TEST(Utils, BigEndianAndHex) {
    const byte b[] = {0x01, 0x02, 0x03, 0x04};
    // Big-endian: 01 02 03 is 0x010203, which is 66051.
    EXPECT_EQ(Utils::read_uint24(b), 66051u);
    EXPECT_EQ(Utils::read_uint16(b), 0x0102u);
    EXPECT_EQ(Utils::read_uint32(b), 0x01020304u);
    byte out[4] = {0};
    // Only the low three bytes are written, so the top byte AA is dropped.
    Utils::write_uint24(0xAABBCCDD, out);
    EXPECT_EQ(Utils::HexToString(out, 3), "BBCCDD");
    Utils::write_uint32(0x01020304, out);
    EXPECT_EQ(Utils::read_uint32(out), 0x01020304u);
    Utils::write_uint16(0xFFEE, out);
    EXPECT_EQ(Utils::read_uint16(out), 0xFFEEu);
    const byte h[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(Utils::HexToString(h, 3), "00AB7F");
    EXPECT_EQ(Utils::HexToString(h, 0), "");
    EXPECT_EQ(Utils::HexToString(h, -1), "");
}

// Year 2000 at local time; the bytes are plain numbers, the month counted
// from 0. Read in UTC here so the seconds are known.
TEST(Utils, TimeFromBcdTakesTheBytesAsPlainNumbers) {
    // TZ is UTC for this scope, so the local-time conversion gives fixed seconds.
    const kernel_test::ZoneGuard utc("UTC");
    EXPECT_EQ(Utils::time_from_bcd(0x0001, 0x0000), 946684800);  // 1 January, 00:00:00
    EXPECT_EQ(Utils::time_from_bcd(0x0110, 0x0000), 950659200);  // 16 February: 0x10 is 16, not 10
    // 0x0B1F is month 11, December, day 31, and 0x3B3B is 59 minutes 59 seconds: 946684800 + 365 ×
    // 86400 + 59 × 60 + 59 = 978224399.
    EXPECT_EQ(Utils::time_from_bcd(0x0B1F, 0x3B3B), 978224399);  // 31 December, 00:59:59
}

TEST(Utils, SleepReturnsAtOnceForNonPositive) {
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(0);
    sleep_ms(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    sleep_ms(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Utils, RandomNameIsSixteenHexDigits) {
    const std::string a = random_name();
    EXPECT_EQ(a.size(), 16u);
    // Sixteen hex digits parse to eight bytes.
    EXPECT_EQ(Tag::StringToHex(a).size(), 8u);
    EXPECT_EQ(rediscoverForMir(), 0);
}

}  // namespace
