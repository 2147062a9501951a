/*
 * Tests for zu::tlv::parse, the Tags list and the size helpers. parse reads only top-level
 * elements, keeps a template's bytes as its plain value with no children, and stops at the first
 * malformed or truncated element, keeping the whole elements before it. Tags finds the first match
 * by name, serializes with the shortest length form and reads back equal through parse. The size
 * helpers count name and length bytes and test the template bit.
 */
#include "zu/tlv/tlv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using zu::tlv::parse;
using zu::tlv::Tag;
using zu::tlv::Tags;

// The name and value one parsed element is expected to have.
struct Element { std::uint32_t name; Bytes value; };
struct ParseCase { const char* what; Bytes in; std::vector<Element> want; };

// A zero first byte yields an empty list even when whole elements follow, while a zero name after
// the first element is read as an element named 0. A five-byte name, a cut value, name or long
// length ends parsing, and only the elements already whole are kept.
const ParseCase kParses[] = {
    {"two elements", {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43},
     {{0x9F02, {0, 0, 0, 0, 0x01, 0x00}}, {0x5F2A, {0x06, 0x43}}}},
    {"three-byte name", {0x9F, 0x81, 0x10, 0x01, 0xAA}, {{0x9F8110, {0xAA}}}},
    {"template kept whole", {0x70, 0x03, 0x5A, 0x01, 0x11}, {{0x70, {0x5A, 0x01, 0x11}}}},
    {"leading zero byte", {0x00, 0x9F, 0x02, 0x00}, {}},
    {"leading zero byte before a whole element", {0x00, 0x9C, 0x01, 0x22}, {}},
    {"leading zero bytes as padding", {0x00, 0x00, 0x9C, 0x01, 0x22}, {}},
    {"empty input", {}, {}},
    {"zero name after the first", {0x9C, 0x01, 0x00, 0x00, 0x01, 0x7F}, {{0x9C, {0x00}}, {0x00, {0x7F}}}},
    {"empty value", {0x9F, 0x02, 0x00, 0x9C, 0x00}, {{0x9F02, {}}, {0x9C, {}}}},
    {"name with inner zero byte", {0x9F, 0x00, 0x01, 0x55}, {{0x9F00, {0x55}}}},
    {"four-byte name", {0xDF, 0x81, 0x82, 0x03, 0x00}, {{0xDF818203, {}}}},
    {"five-byte name stops", {0x9C, 0x00, 0xDF, 0x81, 0x82, 0x83, 0x04, 0x00}, {{0x9C, {}}}},
    {"truncated last value is dropped", {0x9C, 0x01, 0x22, 0x9F, 0x02, 0x03, 0x01}, {{0x9C, {0x22}}}},
    {"truncated name is dropped", {0x9C, 0x00, 0x9F}, {{0x9C, {}}}},
    {"truncated long length is dropped", {0x9C, 0x00, 0x70, 0x82, 0x01}, {{0x9C, {}}}},
};

TEST(Parse, ReadsTopLevelElements) {
    for (const auto& c : kParses) {
        SCOPED_TRACE(c.what);
        const Tags tags = parse(c.in);
        ASSERT_EQ(tags.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(tags[i].getName(), c.want[i].name) << i;
            EXPECT_EQ(tags[i].getValue(), c.want[i].value) << i;
            // Templates such as 70 are not split, so no element gets children.
            EXPECT_TRUE(tags[i].getChildren().empty());
        }
    }
}

