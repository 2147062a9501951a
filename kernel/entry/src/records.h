#pragma once
// Records and signal names that several processes of the entry point build
// or read. Tag names are the raw tag bytes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <kernel_core/tag.h>

namespace entry {

typedef std::vector<std::uint8_t> Bytes;

inline std::string tagName(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

namespace tags {
const std::string kFF0D = tagName({0xFF, 0x0D});  // configuration root
const std::string kFF0E = tagName({0xFF, 0x0E});  // combinations
const std::string kFF0F = tagName({0xFF, 0x0F});  // one combination
const std::string kFF0C = tagName({0xFF, 0x0C});  // kernel configuration
const std::string kFF37 = tagName({0xFF, 0x37});  // DRL sets
const std::string kFF36 = tagName({0xFF, 0x36});  // one DRL set
const std::string kBF33 = tagName({0xBF, 0x33});  // CA key database
const std::string kBF36 = tagName({0xBF, 0x36});  // RID entry / activation request copy
const std::string kBF41 = tagName({0xBF, 0x41});  // key list
const std::string kBF34 = tagName({0xBF, 0x34});  // one key
const std::string kBF43 = tagName({0xBF, 0x43});  // exception file
const std::string kBF50 = tagName({0xBF, 0x50});  // vendor configuration
const std::string kBF2E = tagName({0xBF, 0x2E});  // candidate record
const std::string kBF35 = tagName({0xBF, 0x35});  // FCI of the final SELECT
const std::string k9F36 = tagName({0x9F, 0x36});
const std::string k9F3B = tagName({0x9F, 0x3B});
const std::string k9F3E = tagName({0x9F, 0x3E});
const std::string k9F3F = tagName({0x9F, 0x3F});
const std::string k9F40 = tagName({0x9F, 0x40});
const std::string k9C = tagName({0x9C});
const std::string k9F02 = tagName({0x9F, 0x02});
const std::string k5F2A = tagName({0x5F, 0x2A});
const std::string k9F06 = tagName({0x9F, 0x06});
const std::string k9F2A = tagName({0x9F, 0x2A});
const std::string k4F = tagName({0x4F});
const std::string k87 = tagName({0x87});
const std::string k9F29 = tagName({0x9F, 0x29});
const std::string kDF42 = tagName({0xDF, 0x42});
const std::string k9F45 = tagName({0x9F, 0x45});
const std::string k9F46 = tagName({0x9F, 0x46});
const std::string k9F66 = tagName({0x9F, 0x66});
const std::string k9F1B = tagName({0x9F, 0x1B});
const std::string k8B = tagName({0x8B});
const std::string kA5 = tagName({0xA5});
const std::string k9F38 = tagName({0x9F, 0x38});
const std::string kDF14 = tagName({0xDF, 0x14});
const std::string kDF32 = tagName({0xDF, 0x32});
const std::string kDF51 = tagName({0xDF, 0x51});
const std::string kDF52 = tagName({0xDF, 0x52});
const std::string kDF53 = tagName({0xDF, 0x53});
const std::string kDF54 = tagName({0xDF, 0x54});
const std::string kDF8103 = tagName({0xDF, 0x81, 0x03});
const std::string kDF8123 = tagName({0xDF, 0x81, 0x23});
const std::string kDF8124 = tagName({0xDF, 0x81, 0x24});
const std::string kDF8126 = tagName({0xDF, 0x81, 0x26});
const std::string kDF811B = tagName({0xDF, 0x81, 0x1B});
const std::string kDF8110 = tagName({0xDF, 0x81, 0x10});
const std::string kDF810B = tagName({0xDF, 0x81, 0x0B});
const std::string kDF8129 = tagName({0xDF, 0x81, 0x29});  // outcome parameter set
const std::string kDF8115 = tagName({0xDF, 0x81, 0x15});  // error indication
const std::string kDF8116 = tagName({0xDF, 0x81, 0x16});  // user interface request data
const std::string kDF812F = tagName({0xDF, 0x81, 0x2F});
const std::string kFF8106 = tagName({0xFF, 0x81, 0x06});  // discretionary data
const std::string kFF8105 = tagName({0xFF, 0x81, 0x05});  // data record
const std::string kDF0B = tagName({0xDF, 0x0B});          // exchange trace
const std::string kFF7C = tagName({0xFF, 0x7C});          // payment request
const std::string kFF7D = tagName({0xFF, 0x7D});
const std::string kFF7E = tagName({0xFF, 0x7E});          // next candidate
const std::string kFF6A = tagName({0xFF, 0x6A});          // second tap
}  // namespace tags

namespace records {
// Outcome parameter sets and error indications the entry point writes itself.
const Bytes kInitialOutcome = {0xF0, 0xF0, 0xF0, 0xF0, 0x10, 0xF0, 0xFF, 0x00};
const Bytes kEndApplicationOutcome = {0x40, 0xF0, 0xF0, 0xF0, 0x10, 0xF0, 0xFF, 0x00};
const Bytes kFailedPreprocessingOutcome = {0x60, 0xF0, 0xF0, 0xF0, 0x80, 0xF0, 0xFF, 0x00};
const Bytes kInitialErrorIndication = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
const Bytes kStopErrorIndication = {0x00, 0x00, 0x02, 0x00, 0x00, 0xFF};

constexpr std::size_t kUserInterfaceRequestSize = 22;
constexpr std::uint8_t kStatusApproved = 1, kStatusOnline = 3, kStatusEnd = 4, kStatusSelectNext = 5,
                       kStatusTryAgain = 7, kStatusNotApplicable = 0xF;
constexpr std::uint8_t kStartB = 1, kStartC = 2, kStartNotApplicable = 0xF;

// A DF8116 record: message, status, hold time (3 bytes), zeros elsewhere.
Tag* makeUserInterfaceRequest(std::uint8_t message, std::uint8_t status, std::uint32_t holdTime);
// The status nibble of a DF8129 (0xFF when the record is absent or empty).
std::uint8_t outcomeStatus(Tag* ops);
// An FF73 holding only the END APPLICATION outcome parameter set.
Tag* makeEndApplicationOutcome();
// The candidate order of both selections: lower first by the priority of 87
// (0 or none counts as 16), then by DF42.
std::pair<int, std::uint32_t> candidateRank(Tag* candidate);
// BF36 for the kernel's activation: the payment request with its data
// objects named again under the kernel map selected now (they were named
// under whichever map was current when the payment began).
Tag* requestForKernel(Tag* request);
}  // namespace records

}  // namespace entry
