#include "outcome_mapping.h"

#include "kernel_api/tlv_functions.h"

namespace reader {

namespace {

std::uint8_t byteOr0(const std::vector<std::uint8_t>& value, std::size_t index) {
    return index < value.size() ? value[index] : 0;
}

// The value of the first top-level TLV with this tag; empty when absent or
// when the list is malformed before it.
std::vector<std::uint8_t> valueOf(const char* tag, const std::vector<std::uint8_t>& data) {
    return KernelApi::getTagValue(tag, data);
}

}  // namespace

std::int32_t mapOutcomeStatus(std::uint8_t outcomeByte0) {
    switch (outcomeByte0 >> 4) {
        case 1: return 0;    // APPROVED
        case 2: return 106;  // DECLINED
        case 3: return 107;  // ONLINE REQUEST
        case 4: return 127;  // END APPLICATION
        case 5: return 112;  // SELECT NEXT
        case 6: return 116;  // TRY ANOTHER INTERFACE
        case 7: return kEmvStatusTryAgain;
        default: return 509;  // N/A and reserved
    }
}

std::int32_t applyErrorIndication(std::int32_t status, const std::vector<std::uint8_t>& df8115) {
    const std::uint8_t l1 = byteOr0(df8115, 0);
    if (l1 == 1) {
        status = 506;  // TIME OUT ERROR
    } else if (l1 == 2 || l1 == 3) {
        status = 400;  // TRANSMISSION / PROTOCOL ERROR
    } else if (l1 >= 4) {
        status = 509;
    }
    // A level-2 error overrides the level-1 one.
    switch (byteOr0(df8115, 1)) {
        case 0: break;
        case 1: status = 207; break;                 // CARD DATA MISSING
        case 4: status = 316; break;                 // PARSING ERROR
        case 6: status = 206; break;                 // CARD DATA ERROR
        case 8: case 9: case 10: status = 103; break;  // NO PPSE, PPSE FAULT, EMPTY CANDIDATE LIST
        case 11: case 12: case 13: case 14: status = 200; break;  // IDS errors
        default: status = 509; break;
    }
    return status;
}

std::int32_t applyDf3c(std::int32_t status, const std::vector<std::uint8_t>& df3c) {
    if (df3c.empty()) return status;
    if (df3c[0] == 0) return 107;
    if (df3c[0] == 1) return 119;
    return status;
}

std::int32_t outcomeStatus(const std::vector<std::uint8_t>& outcome) {
    return mapOutcomeStatus(byteOr0(valueOf("DF8129", outcome), 0));
}

MappedOutcome mapOutcome(const std::vector<std::uint8_t>& outcome) {
    MappedOutcome mapped;
    mapped.emvStatus = outcomeStatus(outcome);
    const std::vector<std::uint8_t> record = valueOf("FF8105", outcome);
    const std::vector<std::uint8_t> discretionary = valueOf("FF8106", outcome);
    if (!discretionary.empty()) {
        // An error indication that is absent or empty changes nothing.
        mapped.emvStatus = applyErrorIndication(mapped.emvStatus, valueOf("DF8115", discretionary));
        mapped.emvStatus = applyDf3c(mapped.emvStatus, valueOf("DF3C", discretionary));
    }
    mapped.responseTlv = record;
    mapped.responseTlv.insert(mapped.responseTlv.end(), discretionary.begin(), discretionary.end());
    static const std::uint8_t kAmountOther[] = {0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0};
    mapped.responseTlv.insert(mapped.responseTlv.end(), std::begin(kAmountOther), std::end(kAmountOther));
    return mapped;
}

}  // namespace reader
