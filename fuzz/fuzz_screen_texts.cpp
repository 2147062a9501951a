// The host's texts for the screens and sounds: the cssClass check and its
// normal form, the sound names taken into file names, and a text fitted
// into a label's box.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QFont>
#include <QGuiApplication>
#include <QSize>
#include <QString>

#include "belvo_kardo_sound.h"
#include "common_qt5_gui.h"
#include "fitted_widgets.h"

namespace {

// Fonts and text layout need the application; made once, never freed.
void ensureApplication() {
    static QGuiApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "fuzz_screen_texts";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
}

}  // namespace

// Qt keeps its fonts and fontconfig its caches until the process ends.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libQt5Core.so\nleak:libQt5Gui.so\nleak:libqoffscreen.so\nleak:libfontconfig.so\n";
}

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

    ensureApplication();
    const QString fitted = fitText(QString::fromUtf8(text.data(), static_cast<int>(text.size())), QFont(), QSize(300, 200));
    // At most the characters looked at, a line break after each, an ellipsis.
    if (fitted.size() > 2 * 4096 + 1) std::abort();
    return 0;
}
