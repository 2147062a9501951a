/*
 * Checks the conversion helpers by example: UTF-8 counting and cutting, cp866 decoding and
 * upper-casing, line fitting and wrapping, hex and packed decimal, bit copies and dumps, byte
 * order, base64, terminal ids and date text. Where a full table is needed, the expected text comes
 * from a python3 run through popen. That way cp866 decoding and the calendar across the whole
 * unsigned range are compared with Python's codec and datetime, not with hand-written values.
 * Several tests take a function pointer of an exact type to pick one overload of a name that has
 * const and non-const forms.
 */
#include "zu/utilkit/convert.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

using namespace zu::utilkit::convert;

namespace {

// Copies n bytes into a vector, so EXPECT_EQ compares and prints them as a whole.
std::vector<std::uint8_t> bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return {b, b + n};
}

// A width function that counts bytes, so wrapped lines are measured by byte length.
int byteWidth(const std::string& s) { return static_cast<int>(s.size()); }

// Runs an independent Python script and returns its standard output.
std::string python(const std::string& script) {
    // The script sits inside single quotes, so it must contain none; the scripts below quote with
    // escaped double quotes instead.
    const std::string cmd = "/usr/bin/python3 -c '" + script + "'";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    // If the process cannot start, the result is empty and the comparison using it fails.
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

}  // namespace

TEST(Convert, CountsAndCutsUtf8Characters) {
    // Five letters of two bytes each, ten bytes in all.
    const std::string five = "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3\xD0\xB4";  // абвгд
    EXPECT_EQ(getUtfStringCharsNum(five), 5);
    std::string s = five;
    // Cutting to 3 keeps 2 characters, 4 bytes, while cutting to 6 leaves a five-character text
    // whole.
    cutUtfStringUpToCharsNum(s, 3);
    EXPECT_EQ(s, "\xD0\xB0\xD0\xB1");
    s = five;
    cutUtfStringUpToCharsNum(s, 6);
    EXPECT_EQ(s, five);
    s = "abc";
    cutUtfStringUpToCharsNum(s, 3);
    EXPECT_EQ(s, "ab");  // n-1 characters remain
}

TEST(Convert, Cp866MatchesPythonCodec) {
    std::string all;
    // The tested high bytes; 0xB0..0xDF are left out.
    for (int c = 0x80; c <= 0xAF; ++c) all += static_cast<char>(c);
    for (int c = 0xE0; c <= 0xF1; ++c) all += static_cast<char>(c);
    all += '\xFC';
    std::string utf8;
    cp866ToUtf8("Ab " + all, utf8);
    const std::string want = python(
        "import sys; b=b\"Ab \"+bytes(range(0x80,0xB0))+bytes(range(0xE0,0xF2))+bytes([0xFC]);"
        "sys.stdout.buffer.write(b.decode(\"cp866\").encode())");
    EXPECT_EQ(utf8, want);

    std::string odd;
    cp866ToUtf8(std::string("a\x01\xB0z", 4), odd);
    // A control byte and a byte from the left-out range each come out as a question mark.
    EXPECT_EQ(odd, "a??z");

    // Each run moves onto another: 0xA0..0xAF onto 0x80..0x8F, 0xE0..0xEF onto 0x90..0x9F, and
    // 0xF1 onto 0xF0. The ASCII letters stay as they are.
    EXPECT_STREQ(cp866toUpper("ab\xA0\xAF\xE0\xEF\xF1"), "ab\x80\x8F\x90\x9F\xF0");
    std::string longText(1500, 'x');
    // A 1500-character input comes back cut to 999 characters.
    EXPECT_EQ(std::strlen(cp866toUpper(longText.c_str())), 999u);
}

