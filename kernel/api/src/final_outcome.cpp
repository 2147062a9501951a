// The final outcome a payment hands back: the outcome parameter set, the
// data record and the discretionary data of the entry point's FF73.
#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"

namespace KernelApi {

Bytes makeFinalOutcome(const Bytes& answer) {
    const Bytes value = getTagValue("FF73", answer);
    Bytes result;
    for (const char* name : {"DF8129", "FF8105", "FF8106"}) {
        const Bytes tlv = getTag(name, value);
        result.insert(result.end(), tlv.begin(), tlv.end());
    }
    return result;
}

}  // namespace KernelApi
