// Scenario and profile documents: any text gives a scenario or a ProfileError.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cardsim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    // No file is ever read: every named profile or key is missing.
    const cardsim::FileSource none = [](const std::string&) { return std::optional<std::string>(); };
    try {
        cardsim::Scenario s = cardsim::loadScenario(text, "", none);
        for (const auto& card : s.cards) card->apdu({0x00, 0xA4, 0x04, 0x00, 0x0E, '2', 'P', 'A', 'Y', '.', 'S', 'Y', 'S',
                                                     '.', 'D', 'D', 'F', '0', '1', 0x00});
    } catch (const cardsim::ProfileError&) {
    }
    return 0;
}