TEST(Convert, FitStringsPadsOrRefuses) {
    std::list<std::string> lines(10, "x");
    // Ten lines are centred in 13: the three blank lines go two above and one below.
    EXPECT_TRUE(fitStrings(lines, 13, FIT_STRINGS_ALIGN_CENTER));
    std::vector<std::string> v(lines.begin(), lines.end());
    ASSERT_EQ(v.size(), 13u);
    EXPECT_EQ(v[0], "");
    EXPECT_EQ(v[1], "");
    EXPECT_EQ(v[2], "x");
    EXPECT_EQ(v[11], "x");
    EXPECT_EQ(v[12], "");

    std::vector<std::string> tooMany(14, "y");
    // More lines than the limit is refused, and the list stays at 14.
    EXPECT_FALSE(fitStrings(tooMany, 13, FIT_STRINGS_ALIGN_CENTER));
    EXPECT_EQ(tooMany.size(), 14u);
    std::vector<std::string> exact(13, "z");
    EXPECT_TRUE(fitStrings(exact, 13, FIT_STRINGS_ALIGN_CENTER));  // a full list is not too many
    EXPECT_EQ(exact, std::vector<std::string>(13, "z"));

    std::vector<std::string> bottom{"a"};
    // Bottom alignment pads above the text and top alignment pads below it.
    EXPECT_TRUE(fitStrings(bottom, 3, FIT_STRINGS_ALIGN_BOTTOM));
    EXPECT_EQ(bottom, (std::vector<std::string>{"", "", "a"}));
    std::vector<std::string> top{"a"};
    EXPECT_TRUE(fitStrings(top, 3, FIT_STRINGS_ALIGN_TOP));
    EXPECT_EQ(top, (std::vector<std::string>{"a", "", ""}));
}

TEST(Convert, WrapsWordsToTheWidth) {
    EXPECT_EQ(breakIfBigLine("short", byteWidth, 10), std::list<std::string>{"short"});
    // Runs of spaces and the tab act as single breaks, and each line takes as many words as fit in
    // 10 bytes.
    EXPECT_EQ(breakIfBigLine("the quick  brown\tfox jumps", byteWidth, 10),
              (std::list<std::string>{"the quick", "brown fox", "jumps"}));
    // A word wider than the limit is kept whole on its own line.
    EXPECT_EQ(breakIfBigLine("a extraordinarily b", byteWidth, 5),
              (std::list<std::string>{"a", "extraordinarily", "b"}));
    // A text of blanks gives no lines at all.
    EXPECT_TRUE(breakIfBigLine("            ", byteWidth, 5).empty());

    // The form for a text the caller may change leaves it as it was.
    std::list<std::string> (*const wrapModifiable)(std::string&, WidthFunction, int) = &breakIfBigLine;
    std::string text = "the quick brown";
    EXPECT_EQ(wrapModifiable(text, byteWidth, 10), (std::list<std::string>{"the quick", "brown"}));
    EXPECT_EQ(text, "the quick brown");

    std::list<std::string> lines{"one two\nthree", "ok"};
    // The list form also splits at newlines and keeps lines already within the width.
    void (*const wrapAll)(std::list<std::string>&, WidthFunction, int) = &breakStringsIfGreater;
    wrapAll(lines, byteWidth, 8);
    EXPECT_EQ(lines, (std::list<std::string>{"one two", "three", "ok"}));
}

TEST(Convert, LaysOutParameterAndValue) {
    // The value is right-aligned: Sum, five spaces and 12 fill exactly ten columns, and at width 6
    // one space remains.
    EXPECT_EQ(formatParamValueStringWithAlignment(10, "Sum", "12"), std::list<std::string>{"Sum     12"});
    EXPECT_EQ(formatParamValueStringWithAlignment(6, "Sum", "12"), std::list<std::string>{"Sum 12"});  // just fits
    // When name and value do not fit together, the name takes its own line and the value is cut
    // into pieces of the width. An empty value still gives one empty line.
    EXPECT_EQ(formatParamValueStringWithAlignment(5, "Amount", "1234567"),
              (std::list<std::string>{"Amount", "12345", "67"}));
    EXPECT_EQ(formatParamValueStringWithAlignment(5, "Amount", ""), (std::list<std::string>{"Amount", ""}));
    // Widths 0 and 2000 are refused with a single empty line.
    EXPECT_EQ(formatParamValueStringWithAlignment(0, "a", "b"), std::list<std::string>{""});
    EXPECT_EQ(formatParamValueStringWithAlignment(2000, "a", "b"), std::list<std::string>{""});
}

