/*
 * Tests the TLV helpers against exact byte vectors: length encoding in its short and one- and
 * two-byte long forms, hex text conversion, building one element, top-level tag lookup, and the
 * asn1Read header reader. Table-driven cases fix asn1Read's result code, position, tag text and
 * value span. Inputs are copied into heap buffers of exactly their size, so a sanitizer would stop
 * any read past the last byte.
 */
#include "kernel_api/tlv_functions.h"

#include <memory>

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

// Up to 127 is one byte; above that comes 0x81 plus one byte, or 0x82 plus two big-endian bytes,
// e.g. 300 = 0x012C gives 82 01 2C. Negative lengths and lengths above 65535 give the single byte
// 00.
TEST(KernelApiTlv, MakeLengthCoversEveryForm) {
    EXPECT_EQ(KernelApi::makeLength(-1), Bytes({0x00}));
    EXPECT_EQ(KernelApi::makeLength(0), Bytes({0x00}));
    EXPECT_EQ(KernelApi::makeLength(127), Bytes({0x7F}));
    EXPECT_EQ(KernelApi::makeLength(128), Bytes({0x81, 0x80}));
    EXPECT_EQ(KernelApi::makeLength(255), Bytes({0x81, 0xFF}));
    EXPECT_EQ(KernelApi::makeLength(256), Bytes({0x82, 0x01, 0x00}));
    EXPECT_EQ(KernelApi::makeLength(300), Bytes({0x82, 0x01, 0x2C}));
    EXPECT_EQ(KernelApi::makeLength(65535), Bytes({0x82, 0xFF, 0xFF}));
    EXPECT_EQ(KernelApi::makeLength(65536), Bytes({0x00}));
    EXPECT_EQ(KernelApi::makeLength(70000), Bytes({0x00}));
}

// Spaces, colons, newlines and dashes between digits are skipped and either case is read; an odd
// digit count gives no bytes at all. hexToString writes lowercase pairs.
TEST(KernelApiTlv, HexTextConvertsBothWays) {
    EXPECT_EQ(KernelApi::stringToHex("9f 02"), Bytes({0x9F, 0x02}));
    EXPECT_EQ(KernelApi::stringToHex("9F0"), Bytes());
    EXPECT_EQ(KernelApi::stringToHex("a0:00\n00-04"), Bytes({0xA0, 0x00, 0x00, 0x04}));
    EXPECT_EQ(KernelApi::stringToHex(""), Bytes());
    EXPECT_EQ(KernelApi::hexToString({0x0A, 0xFF}), "0aff");
}

