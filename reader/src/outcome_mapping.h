#pragma once
// From a payment's final outcome to the reader's EMV status and response
// TLV. Pure functions over untrusted bytes: malformed TLV reads as absent
// (the facade's top-level look-up). Not exported: the tests link the
// library's objects.

#include <cstdint>
#include <vector>

namespace reader {

constexpr std::int32_t kEmvStatusNotDone = 127;  // END APPLICATION; also "no outcome yet"
constexpr std::int32_t kEmvStatusTryAgain = 113;

// Status of the outcome parameter set's first byte (its high nibble).
std::int32_t mapOutcomeStatus(std::uint8_t outcomeByte0);
// The error indication's level-1 byte, then its level-2 byte, over status.
std::int32_t applyErrorIndication(std::int32_t status, const std::vector<std::uint8_t>& df8115);
// The DF3C rule over status: first byte 0 gives 107, 1 gives 119.
std::int32_t applyDf3c(std::int32_t status, const std::vector<std::uint8_t>& df3c);

// Status of the outcome's DF8129 alone (missing bytes count as 0).
std::int32_t outcomeStatus(const std::vector<std::uint8_t>& outcome);

struct MappedOutcome {
    std::int32_t emvStatus = kEmvStatusNotDone;
    std::vector<std::uint8_t> responseTlv;
};

// The whole mapping of a non-empty outcome: status from DF8129, refined by
// DF8115 and DF3C inside FF8106; response FF8105 value, FF8106 value, then
// amount other 9F03 of 0.
MappedOutcome mapOutcome(const std::vector<std::uint8_t>& outcome);

}  // namespace reader
