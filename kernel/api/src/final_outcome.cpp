// The final outcome a payment hands back: the outcome parameter set, the
// data record and the discretionary data of the entry point's FF73.
#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "tlv_locate.h"

namespace KernelApi {

Bytes makeFinalOutcome(const Bytes& answer) {
    // The three are found in place inside FF73, whose value also holds the
    // whole database: only they are copied, once.
    int start = 0, valueOffset = 0;
    std::uint32_t valueLength = 0;
    if (!locateTag("FF73", answer, 0, int(answer.size()), start, valueOffset, valueLength)) return {};
    const int end = valueOffset + int(valueLength);
    struct Found {
        int begin, end;
    } found[3] = {};
    std::size_t size = 0;
    int i = 0;
    for (const char* name : {"DF8129", "FF8105", "FF8106"}) {
        int tlvStart = 0, offset = 0;
        std::uint32_t length = 0;
        if (locateTag(name, answer, valueOffset, end, tlvStart, offset, length)) {
            found[i] = {tlvStart, offset + int(length)};
            size += std::size_t(found[i].end - found[i].begin);
        }
        ++i;
    }
    Bytes result;
    result.reserve(size);
    for (const Found& f : found) result.insert(result.end(), answer.begin() + f.begin, answer.begin() + f.end);
    return result;
}

}  // namespace KernelApi
