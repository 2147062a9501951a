/*
 * Tests for the element type Tag: how each constructor turns numbers, byte vectors, raw pointers
 * and hex text into a value the element owns, how the getValueAs readers fall back to zero, and
 * how negation, comparison, hex text and raw access behave. Two tests also look up constructor
 * symbols with dlsym in the running process, so those checks pass only when the symbols are
 * visible through RTLD_DEFAULT.
 */
#include "zu/tlv/tag.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using zu::tlv::Tag;

// Numbers are stored most significant byte first, in exactly their own width; signed values keep
// their two's-complement bytes, so int16 -2 becomes FF FE and int32 -1 becomes four FF bytes.
TEST(Tag, BuildsValuesFromNumbersBigEndian) {
    EXPECT_EQ(Tag(0x9C, std::uint8_t{0x7F}).getValue(), Bytes({0x7F}));
    EXPECT_EQ(Tag(0x9C, std::int8_t{-1}).getValue(), Bytes({0xFF}));
    EXPECT_EQ(Tag(0x5F2A, std::uint16_t{0x0643}).getValue(), Bytes({0x06, 0x43}));
    EXPECT_EQ(Tag(0x5F2A, std::int16_t{-2}).getValue(), Bytes({0xFF, 0xFE}));
    EXPECT_EQ(Tag(0x9F02, std::uint32_t{0x01020304}).getValue(), Bytes({1, 2, 3, 4}));
    EXPECT_EQ(Tag(0x9F02, std::int32_t{-1}).getValue(), Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    Bytes v{1, 2};
    EXPECT_EQ(Tag(0x9F02, v).getValue(), v);
}

// A vector the caller may change has a constructor of its own, exported
// under its own name; the element keeps a copy.
TEST(Tag, CopiesAVectorTheCallerMayChange) {
    Bytes v{1, 2};
    const Tag t(0x9F02, v);
    v[0] = 9;
    EXPECT_EQ(t.getValue(), Bytes({1, 2}));
    // RTLD_DEFAULT searches the symbols already loaded into the process, so a null result means
    // the vector-taking constructor is not exported under that name.
    EXPECT_NE(::dlsym(RTLD_DEFAULT, "_ZN2zu3tlv3TagC1EjRSt6vectorIhSaIhEE"), nullptr);
}

// A copy owns its bytes; the copy constructor is the library's, reached by
// its exported name.
TEST(Tag, CopiesDeeplyThroughItsExportedConstructor) {
    Tag original(0x9F02, std::string("0102"));
    const Tag copy(original);
    // Writing through the original's raw pointer must not reach the copy, which shows the two do
    // not share bytes.
    original.getRawValue()[0] = 9;
    EXPECT_EQ(copy.getName(), 0x9F02u);
    EXPECT_EQ(copy.getValue(), Bytes({1, 2}));
    EXPECT_EQ(original.getValue(), Bytes({9, 2}));
    EXPECT_NE(::dlsym(RTLD_DEFAULT, "_ZN2zu3tlv3TagC1ERKS1_"), nullptr);
}

TEST(Tag, CopiesBytesFromAPointerUnlessTheLengthIsZeroOrNegative) {
    const std::uint8_t raw[] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(Tag(0x5A, raw, 3).getValue(), Bytes({0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(Tag(0x5A, raw, 0).getValue().empty());
    // The test treats 0x80000000 as a negative length: the value stays empty rather than a huge
    // copy being attempted.
    EXPECT_TRUE(Tag(0x5A, raw, 0x80000000u).getValue().empty());
    // A null source gives an empty value even when the length is positive.
    EXPECT_TRUE(Tag(0x5A, nullptr, 3).getValue().empty());
}

// Text is read two digits at a time in either case, and decoding stops at the first pair holding a
// non-hex digit: "25Z1" keeps only 25, " 12" and "G0" give nothing, and the lone trailing F of
// "2501F" is dropped because it has no partner.
TEST(Tag, DecodesHexTextUntilTheFirstBadDigit) {
    struct Case { const char* text; Bytes want; };
    const Case cases[] = {
        {"9F02", {0x9F, 0x02}}, {"9f02", {0x9F, 0x02}}, {"25Z1", {0x25}}, {"2Z", {}},
        {"2501F", {0x25, 0x01}}, {"", {}}, {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
        {"G0", {}}, {" 12", {}}, {"Z125", {}}, {"25Z101", {0x25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Tag tag(0x9A, std::string(c.text));
        EXPECT_EQ(tag.getValue(), c.want);
        EXPECT_EQ(tag.getName(), 0x9Au);
    }
}

// A reader of width w returns the first w bytes big-endian only when the value holds at least w
// bytes, and 0 otherwise: three bytes are too few for a 32-bit read but give 0x0102 for a 16-bit
// one.
TEST(Tag, ReadsNumbersOnlyWhenTheValueIsLongEnough) {
    const Tag two(0x9F02, "0102");
    EXPECT_EQ(two.getValueAsUint8(), 0x01);
    EXPECT_EQ(two.getValueAsUint16(), 0x0102);
    EXPECT_EQ(two.getValueAsUint32(), 0u);
    const Tag three(0x9F02, Bytes{0x01, 0x02, 0x03});  // exact capacity: a read past it is caught
    EXPECT_EQ(three.getValueAsUint32(), 0u);
    EXPECT_EQ(three.getValueAsInt32(), 0);
    EXPECT_EQ(three.getValueAsUint16(), 0x0102);
    // Longer values are read from their leading bytes and the rest is ignored: FF FF FF FE as
    // int32 is -2, and FF FF as int16 is -1.
    const Tag five(0x9F02, "FFFFFFFE09");
    EXPECT_EQ(five.getValueAsUint32(), 0xFFFFFFFEu);
    EXPECT_EQ(five.getValueAsInt32(), -2);
    EXPECT_EQ(five.getValueAsInt16(), -1);
    EXPECT_EQ(five.getValueAsInt8(), -1);
    // A zero name makes every reader return 0, even with four value bytes present.
    const Tag unnamed(0, "01020304");
    EXPECT_EQ(unnamed.getValueAsUint8(), 0);
    EXPECT_EQ(unnamed.getValueAsUint32(), 0u);
}

TEST(Tag, EmptyElementIsFalseAndReadsZero) {
    for (const Tag& t : {Tag(), Tag(0x9F02, Bytes{}), Tag(0, "01")}) {
        EXPECT_TRUE(!t);
        EXPECT_EQ(t.getValueAsUint8(), 0);
        EXPECT_EQ(t.getValueAsInt8(), 0);
        EXPECT_EQ(t.getValueAsUint16(), 0);
        EXPECT_EQ(t.getValueAsInt16(), 0);
        EXPECT_EQ(t.getValueAsUint32(), 0u);
        EXPECT_EQ(t.getValueAsInt32(), 0);
    }
    // A single zero byte still counts as a value, so only an empty value or a zero name makes the
    // element false.
    EXPECT_FALSE(!Tag(0x9C, std::uint8_t{0}));
}

// Equality needs both the same name and the same bytes; whether the value came from hex text or a
// vector does not matter.
TEST(Tag, ComparesNameAndValue) {
    EXPECT_NE(Tag(0x9F02, "0102"), Tag(0x9F02, "010203"));
    EXPECT_NE(Tag(0x9F02, "0102"), Tag(0x9F02, "0103"));
    EXPECT_NE(Tag(0x9F02, "0102"), Tag(0x9F03, "0102"));
    EXPECT_EQ(Tag(0x9F02, "0102"), Tag(0x9F02, Bytes{1, 2}));
    EXPECT_EQ(Tag(0x9F02, ""), Tag(0x9F02, Bytes{}));
    EXPECT_NE(Tag(0x9F02, ""), Tag(0x9F03, ""));
    // An empty value equals only an empty value, either way round.
    EXPECT_NE(Tag(0x9F02, ""), Tag(0x9F02, "01"));
    EXPECT_NE(Tag(0x9F02, "01"), Tag(0x9F02, ""));
}

// Hex text uses upper-case digits, two per byte with leading zeros kept, so 0A BC 00 gives
// "0ABC00".
TEST(Tag, GivesHexTextAndRawBytes) {
    Tag tag(0x5A, Bytes{0x0A, 0xBC, 0x00});
    EXPECT_EQ(tag.getValueAsHexString(), "0ABC00");
    EXPECT_EQ(Tag().getValueAsHexString(), "");
    ASSERT_NE(tag.getRawValue(), nullptr);
    EXPECT_EQ(tag.getRawValue()[1], 0xBC);
}

}  // namespace
