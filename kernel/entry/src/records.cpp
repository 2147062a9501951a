#include "records.h"

namespace entry {
namespace records {

Tag* makeUserInterfaceRequest(std::uint8_t message, std::uint8_t status, std::uint32_t holdTime) {
    Bytes v(kUserInterfaceRequestSize, 0x00);
    v[0] = message;
    v[1] = status;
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

}  // namespace records
}  // namespace entry
