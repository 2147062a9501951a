/*
 * Tests DataExchange, which holds a script of recorded exchanges: pairs of a DEK and the DET that
 * answers it. A script is loaded from one count byte followed by records laid out as record()
 * builds them. GetDET returns the DET of the first record whose DEK matches the given one, leaving
 * unpredictable numbers aside. CompareTags matches trees by child name with a list of names whose
 * values are skipped. The tests cover loading and its failures, lookup order, the tree comparison,
 * and that debug output hides the card number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug_capture.h"
#include "kernel_core/data_exchange.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }
// Hex to raw bytes held in a string, the form tag names take here.
std::string N(const char* hex) {
    const Bytes b = H(hex);
    return std::string(b.begin(), b.end());
}

// One script record: the DEK length as two big-endian bytes, then the DEK, then the DET length and
// the DET laid out the same way. kDek1's 18 bytes give the prefix 00 12.
Bytes record(const Bytes& dek, const Bytes& det) {
    Bytes r = {std::uint8_t(dek.size() >> 8), std::uint8_t(dek.size())};
    r.insert(r.end(), dek.begin(), dek.end());
    r.push_back(std::uint8_t(det.size() >> 8));
    r.push_back(std::uint8_t(det.size()));
    r.insert(r.end(), det.begin(), det.end());
    return r;
}

class DataExchangeTest : public testing::Test {
protected:
    void TearDown() override { Tag::clearPool(); }
};

// DEK FF76 { FF8104 { 9F37 UN, 9F02 amount } }
const char* kDek1 = "FF760FFF81040B9F3704AABBCCDD9F020100";
// Differs from kDek1 only in the 9F37 value; kDek2 differs instead in the last amount byte.
const char* kDek1OtherUn = "FF760FFF81040B9F370411223344 9F020100";
const char* kDek2 = "FF760FFF81040B9F3704AABBCCDD9F020101";

TEST_F(DataExchangeTest, ScriptedAnswers) {
    DataExchange de;
    const Bytes first = H(kDek1);
    // With no records loaded, GetDET answers FFFFFFFF.
    EXPECT_EQ(de.GetDET(Tag::CreateFromTLV(first.data(), std::uint32_t(first.size()))), H("FFFFFFFF"))
        << "nothing loaded";
    // The first byte counts the records that follow.
    Bytes script = {2};
    for (const Bytes& r : {record(H(kDek1), H("FF7203DF0100")), record(H(kDek2), H("FF7203DF0101"))})
        script.insert(script.end(), r.begin(), r.end());
    ASSERT_EQ(de.LoadDEData(script.data(), int(script.size())), 0);
    EXPECT_EQ(de.deks->size(), 2u);
    const Bytes other = H(kDek1OtherUn);
    // Only the unpredictable number differs from the first record's DEK, so that record still
    // answers.
    EXPECT_EQ(de.GetDET(Tag::CreateFromTLV(other.data(), std::uint32_t(other.size()))), H("FF7203DF0100"));
    const Bytes second = H(kDek2);
    EXPECT_EQ(de.GetDET(Tag::CreateFromTLV(second.data(), std::uint32_t(second.size()))), H("FF7203DF0101"));

    EXPECT_EQ(de.LoadDEData(nullptr, 5), -1);
    EXPECT_EQ(de.deks->size(), 2u) << "a null buffer leaves the script";
    EXPECT_EQ(de.LoadDEData(script.data(), 0), -1);
    EXPECT_EQ(de.deks->size(), 2u) << "an empty buffer leaves the script";
    std::uint8_t zero[] = {0};
    EXPECT_EQ(de.LoadDEData(zero, 1), -1);
    EXPECT_TRUE(de.deks->empty()) << "a zero count empties it first";
    // A record that claims more bytes than the buffer holds.
    Bytes cut = {1, 0x00, 0x40, 0xFF, 0x76};
    // The count is 1 and the DEK length is 0x0040, 64 bytes, but only two bytes follow, so loading
    // fails and keeps no record.
    EXPECT_EQ(de.LoadDEData(cut.data(), int(cut.size())), -1);
    EXPECT_TRUE(de.deks->empty());
}

// Two records whose DEKs differ only in the unpredictable number: the first
// answers both.
TEST_F(DataExchangeTest, TheFirstMatchingRecordAnswers) {
    DataExchange de;
    Bytes script = {2};
    for (const Bytes& r : {record(H(kDek1OtherUn), H("FF7203DF0100")), record(H(kDek1), H("FF7203DF0101"))})
        script.insert(script.end(), r.begin(), r.end());
    ASSERT_EQ(de.LoadDEData(script.data(), int(script.size())), 0);
    for (const char* dek : {kDek1, kDek1OtherUn}) {
        const Bytes b = H(dek);
        // kDek1 equals the second record's DEK exactly, yet the first record answers because
        // unpredictable numbers are not compared.
        EXPECT_EQ(de.GetDET(Tag::CreateFromTLV(b.data(), std::uint32_t(b.size()))), H("FF7203DF0100")) << dek;
    }
}

TEST_F(DataExchangeTest, TreeComparison) {
    Tag* a = Tag::Create(N("FF8104"), H("9F0201005A0111"));
    Tag* b = Tag::Create(N("FF8104"), H("5A01119F020100"));
    // Children are matched by name, so their order does not matter.
    EXPECT_TRUE(DataExchange::CompareTags(a, b, {})) << "children found by name";
    Tag* c = Tag::Create(N("FF8104"), H("5A01119F0201005F2A020643"));
    // c holds a 5F2A child that a lacks.
    EXPECT_FALSE(DataExchange::CompareTags(a, c, {}));
    // An extra child in the first tree, of a name the other holds: only the
    // count tells them apart.
    EXPECT_FALSE(DataExchange::CompareTags(Tag::Create(N("FF8104"), H("9F0201005A01115A0111")), b, {}));
    Tag* d = Tag::Create(N("FF8104"), H("5A01129F020100"));
    EXPECT_FALSE(DataExchange::CompareTags(a, d, {}));
    // The third argument lists names whose values are skipped: with 5A in it, the values 11 and 12
    // no longer differ.
    EXPECT_TRUE(DataExchange::CompareTags(a, d, {N("5A")}));
    EXPECT_FALSE(DataExchange::CompareTags(a, nullptr, {}));
    EXPECT_FALSE(DataExchange::CompareTags(a, Tag::Create(N("FF8105"), H("5A0111")), {}));
    // Two tags of the same name with no value are equal; a value against no value is not.
    EXPECT_TRUE(DataExchange::CompareTags(Tag::Create(N("5A")), Tag::Create(N("5A")), {}));
    EXPECT_FALSE(DataExchange::CompareTags(Tag::Create(N("5A"), H("01")), Tag::Create(N("5A")), {}));

    // Each child is compared with the other tree's first child of its name,
    // not with the child at its own position: with a repeated name the two
    // readings part, and the comparison is not symmetric.
    Tag* twice = Tag::Create(N("FF8104"), H("5A01115A0111"));
    Tag* thenOther = Tag::Create(N("FF8104"), H("5A01115A0122"));
    EXPECT_TRUE(DataExchange::CompareTags(twice, thenOther, {})) << "both 5A of the first met the other's first 5A";
    EXPECT_FALSE(DataExchange::CompareTags(thenOther, twice, {})) << "its second 5A (22) met the other's first (11)";
}

TEST_F(DataExchangeTest, DekComparisonNeutralisesUnpredictableNumbers) {
    const Bytes one = H(kDek1), two = H(kDek1OtherUn), three = H(kDek2);
    Tag* a = Tag::CreateFromTLV(one.data(), std::uint32_t(one.size()));
    Tag* b = Tag::CreateFromTLV(two.data(), std::uint32_t(two.size()));
    Tag* c = Tag::CreateFromTLV(three.data(), std::uint32_t(three.size()));
    EXPECT_TRUE(DataExchange::CompareDEKs(a, b));
    // CompareDEKs changes its arguments: the unpredictable number inside FF8104 is now FFFFFFFF.
    EXPECT_EQ(a->Find(N("FF8104"))->Find(N("9F37"))->value, H("FFFFFFFF"));
    // kDek2's amount differs, and neutralising does not hide that.
    EXPECT_FALSE(DataExchange::CompareDEKs(a, c));
    EXPECT_FALSE(DataExchange::CompareDEKs(a, nullptr));
}

// The exchanges a script holds may carry card data: with debug output on,
// loading and comparing them shows none of it in clear.
TEST_F(DataExchangeTest, DumpsShowNoCardData) {
    // The FF8104 in this DEK holds a 5A card number and a 9C byte.
    const char* withPan = "FF7611FF81040D5A0854133300890100119C0100";
    kernel_test::DebugCapture capture;
    DataExchange de;
    const Bytes script = [&] {
        Bytes s = {1};
        const Bytes r = record(H(withPan), H("FF7203DF0100"));
        s.insert(s.end(), r.begin(), r.end());
        return s;
    }();
    // LoadDEData takes a non-const pointer, hence the cast.
    ASSERT_EQ(de.LoadDEData(const_cast<std::uint8_t*>(script.data()), int(script.size())), 0);
    const Bytes dek = H(withPan);
    EXPECT_TRUE(DataExchange::CompareDEKs(Tag::CreateFromTLV(dek.data(), std::uint32_t(dek.size())),
                                          Tag::CreateFromTLV(dek.data(), std::uint32_t(dek.size()))));
    const std::string out = capture.text();
    EXPECT_NE(out.find("DataToSend1 GetTLV"), std::string::npos) << "debug lines were written";
    // Debug output must have been written first, so an absent card number is not just absent
    // output.
    EXPECT_FALSE(kernel_test::showsInClear(out, "5413330089010011")) << kernel_test::linesShowing(out, "5413330089010011");
}

}  // namespace