TEST(KernelApiTlv, MakeTagBuildsOneElement) {
    EXPECT_EQ(KernelApi::makeTag("9F02", Bytes({0, 0, 0, 0, 1, 0})),
              Bytes({0x9F, 0x02, 0x06, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(KernelApi::makeTag("9F02", Bytes()), Bytes({0x9F, 0x02, 0x00}));
    EXPECT_EQ(KernelApi::makeTag("", Bytes({1})), Bytes());
    // A string value is read as hex text, so "1234" becomes the two bytes 12 34 with length 02. An
    // empty tag name gives nothing, whatever the value.
    EXPECT_EQ(KernelApi::makeTag("5A", std::string("1234")), Bytes({0x5A, 0x02, 0x12, 0x34}));
    // 200 = 0xC8 is above 127, so the length takes the form 81 C8, and the element is 2 tag + 2
    // length + 200 value bytes.
    const Bytes big(200, 0xAB);
    const Bytes t = KernelApi::makeTag("DF01", big);
    ASSERT_EQ(t.size(), 2u + 2u + 200u);
    EXPECT_EQ(t[2], 0x81);
    EXPECT_EQ(t[3], 0xC8);
}

// The lookup does not enter constructed values: the 9F02 inside FF73 is not found. Leading 00
// bytes are passed over as filler.
TEST(KernelApiTlv, FindsTagsOnlyAtTopLevel) {
    EXPECT_EQ(KernelApi::getTagValue("9F02", Bytes({0xFF, 0x73, 0x05, 0x9F, 0x02, 0x02, 0x12, 0x34})), Bytes());
    EXPECT_EQ(KernelApi::getTagValue("9F02", Bytes({0x00, 0x00, 0x9F, 0x02, 0x01, 0x07})), Bytes({0x07}));
    // The whole TLV starts at its tag, after the filler.
    EXPECT_EQ(KernelApi::getTag("9F02", Bytes({0x00, 0x00, 0x9F, 0x02, 0x01, 0x07})), Bytes({0x9F, 0x02, 0x01, 0x07}));
    const Bytes data = {0x5A, 0x01, 0x11, 0x00, 0x9F, 0x02, 0x02, 0x12, 0x34};
    EXPECT_EQ(KernelApi::getTag("9F02", data), Bytes({0x9F, 0x02, 0x02, 0x12, 0x34}));
    // With 0 and 3 the search window ends before the 9F02 at index 4 and finds nothing; starting
    // at 4 finds it, even when the second bound reaches far past the data.
    EXPECT_EQ(KernelApi::getTagValue("9F02", data, 0, 3), Bytes());
    EXPECT_EQ(KernelApi::getTagValue("9F02", data, 4, 5), Bytes({0x12, 0x34}));
    EXPECT_EQ(KernelApi::getTagValue("9F02", data, 4, 500), Bytes({0x12, 0x34}));
    // The value declares 5 bytes but only 1 follows, so no value is returned.
    EXPECT_EQ(KernelApi::getTagValue("9F02", Bytes({0x9F, 0x02, 0x05, 0x01})), Bytes());
}

struct ReadCase {
    const char* what;
    Bytes in;
    int start;
    int want;
    int position;  // after the call; -1: not looked at
    Bytes tag;
    // On ASN1_TRUNCATED, valueLength is the bytes actually present, while position moves by the
    // declared length, capped at 0x7FFFFFFF. For example, 5A 05 01 02 gives offset 2, length 2 and
    // position 2 + 5 = 7.
    int valueOffset;
    std::uint32_t valueLength;
};

// Result, position, tag text, value offset and length of one read.
TEST(KernelApiTlv, Asn1ReadClassifiesHeaders) {
    using namespace KernelApi;
    // A long-form length 81 00 at the buffer's end is refused, while a short-form 00 there reads
    // as an empty value. Starting exactly at the end gives ASN1_END; starting one past it is
    // malformed.
    const ReadCase cases[] = {
        {"short form", {0x9F, 0x02, 0x01, 0x07}, 0, ASN1_OK, 4, {0x9F, 0x02}, 3, 1},
        {"filler after the value is passed", {0x9F, 0x02, 0x01, 0x07, 0x00, 0x00, 0x5A, 0x00}, 0, ASN1_OK, 6,
         {0x9F, 0x02}, 3, 1},
        {"filler before the tag", {0x00, 0x00, 0x5A, 0x01, 0xAA}, 0, ASN1_OK, 5, {0x5A}, 4, 1},
        {"from the middle", {0x5A, 0x01, 0xAA, 0x9F, 0x02, 0x00}, 3, ASN1_OK, 6, {0x9F, 0x02}, 6, 0},
        {"three tag bytes, long form", {0xBF, 0x81, 0x0C, 0x81, 0x01, 0xEE}, 0, ASN1_OK, 6, {0xBF, 0x81, 0x0C}, 5, 1},
        // A tag ends by its fifth byte at the latest.
        {"five tag bytes", {0xDF, 0x81, 0x82, 0x83, 0x04, 0x01, 0xEE}, 0, ASN1_OK, 7,
         {0xDF, 0x81, 0x82, 0x83, 0x04}, 6, 1},
        {"a sixth tag byte", {0xDF, 0x81, 0x82, 0x83, 0x84, 0x05, 0x01, 0xEE}, 0, ASN1_MALFORMED, -1, {}, 0, 0},
        {"empty value at the end", {0x9F, 0x02, 0x00}, 0, ASN1_OK, 3, {0x9F, 0x02}, 3, 0},
        {"long form value at the end", {0x9F, 0x02, 0x81, 0x00}, 0, ASN1_MALFORMED, -1, {}, 0, 0},
        {"only filler", {0x00, 0x00}, 0, ASN1_END, 2, {}, 0, 0},
        {"at the end", {0x5A, 0x01, 0xAA}, 3, ASN1_END, 3, {}, 0, 0},
        {"beyond the end", {0x5A, 0x01, 0xAA}, 4, ASN1_MALFORMED, -1, {}, 0, 0},
        {"tag cut", {0x9F}, 0, ASN1_MALFORMED, -1, {}, 0, 0},
        {"no length", {0x5A}, 0, ASN1_MALFORMED, -1, {}, 0, 0},
        {"five length bytes", {0x5A, 0x85, 0, 0, 0, 0, 1, 1}, 0, ASN1_MALFORMED, -1, {}, 0, 0},
        {"value past the end", {0x5A, 0x05, 0x01, 0x02}, 0, ASN1_TRUNCATED, 7, {0x5A}, 2, 2},
        {"huge long form", {0x5A, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, ASN1_TRUNCATED, 0x7FFFFFFF, {0x5A}, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto exact = std::make_unique<std::uint8_t[]>(c.in.size());
        std::copy(c.in.begin(), c.in.end(), exact.get());
        // off = -1 and the "left over" tag show whether the call wrote its outputs; on ASN1_END
        // the tag must come back empty.
        int pos = c.start, off = -1;
        std::uint32_t len = 0;
        std::string tag = "left over";
        EXPECT_EQ(asn1Read(exact.get(), static_cast<std::uint32_t>(c.in.size()), pos, tag, off, len), c.want);
        // A position of -1 in the table leaves the position unchecked for failures.
        if (c.position >= 0) {
            EXPECT_EQ(pos, c.position);
        }
        if (c.want == ASN1_OK || c.want == ASN1_TRUNCATED) {
            EXPECT_EQ(Bytes(tag.begin(), tag.end()), c.tag);
            EXPECT_EQ(off, c.valueOffset);
            EXPECT_EQ(len, c.valueLength);
        } else if (c.want == ASN1_END) {
            EXPECT_EQ(tag, "");
        }
    }
    // An empty outcome walked through an empty vector's data(): the end.
    int pos = 0, off = -1;
    std::uint32_t len = 0;
    std::string tag;
    const Bytes none;
    EXPECT_EQ(asn1Read(none.data(), static_cast<std::uint32_t>(none.size()), pos, tag, off, len), ASN1_END);
    // A null buffer that claims 2 bytes is refused as malformed.
    EXPECT_EQ(asn1Read(static_cast<std::uint8_t*>(nullptr), 2, pos, tag, off, len), ASN1_MALFORMED);
}

// Every prefix of a valid element in an exact-size buffer: never a read past
// it (the address sanitizer stops a read of the byte after the last).
TEST(KernelApiTlv, EveryPrefixIsReadSafely) {
    // A three-byte tag BF 81 0C, a long-form length 82 00 03, and a 3-byte value that is itself an
    // empty 9F02: 9 bytes in all.
    const Bytes good = {0xBF, 0x81, 0x0C, 0x82, 0x00, 0x03, 0x9F, 0x02, 0x00};
    // n runs from 0 to 9 inclusive; only the full 9 bytes may read as ASN1_OK.
    for (std::size_t n = 0; n <= good.size(); ++n) {
        auto exact = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(good.begin(), n, exact.get());
        int pos = 0, off = 0;
        std::uint32_t len = 0;
        std::string tag;
        const int r = KernelApi::asn1Read(exact.get(), static_cast<std::uint32_t>(n), pos, tag, off, len);
        if (n == good.size()) {
            EXPECT_EQ(r, KernelApi::ASN1_OK);
        } else {
            EXPECT_NE(r, KernelApi::ASN1_OK) << "prefix " << n;
        }
        if (r == KernelApi::ASN1_OK || r == KernelApi::ASN1_TRUNCATED) {
            // Whenever a value span is reported, it must lie within the n bytes handed in.
            EXPECT_LE(off + len, n);
        }
    }
}
