// Feeds arbitrary bytes to the entry point's configuration functions: as a
// CA key database, an exception file, a contactless configuration, a contact
// configuration of the older layout, two trees to compare, and as a payment
// request pre-processed against the installed configuration.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kernel_core/tag.h>

#include "kernel_entry/entry_api.h"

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
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::size_t half = size / 2;
    crt_compare_tags(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + half),
                     std::vector<std::uint8_t>(bytes.begin() + half, bytes.end()), {});
    release_configuration();
    return 0;
}
