// The reader's outcome mapping over untrusted outcome bytes: no overread, a
// known status, and a response that always ends with amount other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "outcome_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::int32_t> kStatuses = {0, 103, 106, 107, 112, 113, 116, 119, 127,
                                                     200, 206, 207, 316, 400, 506, 509};
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto mapped = reader::mapOutcome(bytes);
    if (kStatuses.count(mapped.emvStatus) == 0) std::abort();
    if (mapped.responseTlv.size() < 9 || mapped.responseTlv.size() > size + 9) std::abort();
    if (mapped.responseTlv[mapped.responseTlv.size() - 9] != 0x9F) std::abort();
    return 0;
}
