/*
 * Tests for the dorv routines that work on tag-length-value bytes in place: finding an element
 * (descending into templates), reading and writing names, lengths and headers, replacing or
 * appending an element within a fixed capacity, removing an element from inside templates, and the
 * status-word and tag-size helpers. The search is checked against every enclosing length, against
 * each prefix of a good buffer, and against nesting depth, so a change to the walk trips several
 * tests at once. Failed searches and refused edits are expected to return 0 or -1 and leave buffer
 * and used length as they were.
 */
#include "zu/tlv/tlv_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order; used to wrap a body in a template header and to build large inputs.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TlvBuffer, FindsAnElementInsideATemplate) {
    // A 70 template of length 9 holding 5A with three value bytes and 9F02 with one; 70 is a
    // template, so the search descends into it.
    const Bytes data = {0x70, 0x09, 0x5A, 0x03, 0x11, 0x22, 0x33, 0x9F, 0x02, 0x01, 0x00};
    dorv::TLVHeader h;
    ASSERT_EQ(dorv::findTlvObject(h, 0x5A, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(h.tag, 0x5Au);
    EXPECT_EQ(h.length, 3);
    // start points at the element's first name byte and value at its first value byte: 5A sits at
    // offset 2, its length at 3 and its value at 4.
    EXPECT_EQ(h.start, data.data() + 2);
    EXPECT_EQ(h.value, data.data() + 4);
    EXPECT_EQ(*h.value, 0x11);
    ASSERT_EQ(dorv::findTlvObject(h, 0x9F02, data.data(), static_cast<int>(data.size())), 1);
    // 9F02 starts at offset 7; two name bytes and one length byte put its value at offset 10.
    EXPECT_EQ(h.value, data.data() + 10);
    EXPECT_EQ(dorv::findTlvObject(h, 0x9F03, data.data(), static_cast<int>(data.size())), 0);
    // A miss returns 0 and clears the header's start and length.
    EXPECT_EQ(h.start, nullptr);
    EXPECT_EQ(h.length, 0);
}

TEST(TlvBuffer, SearchIsBoundedByEveryEnclosingLength) {
    struct Case { const char* what; Bytes data; int want; };
    // Traces: in "element past its template", 70 03 holds 5A 02 11 22, four bytes against a length
    // of 3, so 5A is not found although the buffer holds it. "Non-minimal length" is accepted: 81
    // 02 means 2, and 3+2 fills the template's 5. Zero bytes between elements are skipped as
    // padding. A name running past four bytes, or an 82 length with only one byte left, stops the
    // search before 5A.
    const Case cases[] = {
        {"value past the end", {0x5A, 0x81, 0x03, 0x11, 0x22}, 0},
        {"element past its template", {0x70, 0x03, 0x5A, 0x02, 0x11, 0x22}, 0},
        {"non-minimal length", {0x70, 0x05, 0x5A, 0x81, 0x02, 0x11, 0x22}, 1},
        {"padding between elements", {0x00, 0x00, 0x9C, 0x00, 0x00, 0x5A, 0x01, 0x11, 0x00}, 1},
        {"name past the end", {0x9F}, 0},
        {"long length cut", {0x9C, 0x00, 0x5A, 0x82, 0x00}, 0},
        {"five-byte name", {0xDF, 0x81, 0x82, 0x83, 0x04, 0x00, 0x5A, 0x00}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy holding exactly the case's bytes.
        const Bytes exact(c.data.begin(), c.data.end());
        dorv::TLVHeader h;
        EXPECT_EQ(dorv::findTlvObject(h, 0x5A, exact.data(), static_cast<int>(exact.size())), c.want);
    }
}

// Exact-size copies let the sanitizer catch any read past the end.
TEST(TlvBuffer, NeverReadsPastTheEndOfAnyPrefix) {
    // 6F of length 0F holds 84 (4 bytes), A5 (8 bytes, holding 50 and 87) and 9F38 with an empty
    // value (3 bytes); 4+8+3 = 15 reaches exactly the last byte.
    const Bytes good = {0x6F, 0x0F, 0x84, 0x02, 0xA0, 0x00, 0xA5, 0x06, 0x50, 0x01,
                        0x41, 0x87, 0x01, 0x01, 0x9F, 0x38, 0x00};
    for (std::size_t n = 0; n <= good.size(); ++n) {
        auto exact = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(good.begin(), n, exact.get());
        dorv::TLVHeader h;
        for (std::uint32_t tag : {0x6Fu, 0x84u, 0x50u, 0x87u, 0x9F38u, 0x5Au}) {
            // Only the full buffer succeeds: in every shorter prefix the outer 6F's length runs
            // past the end, so nothing is found, not even elements whose bytes lie wholly before
            // the cut. 5A is never present.
            const bool whole = n == good.size() && tag != 0x5A;
            EXPECT_EQ(dorv::findTlvObject(h, tag, exact.get(), static_cast<int>(n)), whole ? 1 : 0)
                << "prefix " << n << " tag " << std::hex << tag;
            // findTlvPtr accepts a null output pointer and finds the same elements except 9F38,
            // whose value is empty.
            EXPECT_EQ(dorv::findTlvPtr(nullptr, tag, exact.get(), static_cast<int>(n)) > 0,
                      whole && tag != 0x9F38);
        }
    }
}

// Hostile nesting must not drive the search's recursion without end.
TEST(TlvBuffer, SearchesAtMostThirtyTwoTemplatesDown) {
    for (const int depth : {32, 33}) {
        SCOPED_TRACE(depth);
        Bytes data = {0x5A, 0x01, 0x11};
        // Each pass wraps the data in a 70 template with a one-byte length; the outermost length
        // is at most 3+2*32 = 67, under 128, so the short form stays valid at both depths.
        for (int i = 0; i < depth; ++i) data = concat({{0x70, static_cast<std::uint8_t>(data.size())}, data});
        dorv::TLVHeader h;
        // 32 templates deep is still searched; 33 is not, and the search reports a miss instead of
        // recursing further.
        EXPECT_EQ(dorv::findTlvObject(h, 0x5A, data.data(), static_cast<int>(data.size())), depth == 32 ? 1 : 0);
        EXPECT_EQ(dorv::findTlvPtr(nullptr, 0x5A, data.data(), static_cast<int>(data.size())), depth == 32 ? 1 : 0);
    }
}

TEST(TlvBuffer, FindTlvPtrPassesOverEmptyNestedValues) {
    // The empty 5A inside the 70 template is passed over, and the top-level 5A that follows is
    // taken, with its value at offset 6.
    const Bytes nested = {0x70, 0x02, 0x5A, 0x00, 0x5A, 0x01, 0x77};
    const std::uint8_t* value = nullptr;
    EXPECT_EQ(dorv::findTlvPtr(&value, 0x5A, nested.data(), static_cast<int>(nested.size())), 1);
    EXPECT_EQ(value, nested.data() + 6);
    const Bytes top = {0x5A, 0x00, 0x70, 0x03, 0x5A, 0x01, 0x11};
    // Here an empty 5A at the top level makes the search return 0, even though a non-empty 5A
    // follows inside the template.
    EXPECT_EQ(dorv::findTlvPtr(&value, 0x5A, top.data(), static_cast<int>(top.size())), 0);
}

TEST(TlvBuffer, ReadCopiesAtMostTheDestinationAndReturnsTheFullLength) {
    const Bytes data = {0x70, 0x05, 0x5A, 0x03, 0x11, 0x22, 0x33};
    std::uint8_t dest[3] = {0, 0, 0xEE};
    // At most the destination size is copied, but the element's full length, 3, is returned; the
    // third destination byte keeps its EE.
    EXPECT_EQ(dorv::readTlvObject(dest, 2, 0x5A, data.data(), static_cast<int>(data.size())), 3);
    EXPECT_EQ(Bytes(dest, dest + 3), Bytes({0x11, 0x22, 0xEE}));
    std::uint8_t one[2] = {0, 0xEE};
    EXPECT_EQ(dorv::readTlvObject(one, 1, 0x5A, data.data(), static_cast<int>(data.size())), 3);
    EXPECT_EQ(Bytes(one, one + 2), Bytes({0x11, 0xEE}));
    // A null destination with size 0 still reports the length, so a caller can size a buffer
    // first.
    EXPECT_EQ(dorv::readTlvObject(nullptr, 0, 0x5A, data.data(), static_cast<int>(data.size())), 3);
    EXPECT_EQ(dorv::readTlvObject(one, -1, 0x5A, data.data(), static_cast<int>(data.size())), 3);
    EXPECT_EQ(Bytes(one, one + 2), Bytes({0x11, 0xEE}));  // a negative size copies nothing
    // An absent name returns 0 and copies nothing.
    EXPECT_EQ(dorv::readTlvObject(dest, 3, 0x9C, data.data(), static_cast<int>(data.size())), 0);
}

TEST(TlvBuffer, ReadsTagsLengthsAndHeaders) {
    const Bytes name = {0x9F, 0x81, 0x10, 0x01};
    std::uint32_t tag = 0;
    // 9F has its low five bits all set, so another name byte follows; 81 has its top bit set, so
    // one more follows; 10 ends the name, and the returned pointer is just past it.
    EXPECT_EQ(dorv::getTag(tag, name.data()), name.data() + 3);
    EXPECT_EQ(tag, 0x9F8110u);
    const Bytes zero = {0x00, 0x00};
    // A zero byte gives name 0 and consumes nothing, so the returned pointer equals the input.
    EXPECT_EQ(dorv::getTag(tag, zero.data()), zero.data());
    EXPECT_EQ(tag, 0u);
    struct LenCase { Bytes in; std::uint16_t len; std::size_t used; };
    // 81 takes one following length byte and 82 two; the 0x83 case is read like 0x81, with one
    // following byte.
    const LenCase lens[] = {{{0x05}, 5, 1}, {{0x81, 0x80}, 128, 2}, {{0x82, 0x01, 0x2C}, 300, 3}, {{0x83, 0x05}, 5, 2}};
    for (const auto& c : lens) {
        std::uint16_t len = 0;
        EXPECT_EQ(dorv::getLen(len, c.in.data()), c.in.data() + c.used);
        EXPECT_EQ(len, c.len);
    }
    const Bytes element = {0x9F, 0x02, 0x81, 0x80};
    std::uint16_t len = 0;
    // The header is two name bytes plus the two-byte length field 81 80, four in all.
    EXPECT_EQ(dorv::getHeader(tag, len, element.data()), 4);
    EXPECT_EQ(tag, 0x9F02u);
    EXPECT_EQ(len, 128);
    const Bytes small = {0x9C, 0x01, 0x07, 0xAA};
    dorv::TLVHeader h;
    // The returned pointer is past the value (offset 3), while h.value points at it (offset 2).
    EXPECT_EQ(dorv::getTLV_Header(h, small.data()), small.data() + 3);
    EXPECT_EQ(h.value, small.data() + 2);
    // A null input returns null and leaves the header's name 0.
    EXPECT_EQ(dorv::getTLV_Header(h, nullptr), nullptr);
    EXPECT_EQ(h.tag, 0u);
}

TEST(TlvBuffer, WritesTagsLengthsAndElements) {
    std::uint8_t out[8] = {};
    // Name bytes are written from the highest non-zero byte down, inner zero bytes included: 9F 00
    // 01.
    EXPECT_EQ(dorv::writeTag(out, 0x9F0001) - out, 3);
    EXPECT_EQ(Bytes(out, out + 3), Bytes({0x9F, 0x00, 0x01}));
    struct LenCase { int len; Bytes want; };
    // Up to 127 takes one byte, up to 255 takes 81 and one byte, up to 65535 takes 82 and two
    // bytes; -1 is expected as the single byte FF.
    const LenCase lens[] = {{-1, {0xFF}}, {0, {0x00}}, {127, {0x7F}}, {128, {0x81, 0x80}}, {255, {0x81, 0xFF}},
                            {256, {0x82, 0x01, 0x00}}, {65535, {0x82, 0xFF, 0xFF}}};
    for (const auto& c : lens) {
        SCOPED_TRACE(c.len);
        std::uint8_t* end = writeLen(out, c.len);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(Bytes(out, end), c.want);
    }
    // 65536 needs more than two length bytes, so writeLen returns null.
    EXPECT_EQ(writeLen(out, 65536), nullptr);
    // An element's length field follows the same rule.
    const Bytes longest(65535, 0x5C);
    // Room for one name byte, the longest length field (three bytes) and 65535 value bytes.
    Bytes element(65540, 0);
    for (const auto& c : lens) {
        // The negative case is skipped here; writeTlvData treats a negative length as an empty
        // value, as checked below.
        if (c.len < 0) continue;
        SCOPED_TRACE(c.len);
        // The result is one name byte, plus the length field, plus the value bytes.
        EXPECT_EQ(dorv::writeTlvData(element.data(), 0x9C, longest.data(), c.len),
                  1 + static_cast<int>(c.want.size()) + c.len);
        EXPECT_EQ(Bytes(element.begin() + 1, element.begin() + 1 + static_cast<long>(c.want.size())), c.want);
    }

    const Bytes value(200, 0x5C);
    Bytes buf(210, 0);
    // 2 name bytes + 81 C8 + 200 value bytes = 204.
    EXPECT_EQ(dorv::writeTlvData(buf.data(), 0x9F02, value.data(), 200), 204);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Bytes({0x9F, 0x02, 0x81, 0xC8}));
    EXPECT_EQ(buf[203], 0x5C);
    EXPECT_EQ(dorv::writeTlvData(buf.data(), 0x9C, value.data(), 0), 2);
    EXPECT_EQ(dorv::writeTlvData(buf.data(), 0x9C, value.data(), -5), 2);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), Bytes({0x9C, 0x00}));
    EXPECT_EQ(dorv::writeTlvData(buf.data(), 0x9C, value.data(), 65536), -1);
    // Overwrite the length byte so the next check shows it is written again as 00.
    buf[1] = 0xEE;
    EXPECT_EQ(dorv::writeTlvData(buf.data(), 0x9C, nullptr, 3), 2);  // no bytes to copy: an empty element
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), Bytes({0x9C, 0x00}));
}

