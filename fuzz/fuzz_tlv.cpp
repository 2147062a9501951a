// BER-TLV parsing of untrusted bytes: no overread, and re-encoding what was
// parsed gives the same list back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zu/tlv/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const zu::tlv::Tags tags = zu::tlv::parse(bytes);
    bool hasNameZero = false;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const zu::tlv::Tag tag = tags[static_cast<unsigned>(i)];
        hasNameZero = hasNameZero || tag.getName() == 0;
        (void)tag.getValueAsUint32();
        (void)tag.getValueAsHexString();
        if (tags.find(tag.getName()).getName() != tag.getName()) std::abort();
    }
    // Name 0 stands for "no element" and is written without name bytes, so
    // only lists without it are expected to come back unchanged.
    if (!hasNameZero && zu::tlv::parse(tags.serialize()) != tags) std::abort();
    if (size > 0) (void)zu::tlv::Tag(0x9A, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