TEST(Convert, HexAndPackedDecimal) {
    const std::uint8_t b[] = {0x12, 0x34, 0x5F, 0xAB};
    // Hex is upper case, two digits a byte; a null pointer or a zero length gives an empty string.
    EXPECT_EQ(byteArrayToHexString(b, 4), "12345FAB");
    EXPECT_EQ(byteArrayToHexString(nullptr, 4), "");
    EXPECT_EQ(byteArrayToHexString(b, 0), "");

    // Eight digits for four bytes plus the terminator.
    char text[9];
    EXPECT_STREQ(static_cast<char*>(BCD2Str(b, text, 4)), "12345FAB");
    std::uint8_t packed[3] = {0xEE, 0xEE, 0xEE};
    // Three characters pack into two bytes, with the odd last nibble padded with 0 and the letter
    // a packed as nibble A.
    Str2DCB("1a3", packed, 3);
    EXPECT_EQ(bytes(packed, 2), (std::vector<std::uint8_t>{0x1A, 0x30}));
    // Even with length 0, the first byte is written, to zero.
    Str2BCD("", packed, 0);
    EXPECT_EQ(packed[0], 0);

    std::uint8_t two[2];
    Short2DCB(two, 1234);
    EXPECT_EQ(bytes(two, 2), (std::vector<std::uint8_t>{0x12, 0x34}));
    EXPECT_EQ(DCB2Short(two), 1234);

    std::uint8_t out[4] = {};
    // An odd digit count gets a leading zero nibble. The return is the number of bytes written,
    // and 0 for a non-digit or an empty length.
    EXPECT_EQ(ascii2bin(out, "123", 3), 2);
    EXPECT_EQ(bytes(out, 2), (std::vector<std::uint8_t>{0x01, 0x23}));
    EXPECT_EQ(ascii2bin(out, "12a4", 4), 0);
    EXPECT_EQ(ascii2bin(out, "9870", 4), 2);
    EXPECT_EQ(bytes(out, 2), (std::vector<std::uint8_t>{0x98, 0x70}));
    EXPECT_EQ(ascii2bin(out, "1", 0), 0);

    std::uint8_t six[6];
    // Six bytes hold twelve digits, right-aligned with leading zeros; the shorter form keeps only
    // the low four digits.
    long2dcb(six, 123456789);
    EXPECT_EQ(bytes(six, 6), (std::vector<std::uint8_t>{0x00, 0x01, 0x23, 0x45, 0x67, 0x89}));
    std::uint8_t two2[2];
    long2dcbEx(two2, 2, 123456789);
    EXPECT_EQ(bytes(two2, 2), (std::vector<std::uint8_t>{0x67, 0x89}));

    std::uint8_t digits[9];
    const std::uint8_t in[] = {0x12, 0x34, 0x5F, 0x67};
    // Digits stop at the first F nibble, whether it is a low one as in 5F or, below, a high one as
    // in F3.
    bin2ascii(digits, in, 4);
    EXPECT_STREQ(reinterpret_cast<char*>(digits), "12345");
    const std::uint8_t highF[] = {0x12, 0xF3};
    bin2ascii(digits, highF, 2);
    EXPECT_STREQ(reinterpret_cast<char*>(digits), "12");  // an F high nibble ends the text too
    bin2ascii(digits, in, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(digits), "");
    // This pointer type picks the overload taking non-const input, which must behave the same.
    void (*const fromModifiable)(std::uint8_t*, std::uint8_t*, int) = &bin2ascii;
    std::uint8_t modifiable[] = {0x98, 0x7F};
    fromModifiable(digits, modifiable, 2);
    EXPECT_STREQ(reinterpret_cast<char*>(digits), "987");
}

TEST(Convert, BitsAndByteOperations) {
    const std::uint8_t src[] = {0xF0, 0x0F};
    struct Case { char op; std::uint8_t want0; };
    // Source 0xF0 is applied to destination 0xAA. The expected bytes equal AND for op 1, OR for 2,
    // NOT source OR destination for 3, XOR for 4, NOT source alone for 5 and the plain source for
    // 9.
    const Case cases[] = {{1, 0xA0}, {2, 0xFA}, {3, 0xAF}, {4, 0x5A}, {5, 0x0F}, {9, 0xF0}};
    for (const auto& c : cases) {
        std::uint8_t dst[2] = {0xAA, 0xAA};
        PrepareArr(src, dst, 2, c.op);
        EXPECT_EQ(dst[0], c.want0) << int(c.op);
    }
    std::uint8_t dst[2] = {0x00, 0xFF};
    const std::uint8_t ones[] = {0xFF};
    // Bits 6..9 of dst from bits 0..3 of src: crosses a byte boundary.
    EXPECT_EQ(memcpy_bits(ones, dst, 4, 0, 6), 4u);
    // Bits count from the low end of each byte. Bits 6 and 7 of byte 0 give 0xC0, and bits 8 and 9
    // are the low two bits of byte 1, which were already set.
    EXPECT_EQ(bytes(dst, 2), (std::vector<std::uint8_t>{0xC0, 0xFF}));
    const std::uint8_t zero[] = {0x00};
    // Two zero bits at offset 8 clear the low two bits of byte 1, leaving 0xFC.
    memcpy_bits(zero, dst, 2, 0, 8);
    EXPECT_EQ(dst[1], 0xFC);

    const std::uint8_t data[] = {0xDE, 0xAD};
    char buf[8] = "xxxxxxx";
    // dump writes two hex characters a byte with no terminator and returns the end, so buf[4]
    // keeps its x.
    EXPECT_EQ(dump(buf, data, 2), buf + 4);
    EXPECT_EQ(std::string(buf, 5), "DEADx");
    EXPECT_STREQ(dumpzt(buf, data, 2), "DEAD");
    std::vector<std::uint8_t> big(4000, 0x11);
    // Given a null buffer, dumpzt writes to storage of its own, which holds at most 2046
    // characters, 1023 bytes.
    EXPECT_EQ(std::strlen(dumpzt(nullptr, big.data(), big.size())), 2046u);  // clamped to fit
}

