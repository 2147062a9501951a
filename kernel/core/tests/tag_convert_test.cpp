/*
 * Checks Tag's static conversion helpers: hex text to bytes and back, BCD bytes to reversed
 * digits, right-aligned copying of digits or characters under an optional position bitmap, and
 * differences between packed dates and times. Table-driven cases feed fresh byte vectors to each
 * call and compare the destination as hex text. Date and time differences are run with a fixed
 * time zone so that the expected seconds hold on any machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "zone_guard.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;
// Builds byte vectors from hex text for inputs and expected values.
Bytes H(const char* hex) { return Tag::StringToHex(std::string(hex)); }

// Spaces, tabs, CR and LF are skipped and lower case is accepted; an odd digit count, a non-hex
// character or empty text gives an empty result.
TEST(TagConvert, HexText) {
    EXPECT_EQ(Tag::StringToHex(std::string("9f 02")), (Bytes{0x9F, 0x02}));
    EXPECT_EQ(Tag::StringToHex(std::string("\t9F\r\n02")), (Bytes{0x9F, 0x02}));
    EXPECT_TRUE(Tag::StringToHex(std::string("9F0")).empty());
    EXPECT_TRUE(Tag::StringToHex(std::string("9G")).empty());
    EXPECT_TRUE(Tag::StringToHex(std::string("")).empty());
    EXPECT_EQ(Tag::StringToHex(Bytes{'0', 'a'}), Bytes{0x0A});
    EXPECT_EQ(Tag::HexToString({0x0A, 0xFF}), "0AFF");
    // BCDToString gives the digits in reverse order: bytes 12 34 become "4321".
    const Bytes rev = Tag::BCDToString({0x12, 0x34});
    EXPECT_EQ(std::string(rev.begin(), rev.end()), "4321");
}

struct CopyCase {
    const char* what;
    const char* dst;
    int dstSkip;
    const char* src;
    int srcSkip;
    int count;
    const char* bitmap;
    int lastPos;
    const char* want;
    // A negative value means the return code is not checked.
    int result;
};

TEST(TagConvert, CopyRightBcd) {
    const CopyCase cases[] = {
        {"plain", "FFFFFF", 0, "123456", 0, 3, "", 0, "FFF456", 0},
        {"source skip", "FFFFFF", 0, "123456", 1, 3, "", 0, "FFF345", 1},
        {"bitmap", "FFFFFFFFFFFFFFFF", 0, "123456", 0, 8, "0F", 8, "FFFFFFFF3456FFFF", 1},
        {"bitmap of three digits", "FFFFFFFFFFFFFFFF", 0, "123456", 0, 8, "07", 8, "FFFFFFFF456FFFFF", 0},
        {"nothing for count 0", "FFFF", 0, "1234", 0, 0, "", 0, "FFFF", 1},
        {"positions past both ends are skipped", "FFFF", 2, "12", 0, 6, "", 0, "12FF", -1},
        {"negative last position", "FFFF", 0, "1234", 0, 4, "FF", -1, "FFFF", -1},
        {"last position before the count", "FFFFFFFF", 0, "123456", 0, 8, "FF", 2, "FFFFF456", 0},
    };
    // In the plain case, a count of 3 copies the rightmost source digits 4, 5 and 6 into the
    // rightmost three destination digits, giving FFF456.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dst = H(c.dst), src = H(c.src), bitmap = H(c.bitmap);
        const int rc = Tag::CopyRightBCD(dst, c.dstSkip, src, c.srcSkip, c.count, bitmap, c.lastPos);
        EXPECT_EQ(Tag::HexToString(dst), c.want);
        if (c.result >= 0) {
            EXPECT_EQ(rc, c.result);
        }
    }
}

TEST(TagConvert, CopyRightAn) {
    Bytes dst(16, '.');
    Bytes src = {'A', 'B', 'C', 'D', 'E', 'F'};
    Bytes bitmap = {0x55};
    Tag::CopyRightAN(dst, 0, src, 0, 8, bitmap, 8);
    EXPECT_EQ(std::string(dst.begin(), dst.end()), "........C.D.E.F.");
    Bytes plain(4, '.');
    Bytes none;
    // Skipping one destination position leaves the final '.', and the right-aligned source ends at
    // DEF even though the count of 10 is larger than either buffer.
    Tag::CopyRightAN(plain, 1, src, 0, 10, none, 0);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "DEF.");
    Bytes upTo(8, '.');
    Bytes all = {0xFF};
    Tag::CopyRightAN(upTo, 0, src, 0, 8, all, 2);
    EXPECT_EQ(std::string(upTo.begin(), upTo.end()), ".....DEF") << "positions after the last one stay";
}

TEST(TagConvert, Dates) {
    struct {
        const char* a;
        const char* b;
        int date;
    } dates[] = {{"491231", "500101", 1}, {"230201", "230131", 1}, {"230131", "230201", -1},
                 {"230201", "230201", 0}, {"2302", "230201", 0}};
    for (auto& d : dates) {
        Bytes a = H(d.a), b = H(d.b);
        EXPECT_EQ(Tag::DiffDate(a, b), d.date) << d.a << " " << d.b;
    }
    // Of two equal dates, the earlier time gives -1.
    Bytes t1 = H("120000"), t2 = H("115959");
    EXPECT_EQ(Tag::DiffTime(t1, t2), 1);
    EXPECT_EQ(Tag::DiffTime(t2, t1), -1);
    // These two tags are deleted by the test itself, not left for the pool.
    Tag* da = Tag::Create(std::string("\x9A", 1), H("491231"), false);
    Tag* db = Tag::Create(std::string("\x9A", 1), H("500101"), false);
    EXPECT_EQ(Tag::DiffDate(da, db), 1);
    // A null tag makes the comparison return 0.
    EXPECT_EQ(Tag::DiffDate(nullptr, db), 0);
    delete da;
    delete db;
}

TEST(TagConvert, DateTimeDifferenceAcrossMonthEnd) {
    // The guard holds the UTC zone for this scope, so one second across midnight gives exactly
    // 1.0.
    const kernel_test::ZoneGuard utc("UTC");
    Bytes d1 = H("230201"), t1 = H("000000"), d2 = H("230131"), t2 = H("235959");
    EXPECT_DOUBLE_EQ(Tag::DateTimeDiff(d1, t1, d2, t2), 1.0);
    EXPECT_DOUBLE_EQ(Tag::DateTimeDiff(d2, t2, d1, t1), -1.0);
    Bytes d3 = H("240301"), d4 = H("240228");
    Bytes zero = H("000000");
    // 2024 has a 29 February, so from 28 February to 1 March is two days, 172800 seconds.
    EXPECT_DOUBLE_EQ(Tag::DateTimeDiff(d3, zero, d4, zero), 2 * 86400.0) << "leap day";
    Bytes shortDate = H("24");
    // A date shorter than six digits gives 0 instead of a difference.
    EXPECT_DOUBLE_EQ(Tag::DateTimeDiff(shortDate, zero, d4, zero), 0.0);
    {
        // Both moments count as standard time: summer time adds no hour.
        const kernel_test::ZoneGuard berlin("Europe/Berlin");
        Bytes jul = H("230701"), jan = H("230101");
        // 31 + 28 + 31 + 30 + 31 + 30 = 181 days from January to July.
        EXPECT_DOUBLE_EQ(Tag::DateTimeDiff(jul, zero, jan, zero), 181 * 86400.0);
    }
}

}  // namespace

namespace {

// A character that is no digit spoils the whole text, also where the digits
// around it would pair up.
TEST(TagConvert, ANonDigitAmongPairedDigitsEmptiesTheText) {
    EXPECT_TRUE(Tag::StringToHex(std::string("9G0A")).empty());
    // Only whitespace separates digits; a dash empties the result.
    EXPECT_TRUE(Tag::StringToHex(std::string("9F-02")).empty());
    EXPECT_EQ(Tag::StringToHex(std::string("9F 02")), (Bytes{0x9F, 0x02}));
}

}  // namespace
