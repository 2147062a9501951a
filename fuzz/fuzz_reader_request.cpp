// The transaction request checks over an untrusted request TLV.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zu/reader/request_tlv.h"
#include "zu/tlv/tlv.h"

// Parses an untrusted request TLV, runs the reader's request checks and time lookup on it, and
// aborts when a request that passes the mandatory-tag check has a date that is not three bytes
// long.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zu::tlv::Tags tags = zu::tlv::parse(std::vector<std::uint8_t>(data, data + size));
    const bool ok = reader::allMandatoryTagsIsOk(tags);
    const std::time_t when = reader::getTransactionOperTime(tags);
    if (ok && reader::getTransactionDateTag(tags).getValue().size() != 3) std::abort();
    (void)when;
    (void)reader::getAmountOtherTag(tags);
    std::uint8_t digest[20];
    // The digest must return 1 for any non-empty input; empty input skips it.
    if (size > 0 && reader::getSHA1(digest, sizeof digest, data, static_cast<int>(size)) != 1) std::abort();
    return 0;
}
