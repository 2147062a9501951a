/*
 * Builds and reads the small records the entry point's processes share: a DF8116 user interface
 * request, the status nibble of an outcome parameter set, an END APPLICATION outcome, the sort key
 * for candidates, and a copy of the payment request for the kernel's activation.
 */
#include "records.h"

namespace entry {
namespace records {

Tag* makeUserInterfaceRequest(std::uint8_t message, std::uint8_t status, std::uint32_t holdTime) {
    Bytes v(kUserInterfaceRequestSize, 0x00);
    v[0] = message;
    v[1] = status;
    // The hold time goes in big-endian over three bytes, so only its low 24 bits survive:
    // 0x01020304 is stored as 02 03 04.
    v[2] = static_cast<std::uint8_t>(holdTime >> 16);
    v[3] = static_cast<std::uint8_t>(holdTime >> 8);
    v[4] = static_cast<std::uint8_t>(holdTime);
    return Tag::Create(tags::kDF8116, v, true);
}

std::uint8_t outcomeStatus(Tag* ops) {
    if (ops == nullptr || ops->value.empty()) return 0xFF;
    return static_cast<std::uint8_t>(ops->value[0] >> 4);
}

Tag* makeEndApplicationOutcome() {
    Tag* out = Tag::Create(tagname::OUT, true);
    out->Add(tags::kDF8129, kEndApplicationOutcome, true);
    return out;
}

std::pair<int, std::uint32_t> candidateRank(Tag* candidate) {
    Tag* api = candidate->Find(tags::k87);
    int priority = api != nullptr && !api->value.empty() ? (api->value[0] & 0x0F) : 0;
    // This makes a missing or zero priority sort after 15, the lowest real priority.
    if (priority == 0) priority = 16;
    Tag* pos = candidate->Find(tags::kDF42);
    std::uint32_t position = 0;
    if (pos != nullptr) {
        for (std::uint8_t b : pos->value) position = (position << 8) | b;
    }
    return {priority, position};
}

Tag* requestForKernel(Tag* request) {
    Tag* copy = Tag::Create(tags::kBF36, true);
    if (request == nullptr) return copy;
    copy->Copy(request);
    // The children are rebuilt as clones added one by one, so the copy does not hold the request's
    // child pointers.
    copy->children.clear();
    for (auto& kv : request->children) copy->Add(kv.first, Tag::Clone(kv.second, true));
    return copy;
}

}  // namespace records
}  // namespace entry
