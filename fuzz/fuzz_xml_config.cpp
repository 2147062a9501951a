// Feeds one document to every configuration reader; the first byte picks
// nothing, all four readers see the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    KernelApi::parseEmvContactlessConfig(text);
    KernelApi::parseEmvContactConfig(text);
    KernelApi::parseTef(text);
    KernelApi::parsePublicKeys(text);
    const std::vector<std::uint8_t> bytes(data, data + size);
    KernelApi::getTag("9F02", bytes);
    KernelApi::getTagValue("BF0C", bytes, 1, static_cast<int>(size));
    return 0;
}