TEST(TlvBuffer, ReplacesInPlaceOrMovesToTheEnd) {
    const Bytes start = {0x9C, 0x01, 0x00, 0x9F, 0x02, 0x02, 0x11, 0x22, 0x5F, 0x2A, 0x01, 0x07};
    Bytes buf = start;
    buf.resize(32);
    int used = static_cast<int>(start.size());
    const std::uint8_t same[] = {0xAA, 0xBB};
    // A value of the same length is overwritten where it stands and the return is the value
    // length.
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, 32, 0x9F02, same, 2), 2);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + used),
              Bytes({0x9C, 0x01, 0x00, 0x9F, 0x02, 0x02, 0xAA, 0xBB, 0x5F, 0x2A, 0x01, 0x07}));
    const std::uint8_t longer[] = {1, 2, 3};
    // A longer value cannot fit in place: the old element is removed, later bytes shift down, and
    // the new one is appended at the end, so used goes from 12 to 12-5+6 = 13.
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, 32, 0x9F02, longer, 3), 3);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + used),
              Bytes({0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x01, 0x07, 0x9F, 0x02, 0x03, 1, 2, 3}));
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, 32, 0x9A, longer, 3), 3);  // absent: appended
    // The appended 9A element adds 2+3 bytes: 13+5 = 18.
    EXPECT_EQ(used, 18);
}

