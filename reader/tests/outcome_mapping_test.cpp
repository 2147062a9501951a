// The outcome-to-status mapping over canned outcomes: every status nibble,
// every error indication value and the transit indicator.
#include "outcome_mapping.h"

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds a top-level DF8129 of eight bytes whose first byte is byte0, then an FF8106 holding the
// given bytes; its length is one short-form byte, so the given bytes must stay under 128.
Bytes outcomeWith(std::uint8_t byte0, const Bytes& discretionary) {
    Bytes out = {0xDF, 0x81, 0x29, 0x08, byte0, 0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF};
    out.insert(out.end(), {0xFF, 0x81, 0x06, static_cast<std::uint8_t>(discretionary.size())});
    out.insert(out.end(), discretionary.begin(), discretionary.end());
    return out;
}

// A DF8115 of six bytes: the level-1, level-2 and level-3 bytes, then three fixed bytes.
Bytes errorIndication(std::uint8_t l1, std::uint8_t l2, std::uint8_t l3 = 0) {
    return {0xDF, 0x81, 0x15, 0x06, l1, l2, l3, 0x00, 0xFF, 0x00};
}

TEST(OutcomeMapping, EveryStatusNibble) {
    // Indexed by the high nibble of byte0. Only nibbles 1 to 7 have their own status; 0 and 8 to F
    // give 509.
    const int expected[16] = {509, 0, 106, 107, 127, 112, 116, 113, 509, 509, 509, 509, 509, 509, 509, 509};
    for (int nibble = 0; nibble < 16; ++nibble) {
        SCOPED_TRACE(nibble);
        // Setting every low bit shows they are ignored: nibble 2 gives 0x2F, which maps to 106
        // like 0x20.
        const auto byte0 = static_cast<std::uint8_t>((nibble << 4) | 0x0F);  // the low nibble does not count
        EXPECT_EQ(reader::mapOutcomeStatus(byte0), expected[nibble]);
        // The same status must come out of the byte alone and out of a whole outcome with an empty
        // FF8106.
        EXPECT_EQ(reader::mapOutcome(outcomeWith(byte0, {})).emvStatus, expected[nibble]);
    }
}

TEST(OutcomeMapping, EveryErrorIndication) {
    // Level-1 byte over an approval.
    const int level1[] = {0, 506, 400, 400, 509, 509};
    // 0x10 alone maps to 0, so each expected value here comes from the level-1 byte alone.
    for (int v = 0; v < 6; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(reader::mapOutcome(outcomeWith(0x10, errorIndication(static_cast<std::uint8_t>(v), 0))).emvStatus,
                  level1[v]);
    }
    // A level-1 byte far past the table falls back to 509.
    EXPECT_EQ(reader::applyErrorIndication(0, {0xFF, 0}), 509);
    // Level-2 byte over an approval, 0 to 16 and one reserved value above.
    const int level2[] = {0, 207, 509, 509, 316, 509, 206, 509, 103, 103, 103, 200, 200, 200, 200, 509, 509};
    // Seventeen values: 0 to 16, where 16 is reserved.
    for (int v = 0; v < 17; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(reader::mapOutcome(outcomeWith(0x10, errorIndication(0, static_cast<std::uint8_t>(v)))).emvStatus,
                  level2[v]);
    }
    EXPECT_EQ(reader::applyErrorIndication(0, {0, 0xFF}), 509);
    // Both set: the level-2 value wins; level 3 changes nothing.
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x70, errorIndication(1, 3))).emvStatus, 509);
    // Level 1 = 2 alone gives 400; level 2 = 6 gives 206 and takes over.
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x10, errorIndication(2, 6))).emvStatus, 206);
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x20, errorIndication(0, 0, 5))).emvStatus, 106);
    // Short values: missing bytes count as 0.
    EXPECT_EQ(reader::applyErrorIndication(106, {}), 106);
    // One byte is read as level 1 = 1 with level 2 = 0, so the result is 506.
    EXPECT_EQ(reader::applyErrorIndication(106, {0x01}), 506);
}

