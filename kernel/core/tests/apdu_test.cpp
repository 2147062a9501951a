/*
 * Checks that each Apdu builder returns a pooled tag named CA holding the exact command bytes,
 * that builders refuse data longer than a one-byte Lc can state, and that GetSW12 reads the status
 * word from the last two bytes of a response.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_core/apdu.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

class ApduTest : public testing::Test {
protected:
    // Built command tags stay in the Tag pool, so clearing it keeps one test's tags out of the
    // next.
    void TearDown() override { Tag::clearPool(); }
};

TEST_F(ApduTest, CommandsByteExact) {
    const Bytes pin = H("2412345FFFFFFFFF");
    const Bytes ten = H("00112233445566778899");
    // Read record puts the SFI in P2 as sfi << 3 | 4, so (1, 2) gives P2 0x14. Get data puts a
    // two-byte tag in P1 P2, a one-byte tag in P2 with P1 zero, and leaves both zero for a
    // three-byte tag.
    struct Case {
        const char* what;
        Tag* tag;
        const char* want;
    } cases[] = {
        {"select ppse", Apdu::MakeSelectPpse(), "00A404000E325041592E5359532E444446303100"},
        {"select", Apdu::MakeSelect(H("A0000000041010")), "00A4040007A000000004101000"},
        {"select next", Apdu::MakeSelectNext(H("A0000000041010")), "00A4040207A000000004101000"},
        {"gpo", Apdu::MakeGetProcessingOptions(H("8300")), "80A8000002830000"},
        {"read record", Apdu::MakeReadRecord(1, 2), "00B2011400"},
        {"get data two bytes", Apdu::MakeGetData(std::string("\x9F\x36", 2)), "80CA9F3600"},
        {"get data one byte", Apdu::MakeGetData(std::string("\x5A", 1)), "80CA005A00"},
        {"get data three bytes", Apdu::MakeGetData(std::string("\xDF\x81\x01", 3)), "80CA000000"},
        {"put data", Apdu::MakePutData(H("9F4F"), H("0102")), "80DA9F4F020102"},
        {"generate ac", Apdu::MakeGenerateAC(0x40, H("0102")), "80AE400002010200"},
        {"verify", Apdu::MakeVerify(0x80, pin), "0020008008 2412345FFFFFFFFF"},
        {"get challenge", Apdu::MakeGetChallenge(), "0084000000"},
        {"internal authenticate", Apdu::MakeInternalAuthenticate(H("01020304")), "008800000401020304 00"},
        {"external authenticate", Apdu::MakeExternalAuthenticate(ten), "008200000A00112233445566778899"},
        {"external authenticate, empty data", Apdu::MakeExternalAuthenticate(Bytes()), "00820000"},
        {"cccs", Apdu::MakeComputeCryptographicChecksum(H("01")), "802A8E80010100"},
        {"rrp", Apdu::MakeExchangeRelayResistanceData(H("01020304")), "80EA00000401020304 00"},
        {"recover ac", Apdu::MakeRecoverAC(H("AA")), "80D0000001AA00"},
        {"mag stripe", Apdu::MakeGetMagStripeData(0x01, H("AA")), "80D0010001AA00"},
        {"perform", Apdu::MakePerformTransaction(H("AA")), "80A6000001AA00"},
        {"complete, empty data", Apdu::MakeCompleteTransaction(Bytes()), "80AA000000"},
        {"echo", Apdu::MakeEcho(), "80DF000000"},
        {"echo with data", Apdu::MakeEcho(0x02, H("AA")), "80DF020001AA00"},
        {"spi", Apdu::MakeSpi(H("AA")), "801A000001AA00"},
    };
    for (auto& c : cases) {
        ASSERT_NE(c.tag, nullptr) << c.what;
        EXPECT_EQ(c.tag->GetName(), tagname::CA) << c.what;
        EXPECT_EQ(c.tag->value, H(c.want)) << c.what;
        // Each command must come from the pool so that TearDown's clear reaches it.
        EXPECT_TRUE(c.tag->IsPooled());
    }
}

TEST_F(ApduTest, DataBeyondShortLcIsRefused) {
    EXPECT_EQ(Apdu::MakeGenerateAC(0x80, Bytes(256, 1)), nullptr);
    EXPECT_EQ(Apdu::MakePutData(H("9F4F"), Bytes(300, 1)), nullptr);
    EXPECT_EQ(Apdu::MakeExternalAuthenticate(Bytes(256, 1)), nullptr);
    // 255 is the largest length Lc can hold: 4 header bytes, Lc (0xFF at index 4), 255 data bytes
    // and Le make 261 bytes.
    Tag* max = Apdu::MakeGenerateAC(0x80, Bytes(255, 1));
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->value.size(), 4u + 1 + 255 + 1);
    EXPECT_EQ(max->value[4], 0xFF);
}

TEST(ApduStatus, StatusWord) {
    EXPECT_EQ(Apdu::GetSW12(H("6F10AABB9000")), 0x9000);
    EXPECT_EQ(Apdu::GetSW12(H("6A82")), 0x6A82);
    // A response shorter than two bytes has no status word and reads as 0.
    EXPECT_EQ(Apdu::GetSW12(H("90")), 0);
    EXPECT_EQ(Apdu::GetSW12(Bytes()), 0);
    // These calls are only run; Start is expected to return true.
    Apdu::Init();
    EXPECT_TRUE(Apdu::Start());
    Apdu::Stop();
    Apdu::Done();
    Apdu::PrintTimestamp("x");
}

}  // namespace