TEST(TlvBuffer, RefusedReplaceLeavesTheBufferUnchanged) {
    const Bytes start = {0x9C, 0x01, 0x00, 0x9F, 0x02, 0x01, 0x11};
    Bytes buf = start;
    int used = static_cast<int>(buf.size());
    const Bytes big(2, 0xAB);
    // Growing 9F02 by one byte would need 8 bytes against a capacity of 7, so the call returns -1
    // before changing anything.
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, static_cast<int>(buf.size()), 0x9F02, big.data(), 2), -1);
    EXPECT_EQ(buf, start);
    EXPECT_EQ(used, 7);
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, 6, 0x9F02, big.data(), 1), -1);  // used over capacity
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, static_cast<int>(buf.size()), 0x9F02, big.data(), -1), -1);
    // Negative lengths are refused whether or not the name is present.
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, static_cast<int>(buf.size()), 0x9A, big.data(), -2), -1);
    EXPECT_EQ(buf, start);
    EXPECT_EQ(used, 7);
}

// Vectors of exact size let the sanitizer catch a write past the capacity.
TEST(TlvBuffer, ReplaceMayFillTheCapacityExactly) {
    const std::uint8_t two[] = {0xAA, 0xBB};
    Bytes moved = {0x9C, 0x01, 0x00, 0x9F, 0x02, 0x01, 0x11, 0x00};
    int used = 7;
    // 9F02 grows from 3 to 4 bytes and used from 7 to 8, filling the capacity; it is already last,
    // so moving it to the end leaves the order unchanged.
    EXPECT_EQ(dorv::replaceTLV(moved.data(), used, 8, 0x9F02, two, 2), 2);
    EXPECT_EQ(used, 8);
    EXPECT_EQ(moved, Bytes({0x9C, 0x01, 0x00, 0x9F, 0x02, 0x02, 0xAA, 0xBB}));
    Bytes appended = {0x9C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    used = 3;
    // Four new bytes on top of 3 used fill the capacity of 7 exactly.
    EXPECT_EQ(dorv::replaceTLV(appended.data(), used, 7, 0x9A, two, 2), 2);
    EXPECT_EQ(used, 7);
    EXPECT_EQ(appended, Bytes({0x9C, 0x01, 0x00, 0x9A, 0x02, 0xAA, 0xBB}));
}

TEST(TlvBuffer, ReplaceTouchesTopLevelElementsOnly) {
    Bytes buf = {0x70, 0x03, 0x5A, 0x01, 0x11, 0, 0, 0, 0, 0};
    int used = 5;
    const std::uint8_t v[] = {0x22, 0x33};
    // The 5A inside the 70 template is not seen, so a new top-level 5A is appended and used grows
    // from 5 to 9.
    EXPECT_EQ(dorv::replaceTLV(buf.data(), used, 10, 0x5A, v, 2), 2);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + used), Bytes({0x70, 0x03, 0x5A, 0x01, 0x11, 0x5A, 0x02, 0x22, 0x33}));
}