TEST(OutcomeMapping, TransitIndicatorComesLast) {
    Bytes both = errorIndication(0, 6);
    both.insert(both.end(), {0xDF, 0x3C, 0x01, 0x01});
    // The error indication alone would give 206; DF3C = 01 is applied after it and gives 119.
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x10, both)).emvStatus, 119);
    // DF3C = 00 moves 106 to 107; the value 02 and an empty DF3C leave 106 as it is.
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x20, {0xDF, 0x3C, 0x01, 0x00})).emvStatus, 107);
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x20, {0xDF, 0x3C, 0x01, 0x02})).emvStatus, 106);
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x20, {0xDF, 0x3C, 0x00})).emvStatus, 106);
}

TEST(OutcomeMapping, ResponseIsRecordThenDiscretionaryThenAmountOther) {
    const Bytes amountOther = {0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0};
    // With nothing else to copy, the response is only a 9F03 of six zero bytes.
    EXPECT_EQ(reader::mapOutcome(outcomeWith(0x10, {})).responseTlv, amountOther);

    // An FF8105 comes before the outcome; its contents go first in the response.
    Bytes out = {0xFF, 0x81, 0x05, 0x03, 0x5A, 0x01, 0x47};
    const Bytes withDiscretionary = outcomeWith(0x10, {0xDF, 0x81, 0x15, 0x02, 0x00, 0x00});
    out.insert(out.end(), withDiscretionary.begin(), withDiscretionary.end());
    const auto mapped = reader::mapOutcome(out);
    // A DF8115 of two zero bytes keeps the 0 from status 0x10.
    EXPECT_EQ(mapped.emvStatus, 0);
    Bytes expected = {0x5A, 0x01, 0x47, 0xDF, 0x81, 0x15, 0x02, 0x00, 0x00};
    expected.insert(expected.end(), amountOther.begin(), amountOther.end());
    EXPECT_EQ(mapped.responseTlv, expected);
}

TEST(OutcomeMapping, MalformedOrMissingDataReadsAsAbsent) {
    EXPECT_EQ(reader::outcomeStatus({}), 509);
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0x81, 0x29, 0x00}), 509) << "empty DF8129";
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0x81, 0x29, 0x08, 0x10}), 509) << "length beyond the data";
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0x81}), 509);
    // Leading zero bytes are skipped as padding before a tag.
    EXPECT_EQ(reader::outcomeStatus({0x00, 0x00, 0xDF, 0x81, 0x29, 0x01, 0x10}), 0) << "padding is skipped";
    // 0x81 says one length byte follows, so the value is 0x30 and the result is 107.
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0x81, 0x29, 0x81, 0x01, 0x30}), 107) << "long length form";
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0x81, 0x29, 0x80, 0x30}), 509) << "indefinite length";
    // Read as the facade reads it: five tag bytes or four length bytes are passed over, six tag bytes end the list.
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xDF, 0x81, 0x29, 0x01, 0x10}), 0);
    // 84 says four length bytes follow, giving length 1. The byte AA is passed over.
    EXPECT_EQ(reader::outcomeStatus({0x5A, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xDF, 0x81, 0x29, 0x01, 0x10}), 0);
    // The sixth tag byte ends the parse before DF8129 is reached, so the result is 509.
    EXPECT_EQ(reader::outcomeStatus({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xDF, 0x81, 0x29, 0x01, 0x10}), 509);
    // Only the top level counts.
    EXPECT_EQ(reader::outcomeStatus({0xFF, 0x81, 0x06, 0x04, 0xDF, 0x81, 0x29, 0x00}), 509);
}

TEST(OutcomeMapping, EveryPrefixOfAnOutcomeMapsSafely) {
    Bytes full = {0xFF, 0x81, 0x05, 0x03, 0x5A, 0x01, 0x47};
    const Bytes rest = outcomeWith(0x10, errorIndication(0, 6));
    full.insert(full.end(), rest.begin(), rest.end());
    // Checks every proper prefix, from the empty one up to the full outcome less one byte.
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        const auto mapped = reader::mapOutcome(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
        // A cut DF8129 reads as absent (509); once whole, a cut FF8106 is absent too.
        EXPECT_EQ(mapped.emvStatus, n >= 19 ? 0 : 509);
        // The nine-byte 9F03 is appended even when nothing else was parsed.
        EXPECT_GE(mapped.responseTlv.size(), 9u);
    }
    // Only the whole outcome gets its level-2 value 6, which gives 206.
    EXPECT_EQ(reader::mapOutcome(full).emvStatus, 206);
}

}  // namespace
