// Feeds arbitrary bytes to the entry point's configuration functions: as a
// CA key database, an exception file, a contactless configuration, a contact
// configuration of the older layout, a contactless configuration and dynamic
// reader limit buffer of the older layouts (and, cut in four, the caller's
// processing configurations, supported AIDs and combinations), two trees to
// compare, and as a payment request pre-processed against the installed
// configuration.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kernel_core/tag.h>

#include "kernel_entry/entry_api.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two processing configurations (Mastercard, Visa), both supported, and
// combinations whose keys a fuzzed buffer can name.
Bytes processingBlock() {
    Bytes block(11 + 571 * 2, 0);
    const Bytes aids[] = {{0xA0, 0, 0, 0, 0x04, 0x10, 0x10}, {0xA0, 0, 0, 0, 0x03, 0x10, 0x10}};
    for (int i = 0; i < 2; ++i) {
        std::copy(aids[i].begin(), aids[i].end(), block.begin() + 11 + 571 * i + 6);
        block[11 + 571 * i + 22] = 7;
    }
    return block;
}

const Bytes kProcessing = processingBlock();
const Bytes kSupported = {2, 2, 0xA0, 0, 0, 0, 0x04, 0x10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                          3, 0xA0, 0, 0, 0, 0x03, 0x10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const Bytes kCombinations = {4, 2, 1, 0, 3, 2, 0, 2, 1, 1, 3, 2, 11};

void assembleContactless(const std::uint8_t* data, std::size_t size) {
    const int len = static_cast<int>(size);
    for (int type : {0, 1, 2}) {
        delete CreateConfiguration(kProcessing.data(), kProcessing.size(), data, len, kSupported.data(),
                                   kSupported.size(), kCombinations.data(), kCombinations.size(), data, len, type);
    }
    // Each quarter in a buffer of its own, so a read past one shows.
    const std::size_t q = size / 4;
    const Bytes processing(data, data + q), supported(data + q, data + 2 * q), combinations(data + 2 * q, data + 3 * q),
        buffer(data + 3 * q, data + size);
    AssembleTestConfigurationContactless(processing.data(), processing.data() + processing.size(), buffer.data(),
                                         buffer.data() + buffer.size(), supported.data(),
                                         supported.data() + supported.size(), combinations.data(),
                                         combinations.data() + combinations.size(), data, data + size, nullptr,
                                         nullptr, nullptr, nullptr, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = emv2_init() == 0;
    (void)initialised;
    if (size > 65536) return 0;
    const int len = static_cast<int>(size);
    configure_public_keys(data, len);
    configure_tef(data, len);
    configure_vendor(data, len);
    if (configure_emv_contactless(data, len) == 0) {
        // A request that leaves room for amounts and limits in the tree itself.
        const std::vector<std::uint8_t> request = {0x9C, 0x01, 0x00, 0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00,
                                                   0x5F, 0x2A, 0x02, 0x09, 0x78};
        contactless_preprocessing(request);
    }
    contactless_preprocessing2(data, len);
    for (int type : {0, 3}) delete CreateConfigurationContact(data, len, type);
    assembleContactless(data, size);
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::size_t half = size / 2;
    crt_compare_tags(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + half),
                     std::vector<std::uint8_t>(bytes.begin() + half, bytes.end()), {});
    release_configuration();
    return 0;
}