// removeTag with three names removes the innermost element from the middle template inside the
// outer one, shrinks both enclosing lengths by the bytes removed, updates len and returns the new
// total.
TEST(TlvBuffer, RemovesAnElementTwoTemplatesDown) {
    struct Case { const char* what; Bytes in; Bytes want; };
    const Bytes big(126, 0x33);
    const Case cases[] = {
        {"middle last", {0x6F, 0x0C, 0x84, 0x02, 0xA0, 0x00, 0xA5, 0x06, 0x50, 0x01, 0x41, 0x87, 0x01, 0x01},
         {0x6F, 0x09, 0x84, 0x02, 0xA0, 0x00, 0xA5, 0x03, 0x87, 0x01, 0x01}},
        {"bytes after the middle",
         {0x6F, 0x0F, 0x84, 0x02, 0xA0, 0x00, 0xA5, 0x06, 0x50, 0x01, 0x41, 0x87, 0x01, 0x01, 0x9F, 0x38, 0x00},
         {0x6F, 0x0C, 0x84, 0x02, 0xA0, 0x00, 0xA5, 0x03, 0x87, 0x01, 0x01, 0x9F, 0x38, 0x00}},
        {"length fields shrink", concat({{0x6F, 0x81, 0x85, 0xA5, 0x81, 0x82, 0x50, 0x7E}, big, {0x87, 0x00}}),
         {0x6F, 0x04, 0xA5, 0x02, 0x87, 0x00}},
        {"inner missing", {0x6F, 0x04, 0xA5, 0x02, 0x87, 0x00}, {0x6F, 0x04, 0xA5, 0x02, 0x87, 0x00}},
        {"middle missing", {0x6F, 0x03, 0x50, 0x01, 0x41}, {0x6F, 0x03, 0x50, 0x01, 0x41}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf = c.in;
        unsigned len = static_cast<unsigned>(buf.size());
        EXPECT_EQ(dorv::removeTag(0x6F, 0xA5, 0x50, buf.data(), len), c.want.size());
        EXPECT_EQ(len, c.want.size());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), c.want);
    }
}

