#include "zu/reader/outcome_mapping.h"

namespace reader {

namespace {

constexpr std::uint32_t kOutcomeParameterSet = 0xDF8129;
constexpr std::uint32_t kDataRecord = 0xFF8105;
constexpr std::uint32_t kDiscretionaryData = 0xFF8106;
constexpr std::uint32_t kErrorIndication = 0xDF8115;
constexpr std::uint32_t kTransitIndicator = 0xDF3C;

std::uint8_t byteOr0(const std::vector<std::uint8_t>& value, std::size_t index) {
    return index < value.size() ? value[index] : 0;
}

}  // namespace

boost::optional<std::vector<std::uint8_t>> findTopLevelValue(const std::vector<std::uint8_t>& data,
                                                            std::uint32_t wanted) {
    std::size_t pos = 0;
    const std::size_t end = data.size();
    while (pos < end) {
        if (data[pos] == 0x00) {  // padding between objects
            ++pos;
            continue;
        }
        std::uint32_t tag = data[pos++];
        if ((tag & 0x1F) == 0x1F) {
            std::size_t more = 0;
            do {
                if (pos >= end || ++more > 3) return boost::none;
                tag = (tag << 8) | data[pos];
            } while (data[pos++] & 0x80);
        }
        if (pos >= end) return boost::none;
        std::size_t length = data[pos++];
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            if (count == 0 || count > 3 || end - pos < count) return boost::none;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[pos++];
        }
        if (end - pos < length) return boost::none;
        if (tag == wanted) {
            return std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                             data.begin() + static_cast<std::ptrdiff_t>(pos + length));
        }
        pos += length;
    }
    return boost::none;
}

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
    const auto ops = findTopLevelValue(outcome, kOutcomeParameterSet);
    return mapOutcomeStatus(ops ? byteOr0(*ops, 0) : 0);
}

MappedOutcome mapOutcome(const std::vector<std::uint8_t>& outcome) {
    MappedOutcome mapped;
    mapped.emvStatus = outcomeStatus(outcome);
    const auto record = findTopLevelValue(outcome, kDataRecord);
    const auto discretionary = findTopLevelValue(outcome, kDiscretionaryData);
    if (discretionary && !discretionary->empty()) {
        if (const auto error = findTopLevelValue(*discretionary, kErrorIndication)) {
            mapped.emvStatus = applyErrorIndication(mapped.emvStatus, *error);
        }
        if (const auto transit = findTopLevelValue(*discretionary, kTransitIndicator)) {
            mapped.emvStatus = applyDf3c(mapped.emvStatus, *transit);
        }
    }
    if (record) mapped.responseTlv = *record;
    if (discretionary) mapped.responseTlv.insert(mapped.responseTlv.end(), discretionary->begin(), discretionary->end());
    static const std::uint8_t kAmountOther[] = {0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0};
    mapped.responseTlv.insert(mapped.responseTlv.end(), std::begin(kAmountOther), std::end(kAmountOther));
    return mapped;
}

}  // namespace reader
