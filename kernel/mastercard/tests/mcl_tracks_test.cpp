// Track data assembly at digit level.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

const char* kTrack2 = "5413330089010011D49122010000000000000F";  // separator: high nibble of byte 9

// Each instance builds and starts its own harness, so tags put in one case never reach another;
// put decodes its value from hex before storing it under the tag.
struct TrackKernel {
    TrackKernel() { h.start(h.makeAct(nullptr, {}, {})); }
    void put(std::uint32_t name, const std::string& value) {
        h.database.SetTag(Tag::Create(tagName(name), hex(value), true));
    }
    KernelHarness h;
};

// Nibble 2i is the high nibble of byte i; a read beyond the bytes gives 0 and a write there is
// dropped, so of the two writes only the one at index 1 changes "1234", to "1A34".
TEST(MclTracks, NibbleAccessStaysInsideTheBytes) {
    Bytes b = hex("1234");
    EXPECT_EQ(Mcl::GetNb(b, 0), 1);
    EXPECT_EQ(Mcl::GetNb(b, 3), 4);
    EXPECT_EQ(Mcl::GetNb(b, 4), 0);
    Mcl::PutNb(b, 1, 0xA);
    Mcl::PutNb(b, 9, 0xA);
    EXPECT_EQ(hexOf(b), "1A34");
}

// The discretionary data begin seven digits after the separator; with no separator, fewer than
// seven digits after it, or no bytes at all, ok comes back false.
TEST(MclTracks, Track2DiscretionaryDataAndItsAbsence) {
    bool ok = false;
    EXPECT_EQ(hexOf(Mcl::getDiscretionaryDataFromTrack2(hex(kTrack2), ok)), "0000000000000F");
    EXPECT_TRUE(ok);
    Mcl::getDiscretionaryDataFromTrack2(hex("5413330089010011"), ok);
    EXPECT_FALSE(ok);
    Mcl::getDiscretionaryDataFromTrack2(hex("5413330089010011D49122"), ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Mcl::getDiscretionaryDataFromTrack2(hex("5413330089010011D4912201"), ok).empty());
    EXPECT_TRUE(ok) << "the track ends right after the service code";
    Mcl::getDiscretionaryDataFromTrack2(Bytes{}, ok);
    EXPECT_FALSE(ok);
    // A 15-digit PAN puts the separator in a low nibble, so the data start mid-byte: the digits 1,
    // 2 and the pad F after the service code come back as the single byte 12.
    EXPECT_EQ(hexOf(Mcl::getDiscretionaryDataFromTrack2(hex("541333008901001D491220112F"), ok)), "12");
    EXPECT_TRUE(ok);
}

