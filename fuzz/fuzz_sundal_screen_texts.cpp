// The host's texts on the external terminal's screens: decoding, splitting,
// wrapping, chunking, caption cuts and the yes/no screen, whatever bytes
// arrive. The first byte picks the line width.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <sundal/commands.pb.h>

#include "sundal_gui.h"

using zu::tq::SundalGUI;

namespace {

// A laid-out line is no longer than the width: laying it out again keeps it.
void checkLines(const std::vector<std::string>& lines, std::size_t width, bool chunks) {
    for (const auto& line : lines) {
        if (line.find('\n') != std::string::npos) std::abort();
        const auto again = chunks ? SundalGUI::splitIntoChunks(line, width) : SundalGUI::wrapWords(line, width);
        if (again != std::vector<std::string>{line}) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t width = 1 + data[0] % 32;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto wrapped = SundalGUI::wrapWords(text, width);
    if (wrapped.empty()) std::abort();
    checkLines(wrapped, width, false);
    const auto chunks = SundalGUI::splitIntoChunks(text, width);
    if (chunks.empty()) std::abort();
    checkLines(chunks, width, true);

    const std::string caption = SundalGUI::cutToChars(text, SundalGUI::kCaptionWidth);
    if (SundalGUI::cutToChars(caption, SundalGUI::kCaptionWidth) != caption) std::abort();

    if (SundalGUI::yesNoLines(text).size() != SundalGUI::kYesNoLines) std::abort();
    std::string bytes;
    if (!SundalGUI::yesNoScreen(text, caption, text).SerializeToString(&bytes)) std::abort();
    return 0;
}