TEST(Convert, ByteOrder) {
    // The readers take plain memory; const memory has forms of its own.
    int (*const beLong)(std::uint8_t*) = &beMem2Long;
    short (*const beShort)(std::uint8_t*) = &beMem2Short;
    int (*const leLong)(std::uint8_t*) = &leMem2Long;
    short (*const leShort)(std::uint8_t*) = &leMem2Short;
    std::uint8_t m[4];
    // A const pointer to the same bytes selects the const overloads, which must read the same
    // values.
    const std::uint8_t* const fixed = m;
    beLong2Mem(m, 0x01020304);
    EXPECT_EQ(bytes(m, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(beLong(m), 0x01020304);
    EXPECT_EQ(beMem2Long(fixed), 0x01020304);
    // -2 in little-endian order is 0xFE followed by three 0xFF bytes.
    leLong2Mem(m, -2);
    EXPECT_EQ(bytes(m, 4), (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(leLong(m), -2);
    EXPECT_EQ(leMem2Long(fixed), -2);
    beShort2Mem(m, static_cast<short>(0x8001));
    EXPECT_EQ(beShort(m), static_cast<short>(0x8001));
    EXPECT_EQ(beMem2Short(fixed), static_cast<short>(0x8001));
    leShort2Mem(m, 0x0102);
    EXPECT_EQ(bytes(m, 2), (std::vector<std::uint8_t>{2, 1}));
    EXPECT_EQ(leShort(m), 0x0102);
    EXPECT_EQ(leMem2Short(fixed), 0x0102);
    std::uint8_t three[3] = {0, 0, 0xEE};
    // Only the first two bytes change, to 0x02 0x03, the value's low sixteen bits high byte first;
    // the third byte keeps 0xEE.
    beUint32ToMem(three, 0x10203);
    EXPECT_EQ(bytes(three, 3), (std::vector<std::uint8_t>{0x02, 0x03, 0xEE}));
}

TEST(Convert, Base64FollowsRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.first);
        EXPECT_EQ(encode64(std::string(v.first)), v.second);
        EXPECT_EQ(decode64(v.second), v.first);
        char out[16];
        // base64_encode returns the text length and NUL-terminates the output.
        const int n = base64_encode(v.first, static_cast<int>(std::strlen(v.first)), out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(std::strlen(v.second)));
        EXPECT_STREQ(out, v.second);
        // Exactly the text and its NUL fits; one byte less does not.
        if (n > 0) {
            EXPECT_EQ(base64_encode(v.first, static_cast<int>(std::strlen(v.first)), out, n + 1), n);
            EXPECT_EQ(base64_encode(v.first, static_cast<int>(std::strlen(v.first)), out, n), 0);
        }
        char dec[16];
        // base64_decode returns a byte count with no terminator, so the string is built with that
        // length.
        const int d = base64_decode(v.second, dec, sizeof dec);
        EXPECT_EQ(std::string(dec, d), v.first);
    }
    // 0xFB 0xFF reach the last two alphabet characters, + and /, and need one pad.
    EXPECT_EQ(encode64(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Convert, Base64EdgeCases) {
    // Decoded zero bytes at the end are data and stay.
    const std::string binary("a\0\0", 3);
    EXPECT_EQ(decode64(encode64(binary)), binary);
    // decode64 throws on whitespace, whether inside the text or as a trailing newline.
    EXPECT_THROW(decode64("YW Jj"), boost::archive::iterators::dataflow_exception);
    EXPECT_THROW(decode64("YWJj\n"), boost::archive::iterators::dataflow_exception);
    EXPECT_TRUE(compareWithZeroString('\0'));
    EXPECT_FALSE(compareWithZeroString('0'));

    char out[8];
    // base64_decode stops at the first = and skips leading blanks.
    EXPECT_EQ(base64_decode("YWJj=more", out, sizeof out), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(base64_decode(" \tYQ", out, sizeof out), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(base64_decode("", out, sizeof out), 0);
    // A text that starts with = decodes to nothing.
    EXPECT_EQ(base64_decode("=YQ", out, sizeof out), 0);
    EXPECT_EQ(base64_decode("Zm9vYmFy", out, 5), 0);  // would need 6 bytes
    EXPECT_EQ(base64_decode("YWI", out, 2), 2);       // a partial group needs only its own bytes
    EXPECT_EQ(base64_decode("YQ", out, 1), 1);
    EXPECT_EQ(base64_decode(nullptr, out, 5), 0);

    out[0] = 'x';
    // A zero or negative length returns 0 and still empties the output.
    EXPECT_EQ(base64_encode("abc", 0, out, sizeof out), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(base64_encode(nullptr, 3, out, sizeof out), 0);
    out[0] = 'x';
    EXPECT_EQ(base64_encode("abc", -1, out, sizeof out), 0);
    EXPECT_EQ(out[0], '\0');
}

TEST(Convert, PacksTerminalIds) {
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // The letter is not packed. The six characters are a signed number in four little-endian
    // bytes: 123456 is 0x0001E240, and -00001 is -1.
    EXPECT_TRUE(packTermIdLe("A123456", out));
    EXPECT_EQ(bytes(out, 4), (std::vector<std::uint8_t>{0x40, 0xE2, 0x01, 0x00}));
    EXPECT_TRUE(packTermIdLe("A-00001", out));
    EXPECT_EQ(bytes(out, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(packTermIdLe("B987609", out));
    EXPECT_EQ(bytes(out, 4), (std::vector<std::uint8_t>{0xD9, 0x11, 0x0F, 0x00}));
    std::uint8_t untouched[4] = {1, 2, 3, 4};
    // A wrong length, a non-digit or blanks make the call fail without touching the output.
    for (const char* bad : {"A12345", "A1234567", "A12x456", "A+", "A     1"}) {
        EXPECT_FALSE(packTermIdLe(bad, untouched)) << bad;
        EXPECT_EQ(bytes(untouched, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    }
}

TEST(Convert, CalendarMatchesPython) {
    // Mode 0 is ISO-style text and mode 1 is day-first text. Modes 2 and 3 give three bytes each:
    // the date as 00 02 29 and the time 01:02:03 as 01 02 03. Mode 7 gives an empty string.
    EXPECT_STREQ(unixTime2ascii(0, 0), "1970-01-01T00:00:00");
    EXPECT_STREQ(unixTime2ascii(951782400, 1), "29/02/2000 00:00:00");
    EXPECT_EQ(bytes(unixTime2ascii(951782400 + 3723, 2), 3), (std::vector<std::uint8_t>{0x00, 0x02, 0x29}));
    EXPECT_EQ(bytes(unixTime2ascii(951782400 + 3723, 3), 3), (std::vector<std::uint8_t>{0x01, 0x02, 0x03}));
    EXPECT_STREQ(unixTime2ascii(5, 7), "");

    // Every 7th day across the whole unsigned range, plus the last second,
    // against Python's calendar.
    std::vector<unsigned> samples;
    // Each step adds a week plus 3661 seconds, so the time of day moves from one sample to the
    // next.
    for (unsigned long long s = 0; s <= 0xFFFFFFFFull; s += 86400ull * 7 + 3661) samples.push_back(unsigned(s));
    samples.push_back(0xFFFFFFFFu);
    std::ostringstream list;
    for (unsigned s : samples) list << s << ",";
    // Python prints one line per sample, matching the newline added after each result below.
    const std::string want = python(
        "import datetime as d\n"
        "for s in [" + list.str() + "]:\n"
        "  t=d.datetime(1970,1,1)+d.timedelta(seconds=s)\n"
        "  print(t.strftime(\"%Y-%m-%dT%H:%M:%S\"))\n");
    std::string got;
    for (unsigned s : samples) {
        got += unixTime2ascii(s, 0);
        got += "\n";
    }
    EXPECT_EQ(got, want);
    unsigned y = 0, m = 0;
    // unixTime2Date returns the day and fills in the year and the month; the last second falls on
    // 7 February 2106.
    EXPECT_EQ(unixTime2Date(0xFFFFFFFFu, &y, &m), 7u);
    EXPECT_EQ(y, 2106u);
    EXPECT_EQ(m, 2u);
}