// In track 1 either field after the second caret may be replaced by another caret, and the data
// follow what is left; seven field characters with nothing after them give empty data with ok
// true, while fewer give ok false.
TEST(MclTracks, Track1DiscretionaryDataWithMissingFields) {
    struct Case {
        const char* track;
        bool ok;
        const char* dd;
    } cases[] = {
        {"B5413330089010011^CARDHOLDER/TEST^4912201123456", true, "123456"},
        {"B5413330089010011^CARDHOLDER/TEST^4912^123456", true, "123456"},
        {"B5413330089010011^CARDHOLDER/TEST^^201123456", true, "123456"},
        {"B5413330089010011^CARDHOLDER/TEST^^^123456", true, "123456"},
        {"B5413330089010011^CARDHOLDER/TEST^4912201", true, ""},
        {"B5413330089010011^CARDHOLDER/TEST^4912", false, ""},
        {"B5413330089010011^CARDHOLDER/TEST", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // ok starts opposite to the expected result, so a call that leaves it untouched fails the
        // check.
        bool ok = !c.ok;
        const std::string t(c.track);
        const Bytes dd = Mcl::getDiscretionaryDataFromTrack1(Bytes(t.begin(), t.end()), ok);
        EXPECT_EQ(ok, c.ok) << c.track;
        EXPECT_EQ(std::string(dd.begin(), dd.end()), c.dd) << c.track;
    }
}

TEST(MclTracks, Track2CarriesCvc3UnpredictableNumberCounterAndDigitCount) {
    {
        // Worked case: map 0038 sets bits 3 to 5. Counting back from the last digit before the
        // pad, offset 0 takes d=7 and offsets 3, 4 and 5 take the CVC3 123, lowest digit first,
        // giving 0000000123007F.
        TrackKernel k;
        k.put(0x9F6B, kTrack2);
        k.put(0x9F65, "0038");
        k.put(0x9F61, "007B");  // 123
        k.put(0x9F66, "0000");
        k.h.mcl.nUN = 0;
        k.h.mcl.assembleTrack2Data(7);
        EXPECT_EQ(hexOf(k.h.dbValue(0x9F6B)), "5413330089010011D4912201" "000000" "01" "23" "00" "7F");
    }
    {
        // Map 0F00 sets bits 8 to 11. With NATC 2, the ATC's last two digits 5 and 8 go to bits 11
        // and 10; with nUN 2, the number's lowest digits 4 and 3 go to bits 8 and 9, giving
        // 0583400000009F.
        TrackKernel k;
        k.put(0x9F6B, kTrack2);
        k.put(0x9F65, "0000");
        k.put(0x9F66, "0F00");
        k.put(0x9F6A, "00001234");
        k.put(0x9F67, "02");
        k.put(0x9F36, "0102");  // 258
        k.h.mcl.nUN = 2;
        k.h.mcl.assembleTrack2Data(9);
        EXPECT_EQ(hexOf(k.h.dbValue(0x9F6B)), "5413330089010011D4912201" "058340000000" "9F");
    }
}

// Each dynamic value lands on the digit positions its bit map names, counted
// back from the last digit of the discretionary data, which gets d.
struct TrackCase {
    const char* what;
    const char* track;  // Track 2 Data (hex) or Track 1 Data (text)
    // Bit maps and values are hex strings; the track 1 maps are six bytes and the track 2 maps
    // two.
    const char* pcvc3;
    const char* cvc3;
    const char* punatc;
    const char* un;     // 9F6A
    const char* natc;
    const char* atc;
    // nUN is set directly on the kernel rather than as a tag, and caps how many number digits are
    // written.
    std::uint8_t nUN;
    // d is the digit written at offset 0, the last digit of the discretionary data.
    std::uint8_t d;
    const char* want;
};

// The fourth case has a 15-digit PAN and no pad, so the last data digit is the track's last
// nibble; the fifth has three data digits, so its all-ones maps fill only the two positions before
// d=2.
const TrackCase kTrack2Cases[] = {
    {"CVC3 in the three digits before the last", kTrack2, "000E", "007B", "0000", "00000000", "00", "0000", 0, 4,
     "5413330089010011D4912201" "000000000" "1234" "F"},
    {"counter digits from the highest bit down, number digits from the lowest up", kTrack2, "000E", "007B", "07F0",
     "00009240", "03", "002A", 4, 4, "5413330089010011D4912201" "00" "042" "9240" "123" "4" "F"},
    {"no counter digits with NATC 0", kTrack2, "0000", "0000", "00F0", "00001234", "00", "FFFF", 4, 0,
     "5413330089010011D4912201" "00000" "1234" "000" "0" "F"},
    {"separator in a low nibble, no F", "541333008901001D49122019876543", "0006", "0102", "0000", "00000000", "00",
     "0000", 0, 7, "541333008901001D4912201" "9876" "58" "7"},
    {"maps wider than the discretionary data write inside it only", "5413330089010011D4912201123F", "FFFF", "FFFF",
     "0000", "00000000", "00", "0000", 0, 2, "5413330089010011D4912201" "532" "F"},
    {"no number digits when nUN is 0, whatever the map", kTrack2, "0000", "0000", "00FF", "12345678", "00", "0000", 0,
     6, "5413330089010011D4912201" "000000000000" "6" "F"},
    {"only the nUN lowest number digits", kTrack2, "0000", "0000", "00FF", "12345678", "00", "0000", 3, 3,
     "5413330089010011D4912201" "0000000000" "673" "F"},
};

TEST(MclTracks, Track2DigitsLandWhereTheMapsSay) {
    for (const TrackCase& c : kTrack2Cases) {
        // SCOPED_TRACE adds the case's description to any failure inside the loop body.
        SCOPED_TRACE(c.what);
        TrackKernel k;
        k.put(0x9F6B, c.track);
        k.put(0x9F65, c.pcvc3);
        k.put(0x9F61, c.cvc3);
        k.put(0x9F66, c.punatc);
        k.put(0x9F6A, c.un);
        k.put(0x9F67, c.natc);
        k.put(0x9F36, c.atc);
        k.h.mcl.nUN = c.nUN;
        k.h.mcl.assembleTrack2Data(c.d);
        EXPECT_EQ(hexOf(k.h.dbValue(0x9F6B)), c.want);
    }
}

// Track 1 digits are characters, so d and the written digits appear as text; in the second and
// third cases the data start after the caret that stands in for a field.
const TrackCase kTrack1Cases[] = {
    {"all three values", "B5413330089010011^CARD/TEST^491220100000000000000", "00000000000E", "007B",
     "0000000007F0", "00009240", "03", "002A", 4, 4, "B5413330089010011^CARD/TEST^4912201" "000" "042" "9240" "123" "4"},
    {"service code replaced by a separator", "B5413330089010011^CARD/TEST^4912^0000000", "000000000038", "007B",
     "000000000000", "00000000", "00", "0000", 0, 5, "B5413330089010011^CARD/TEST^4912^0123005"},
    {"expiry date replaced by a separator", "B5413330089010011^CARD/TEST^^2010000000", "000000000038", "007B",
     "000000000000", "00000000", "00", "0000", 0, 5, "B5413330089010011^CARD/TEST^^2010123005"},
    {"no discretionary data: nothing written", "B5413330089010011^CARD/TEST^4912201", "00000000000E", "007B",
     "000000000000", "00000000", "00", "0000", 0, 4, "B5413330089010011^CARD/TEST^4912201"},
};

TEST(MclTracks, Track1DigitsLandWhereTheMapsSay) {
    for (const TrackCase& c : kTrack1Cases) {
        SCOPED_TRACE(c.what);
        TrackKernel k;
        const std::string t = c.track;
        // Track 1 is stored as raw characters rather than through put, which would read the text
        // as hex.
        k.h.database.SetTag(Tag::Create(tagName(0x56), Bytes(t.begin(), t.end()), true));
        k.put(0x9F62, c.pcvc3);
        k.put(0x9F60, c.cvc3);
        k.put(0x9F63, c.punatc);
        k.put(0x9F6A, c.un);
        k.put(0x9F64, c.natc);
        k.put(0x9F36, c.atc);
        k.h.mcl.nUN = c.nUN;
        k.h.mcl.AssembleTrack1Data(c.d);
        const Bytes v = k.h.dbValue(0x56);
        EXPECT_EQ(std::string(v.begin(), v.end()), c.want);
    }
}

// All-ones maps, NATC 15 and nUN 8 ask for more positions than the 13 data digits hold; the
// prefix, the length, and the final d=3 with its pad must stay as they were.
TEST(MclTracks, CardValuesNeverMoveWritesOutsideTheDiscretionaryData) {
    TrackKernel k;
    k.put(0x9F6B, kTrack2);
    k.put(0x9F65, "FFFF");
    k.put(0x9F61, "FFFF");
    k.put(0x9F66, "FFFF");
    k.put(0x9F6A, "12345678");
    k.put(0x9F67, "0F");  // more counter digits than there are
    k.put(0x9F36, "FFFF");
    k.h.mcl.nUN = 8;
    k.h.mcl.assembleTrack2Data(3);
    const std::string out = hexOf(k.h.dbValue(0x9F6B));
    EXPECT_EQ(out.substr(0, 24), "5413330089010011D4912201");
    EXPECT_EQ(out.size(), std::string(kTrack2).size());
    EXPECT_EQ(out.substr(36), "3F");

    // Without a separator there are no discretionary data, and the track is left unchanged.
    TrackKernel none;
    none.put(0x9F6B, "5413330089010011");  // no separator
    none.h.mcl.assembleTrack2Data(3);
    EXPECT_EQ(hexOf(none.h.dbValue(0x9F6B)), "5413330089010011");
}

// The step tells where the discretionary data begin, as for track 2.
TEST(MclTracks, Track1CarriesCvc3AsCharacters) {
    // The data start at index 39, just after the caret that replaces the service code (17 + 1 + 15
    // + 1 + 4 + 1 characters), and run for the seven zeros.
    TrackKernel k;
    const std::string t = "B5413330089010011^CARDHOLDER/TEST^4912^0000000";
    k.h.database.SetTag(Tag::Create(tagName(0x56), Bytes(t.begin(), t.end()), true));
    k.put(0x9F62, "000000000038");
    k.put(0x9F60, "007B");
    kernel_test::DebugCapture capture;
    k.h.mcl.AssembleTrack1Data(5);
    const Bytes v = k.h.dbValue(0x56);
    EXPECT_EQ(std::string(v.begin(), v.end()), "B5413330089010011^CARDHOLDER/TEST^4912^0123005");
    EXPECT_NE(capture.text().find("dstart = 39, dsz = 7"), std::string::npos) << capture.text();
}

// After the service code come one digit from 8F, one from DF8307, five and three digits from
// DF8302, and three from DF8306 capped at 999, then an F pad.
TEST(MclTracks, Track2EquivalentDataCarriesRelayResistanceValues) {
    TrackKernel k;
    k.put(0x57, kTrack2);
    k.put(0x8F, "05");
    k.put(0xDF8307, "01");
    k.put(0xDF8302, "01233039");  // 12345 and 035
    k.put(0xDF8306, "3039");      // 12345 / 10 is above 999
    k.h.mcl.AssembleTrack2EquivalentData(false);
    EXPECT_EQ(hexOf(k.h.dbValue(0x57)), "5413330089010011D4912201" "5112345035999F");

    // With no separator, the track is left unchanged.
    TrackKernel none;
    none.put(0x57, "5413330089010011");
    none.h.mcl.AssembleTrack2EquivalentData(false);
    EXPECT_EQ(hexOf(none.h.dbValue(0x57)), "5413330089010011");

    // Six digits after the separator are no expiry date and service code:
    // the track stays; seven are, and the new data follow them.
    TrackKernel six;
    six.put(0x57, "5413330089010011D491220F");
    six.h.mcl.AssembleTrack2EquivalentData(false);
    EXPECT_EQ(hexOf(six.h.dbValue(0x57)), "5413330089010011D491220F");
    // With 8F, DF8307 and DF8306 absent, their digits come out as zeros.
    TrackKernel seven;
    seven.put(0x57, "5413330089010011D4912201");
    seven.put(0xDF8302, "01233039");
    seven.h.mcl.AssembleTrack2EquivalentData(false);
    EXPECT_EQ(hexOf(seven.h.dbValue(0x57)), "5413330089010011D4912201" "0012345035000F");
}

// The PAN is long above 16 digits: counted before the separator of 57, or
// from the length of 5A after the second GENERATE AC. The entropy's byte 2
// goes in only beside a PAN of at most 16 digits, and before the time.
TEST(MclTracks, Track2EquivalentDataFollowsThePanLength) {
    // The pad F is added only when the total digit count is odd: 25 + 10 = 35 in the first case
    // gets one, 25 + 13 = 38 in the second gets none, and a CA index of 0A gives the digit 0.
    struct Case {
        const char* what;
        const char* track;
        const char* pan;  // 5A
        const char* ca;   // 8F
        bool second;
        const char* want;
    } cases[] = {
        {"17 digits before the separator", "54133300890100112D4912201000000000", "5413330089010011", "05", false,
         "54133300890100112D4912201" "5112345999" "F"},
        {"17 digits, 5A of 8 bytes after the second GENERATE AC", "54133300890100112D4912201000000000",
         "5413330089010011", "05", true, "54133300890100112D4912201" "5112345000999"},
        {"16 digits, 5A of 10 bytes after the second GENERATE AC", kTrack2, "5413330089010011FFFF", "05", true,
         "5413330089010011D4912201" "5112345999"},
        {"CA index above 9", kTrack2, "5413330089010011", "0A", false, "5413330089010011D4912201" "0112345035999F"},
        {"separator in a low nibble", "541333008901001D49122010000000", "541333008901001F", "05", false,
         "541333008901001D4912201" "5112345035999"},
    };
    // Every case puts the same DF8307, DF8302 and DF8306 values, so only the PAN length, the CA
    // index and the pad vary between them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackKernel k;
        k.put(0x57, c.track);
        k.put(0x5A, c.pan);
        k.put(0x8F, c.ca);
        k.put(0xDF8307, "01");
        k.put(0xDF8302, "01233039");
        k.put(0xDF8306, "3039");
        k.h.mcl.AssembleTrack2EquivalentData(c.second);
        EXPECT_EQ(hexOf(k.h.dbValue(0x57)), c.want);
    }
}

// The new track's steps show in the debug output as the lab reads them,
// the PAN masked.
TEST(MclTracks, Track2EquivalentDataStepsAreDumpedMasked) {
    TrackKernel k;
    k.put(0x57, kTrack2);
    k.put(0xDF8302, "01233039");
    kernel_test::DebugCapture capture;
    k.h.mcl.AssembleTrack2EquivalentData(false);
    const std::string out = capture.text();
    // Only the starts of two step labels are searched; the first must come before the second.
    const std::size_t first = out.find("nted 0-1: "), second = out.find("nted 2: ");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    // The test fails if any debug line shows the PAN unmasked; on failure it prints the lines that
    // show it.
    EXPECT_FALSE(kernel_test::showsInClear(out, "5413330089010011"))
        << kernel_test::linesShowing(out, "5413330089010011");
}

}  // namespace