TEST(TlvBuffer, RemovesAnElementFromAResponseTemplate) {
    Bytes buf = {0x77, 0x09, 0x9F, 0x27, 0x01, 0x80, 0x9F, 0x36, 0x02, 0x00, 0x01, 0x90, 0x00};
    unsigned len = static_cast<unsigned>(buf.size());
    // 9F27 with one value byte (4 bytes) is removed: 77's length goes from 9 to 5 and the total
    // from 13 to 9, with the trailing 90 00 kept.
    EXPECT_EQ(dorv::removeTag(0x77, 0x9F27, buf.data(), len), 9u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), Bytes({0x77, 0x05, 0x9F, 0x36, 0x02, 0x00, 0x01, 0x90, 0x00}));
    const Bytes before(buf.begin(), buf.begin() + len);
    // With the element gone, this form of removeTag returns 0 and leaves the bytes and len as they
    // were.
    EXPECT_EQ(dorv::removeTag(0x77, 0x9F27, buf.data(), len), 0u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), before);
    EXPECT_EQ(dorv::removeTag(0x70, 0x9F36, buf.data(), len), 0u);
    // A template found only inside another one is left alone.
    Bytes nested = {0x6F, 0x0B, 0x77, 0x09, 0x9F, 0x27, 0x01, 0x80, 0x9F, 0x36, 0x02, 0x00, 0x01, 0x90, 0x00};
    const Bytes untouched = nested;
    len = static_cast<unsigned>(nested.size());
    // Only a top-level template is matched, so a 77 inside 6F returns 0 with nothing changed.
    EXPECT_EQ(dorv::removeTag(0x77, 0x9F27, nested.data(), len), 0u);
    EXPECT_EQ(nested, untouched);
    EXPECT_EQ(len, untouched.size());
}

