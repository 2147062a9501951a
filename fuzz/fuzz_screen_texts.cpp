// The host's texts for the screens and sounds: the cssClass check and its
// normal form, and the sound names taken into file names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "belvo_kardo_sound.h"
#include "common_qt5_gui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (zu::tq::isValidCssClass(text)) {
        const std::string normal = zu::tq::normalizeCssClass(text);
        if (normal.size() > text.size() || !zu::tq::isValidCssClass(normal)) std::abort();
        if (normal.find("  ") != std::string::npos) std::abort();
    }
    if (zu::tq::isPlainSoundName(text) &&
        (text.find('/') != std::string::npos || text.find('.') != std::string::npos ||
         text.find('\'') != std::string::npos))
        std::abort();
    return 0;
}