TEST(Parse, ReadsEveryLengthForm) {
    struct Case { Bytes header; std::size_t len; };
    // 81 takes one length byte and 82 two; the 80, 83 and 84 forms are read like 81, with one
    // following byte.
    const Case cases[] = {
        {{0x7F}, 127}, {{0x81, 0x80}, 128}, {{0x81, 0xFF}, 255}, {{0x82, 0x01, 0x2C}, 300},
        {{0x83, 0x05}, 5}, {{0x80, 0x02}, 2}, {{0x84, 0x03}, 3}, {{0x82, 0xFF, 0xFF}, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes in;
        // The value is exactly the declared length, so the element ends at the buffer's end.
        in.reserve(2 + c.header.size() + c.len);
        in.push_back(0x9F);
        in.push_back(0x21);
        in.insert(in.end(), c.header.begin(), c.header.end());
        in.insert(in.end(), c.len, 0xAB);
        const Tags tags = parse(in);
        ASSERT_EQ(tags.size(), 1u);
        EXPECT_EQ(tags[0].getValue().size(), c.len);
    }
}

// Exact-size copies let the sanitizer catch any read past the end; every
// prefix keeps only the elements that are whole in it.
TEST(Parse, NeverReadsPastTheEndOfAnyPrefix) {
    // The elements end at offsets 9 (9F02, 3+6), 14 (5F2A, 3+2) and 22 (DF8110 with an 82 length,
    // 3+3+2).
    const Bytes good = {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43,
                        0xDF, 0x81, 0x10, 0x82, 0x00, 0x02, 0xAA, 0xBB};
    const std::size_t ends[] = {9, 14, good.size()};
    for (std::size_t n = 0; n <= good.size(); ++n) {
        const Bytes exact(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_EQ(exact.capacity(), n);
        std::size_t whole = 0;
        // The number of elements a prefix of n bytes holds whole is the number of end offsets at
        // or below n.
        for (std::size_t e : ends) whole += e <= n ? 1 : 0;
        EXPECT_EQ(parse(exact).size(), whole) << "prefix " << n;
    }
}

TEST(Tags, FindsTheFirstTopLevelElementOnly) {
    const Tags tags = parse({0x70, 0x03, 0x5A, 0x01, 0x11, 0x9C, 0x01, 0x01, 0x9C, 0x01, 0x02, 0x5F, 0x2A, 0x02,
                             0x06, 0x43});
    // The first 9C is returned, so the value is 01, not 02.
    EXPECT_EQ(tags.find(0x9C).getValueAsUint8(), 0x01);
    EXPECT_EQ(tags.find(0x5F2A).getValueAsUint16(), 0x0643);
    // A miss returns an empty Tag with name 0 whose readers give 0.
    const Tag missing = tags.find(0x5A);  // inside the template only
    EXPECT_TRUE(!missing);
    EXPECT_EQ(missing.getName(), 0u);
    EXPECT_EQ(missing.getValueAsInt32(), 0);
    // The list holds four elements (70, 9C, 9C, 5F2A), so index 4 throws.
    EXPECT_THROW(tags[4], std::out_of_range);
}

TEST(Tags, SerializesWithTheShortestLengths) {
    struct Case { std::size_t len; Bytes header; };
    const Case cases[] = {
        {0, {0x9F, 0x21, 0x00}}, {127, {0x9F, 0x21, 0x7F}}, {128, {0x9F, 0x21, 0x81, 0x80}},
        {200, {0x9F, 0x21, 0x81, 0xC8}}, {255, {0x9F, 0x21, 0x81, 0xFF}}, {256, {0x9F, 0x21, 0x82, 0x01, 0x00}},
        {300, {0x9F, 0x21, 0x82, 0x01, 0x2C}}, {65535, {0x9F, 0x21, 0x82, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        Tags tags;
        tags.push_back(Tag(0x9F21, Bytes(c.len, 0x5C)));
        Bytes want = c.header;
        want.insert(want.end(), c.len, 0x5C);
        EXPECT_EQ(tags.serialize(), want);
        // Serializing and parsing back gives an equal list at every length form.
        EXPECT_EQ(parse(tags.serialize()), tags);
    }
}

TEST(Tags, RefusesValuesTooLongForTheLengthForm) {
    Tags tags;
    tags.push_back(Tag(0x9C, std::uint8_t{1}));
    tags.push_back(Tag(0x9F21, Bytes(65536, 0)));
    // A value of 65536 bytes has no length form, so serialize throws even though a valid element
    // precedes it.
    EXPECT_THROW(tags.serialize(), std::length_error);
}

TEST(Tags, BuildsTheTransactionRequest) {
    Tags request;
    request.push_back(Tag(0x9F02, Bytes{0, 0, 0, 0, 0x01, 0x00}));
    request.push_back(Tag(0x9F03, Bytes{0, 0, 0, 0, 0, 0}));
    request.push_back(Tag(0x9C, std::uint8_t{0x00}));
    // 643 is 0x0283, stored as 02 83; the strings below are read as hex, so "231231" becomes 23 12
    // 31.
    request.push_back(Tag(0x5F2A, std::uint16_t{643}));
    request.push_back(Tag(0x9A, std::string("231231")));
    request.push_back(Tag(0x9F21, std::string("235959")));
    const Bytes want = {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00, 0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0,
                        0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x02, 0x83, 0x9A, 0x03, 0x23, 0x12, 0x31,
                        0x9F, 0x21, 0x03, 0x23, 0x59, 0x59};
    EXPECT_EQ(request.serialize(), want);
    EXPECT_EQ(parse(want), request);
}

TEST(Tags, WritesNameBytesFromTheHighestNonZeroByte) {
    Tags tags;
    tags.push_back(Tag(0x9F0001, std::uint8_t{7}));
    tags.push_back(Tag(0, std::uint8_t{8}));  // "no element": no name byte
    // 9F0001 writes three name bytes, inner zero included; name 0 writes none, leaving just 01 08.
    EXPECT_EQ(tags.serialize(), Bytes({0x9F, 0x00, 0x01, 0x01, 0x07, 0x01, 0x08}));
}

TEST(Tags, ComparesElementsInOrder) {
    Tags a, b;
    a.push_back(Tag(0x9C, std::uint8_t{1}));
    a.push_back(Tag(0x9A, std::uint8_t{2}));
    b.push_back(Tag(0x9A, std::uint8_t{2}));
    b.push_back(Tag(0x9C, std::uint8_t{1}));
    // Equality compares element by element in order, so the same elements in another order differ.
    EXPECT_NE(a, b);
    EXPECT_EQ(a, parse(a.serialize()));
    EXPECT_EQ(Tags(), Tags());
}

TEST(SizeRules, CountNameAndLengthBytes) {
    // Name bytes are counted from the highest non-zero byte, and 0 counts as one.
    EXPECT_EQ(zu::tlv::tagNameLen(0), 1u);
    EXPECT_EQ(zu::tlv::tagNameLen(0x9C), 1u);
    EXPECT_EQ(zu::tlv::tagNameLen(0x9F02), 2u);
    EXPECT_EQ(zu::tlv::tagNameLen(0x9F8110), 3u);
    EXPECT_EQ(zu::tlv::tagNameLen(0xDF818203), 4u);
    // Length fields take one byte up to 127, two up to 255 and three from 256.
    EXPECT_EQ(zu::tlv::tagLenghtLen(0), 1u);
    EXPECT_EQ(zu::tlv::tagLenghtLen(127), 1u);
    EXPECT_EQ(zu::tlv::tagLenghtLen(128), 2u);
    EXPECT_EQ(zu::tlv::tagLenghtLen(255), 2u);
    EXPECT_EQ(zu::tlv::tagLenghtLen(256), 3u);
    // Children are reported when bit 0x20 of the first name byte is set: 70, BF and FF have it, 9F
    // and 5A do not.
    EXPECT_TRUE(zu::tlv::tagHasChilds(0x70));
    EXPECT_TRUE(zu::tlv::tagHasChilds(0xBF0C));
    EXPECT_TRUE(zu::tlv::tagHasChilds(0xFF8101));
    EXPECT_FALSE(zu::tlv::tagHasChilds(0x9F02));
    EXPECT_FALSE(zu::tlv::tagHasChilds(0x5A));
}

}  // namespace
