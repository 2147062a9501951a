// How the external terminal's screens lay out text: the terminal draws
// fixed-width lines, so the daemon decodes, splits, wraps and cuts itself.
#include "sundal_gui.h"

#include <cwctype>
#include <list>

#include <zu/utilkit/convert.h>

namespace zu {
namespace tq {

namespace {

using CodePoints = std::vector<char32_t>;

// Lenient decoding: a byte that cannot start a sequence is dropped, so is a
// sequence with a bad continuation byte (that byte with it), an overlong
// form, a surrogate or a value above U+10FFFF; a sequence whose bytes are
// good as far as the text goes ends the decoding.
CodePoints decode(const std::string& text) {
    CodePoints out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        std::size_t extra = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            ++i;  // 0x80 to 0xC1, 0xF5 to 0xFF
            continue;
        }
        bool good = true;
        std::size_t k = 1;
        for (; k <= extra; ++k) {
            if (i + k >= size) return out;  // cut off by the end
            const unsigned char c = p[i + k];
            if ((c & 0xC0) != 0x80) {
                good = false;
                break;
            }
            value = (value << 6) | (c & 0x3F);
        }
        if (!good) {
            i += k + 1;  // the sequence so far and the byte that broke it
            continue;
        }
        i += extra + 1;
        if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) continue;
        out.push_back(value);
    }
    return out;
}

std::string encode(CodePoints::const_iterator begin, CodePoints::const_iterator end) {
    std::string out;
    for (auto it = begin; it != end; ++it) {
        const char32_t c = *it;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Every "\n" ends a line; an empty text is one empty line.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

bool isBlank(char32_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

void wrapLine(const std::string& line, std::size_t width, std::vector<std::string>& out) {
    const CodePoints cp = decode(line);
    const std::size_t length = cp.size();
    if (length <= width) {
        out.push_back(line);  // whole, byte for byte
        return;
    }
    std::size_t pos = 0;
    for (std::size_t piece = 0;; ++piece) {
        const std::size_t cut = pos + std::min(width, length - pos);
        if (cut == length) {
            out.push_back(encode(cp.begin() + pos, cp.end()));
            return;
        }
        std::size_t lastBlank = cut;  // cut means none in [pos, cut)
        for (std::size_t i = cut; i > pos; --i)
            if (isBlank(cp[i - 1])) {
                lastBlank = i - 1;
                break;
            }
        std::size_t next;
        if (isBlank(cp[cut]) || lastBlank == cut) {
            // A clean cut, or a word longer than the line: cut it here.
            out.push_back(encode(cp.begin() + pos, cp.begin() + cut));
            next = cut;
            while (next < length && isBlank(cp[next])) ++next;
        } else {
            // The cut falls inside a word: the word begins the next piece.
            std::size_t stop = lastBlank;
            while (stop > pos && isBlank(cp[stop - 1])) --stop;
            if (stop > pos)
                out.push_back(encode(cp.begin() + pos, cp.begin() + stop));
            else if (piece == 0)
                out.emplace_back();
            next = lastBlank + 1;
        }
        if (next >= length) return;
        pos = next;
    }
}

}  // namespace

std::vector<std::string> SundalGUI::wrapWords(const std::string& text, std::size_t width) {
    std::vector<std::string> out;
    for (const auto& line : splitLines(text)) wrapLine(line, width, out);
    return out;
}

std::vector<std::string> SundalGUI::splitIntoChunks(const std::string& text, std::size_t width) {
    std::vector<std::string> out;
    for (const auto& line : splitLines(text)) {
        const CodePoints cp = decode(line);
        if (cp.size() <= width) {
            out.push_back(line);
            continue;
        }
        for (std::size_t pos = 0; pos < cp.size(); pos += width)
            out.push_back(encode(cp.begin() + pos, cp.begin() + std::min(cp.size(), pos + width)));
    }
    return out;
}

std::string SundalGUI::cutToChars(const std::string& text, std::size_t count) {
    const CodePoints cp = decode(text);
    return encode(cp.begin(), cp.begin() + std::min(count, cp.size()));
}

std::vector<std::string> SundalGUI::yesNoLines(const std::string& message) {
    std::vector<std::string> lines = wrapWords(message, kLineWidth);
    if (lines.size() > kYesNoLines) lines.resize(kYesNoLines);
    zu::utilkit::convert::fitStrings(lines, static_cast<unsigned>(kYesNoLines),
                                     zu::utilkit::convert::FIT_STRINGS_ALIGN_CENTER);
    return lines;
}

}  // namespace tq
}  // namespace zu