TEST(TlvBuffer, RefusesATemplateLongerThanTheScratchBuffer) {
    // 77 82 04 04 declares 1028 bytes: 9F27 01 80 (4) + 9F36 82 03 FB (5) + 0x3FB = 1019 value
    // bytes, followed by 90 00.
    Bytes buf = concat({{0x77, 0x82, 0x04, 0x04, 0x9F, 0x27, 0x01, 0x80, 0x9F, 0x36, 0x82, 0x03, 0xFB},
                        Bytes(0x3FB, 0x11), {0x90, 0x00}});
    const Bytes before = buf;
    unsigned len = static_cast<unsigned>(buf.size());
    dorv::TLVHeader h;
    // First prove the input is well formed: 9F36 is found and its value ends just before the
    // trailing two bytes.
    ASSERT_EQ(dorv::findTlvObject(h, 0x9F36, buf.data(), static_cast<int>(len - 2)), 1);  // well formed
    ASSERT_EQ(h.value + h.length, buf.data() + len - 2);
    // The template is too long to be handled, so nothing is removed, the call returns 0 and the
    // buffer keeps its bytes.
    EXPECT_EQ(dorv::removeTag(0x77, 0x9F27, buf.data(), len), 0u);
    EXPECT_EQ(buf, before);
}

TEST(TlvBuffer, ReadsAndWritesTheStatusWord) {
    const std::uint8_t sw[] = {0x6A, 0x82};
    // Two bytes are read most significant first; fewer than two give 0.
    EXPECT_EQ(dorv::getSW(sw, 2), 0x6A82);
    EXPECT_EQ(dorv::getSW(sw, 1), 0);
    std::uint8_t out[2] = {};
    // Only the low 16 bits are written, most significant first, and the output pointer is
    // returned.
    EXPECT_EQ(dorv::be_uint32_2mem(out, 0x12349000u), out);
    EXPECT_EQ(Bytes(out, out + 2), Bytes({0x90, 0x00}));
}

TEST(TlvBuffer, CountsTagBytesAndTheConstructedBit) {
    // Bytes are counted from the highest non-zero byte; name 0 still counts as one byte.
    EXPECT_EQ(dorv::tagLen(0), 1);
    EXPECT_EQ(dorv::tagLen(0x9F02), 2);
    EXPECT_EQ(dorv::tagLen(0xDF8110), 3);
    EXPECT_EQ(dorv::tagLen(0xDF818203), 4);
    // A template is recognised by bit 0x20 of the first name byte: 70 and BF have it, 9F does not.
    EXPECT_EQ(dorv::isContainer(0x70), 1);
    EXPECT_EQ(dorv::isContainer(0xBF0C), 1);
    EXPECT_EQ(dorv::isContainer(0x9F02), 0);
}

}  // namespace
