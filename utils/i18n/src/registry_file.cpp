#include "zu/i18n/registry_file.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "zu/durable_file.h"

namespace zu_locale {

namespace {

// Iterative parsing keeps deep nesting off the call stack; the grammar is
// the same strict JSON as with the default flags.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>>;

// Bytes of one code unit of a detected encoding.
std::size_t unitSize(rapidjson::UTFType type) {
    switch (type) {
        case rapidjson::kUTF16LE:
        case rapidjson::kUTF16BE: return 2;
        case rapidjson::kUTF32LE:
        case rapidjson::kUTF32BE: return 4;
        default: return 1;
    }
}

// JSON never holds a raw NUL, but the parser takes one for the end of the
// input: text after it must still count as text after the root value.
bool holdsANul(const std::string& text, std::size_t from, std::size_t unit) {
    if ((text.size() - from) % unit != 0) return true;  // a cut code unit
    for (std::size_t i = from; i < text.size(); i += unit)
        if (std::all_of(text.begin() + i, text.begin() + i + unit, [](char c) { return c == '\0'; })) return true;
    return false;
}

// UTF-8 text (its byte-order mark skipped) is taken byte for byte; UTF-16 and
// UTF-32, recognised by their mark or their zero bytes, are converted.
bool parseText(const std::string& text, Document& doc) {
    rapidjson::MemoryStream probe(text.data(), text.size());
    const rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> detect(probe);
    const rapidjson::UTFType type = detect.GetType();
    const std::size_t unit = unitSize(type);
    const std::size_t from = detect.HasBOM() ? (unit == 1 ? 3 : unit) : 0;
    if (holdsANul(text, from, unit)) return false;
    if (type == rapidjson::kUTF8) {
        doc.Parse<kParseFlags>(text.data() + from, text.size() - from);
    } else {
        rapidjson::MemoryStream raw(text.data(), text.size());
        rapidjson::AutoUTFInputStream<unsigned, rapidjson::MemoryStream> converted(raw);
        doc.ParseStream<kParseFlags, rapidjson::AutoUTF<unsigned>>(converted);
    }
    return !doc.HasParseError();
}

}  // namespace

RegistryFile::RegistryFile(const std::string& path) : path_(path) {}

int RegistryFile::process(TextMap& texts) {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return LOAD_NO_FILE;
    // A folder opens, reads as nothing and so counts as a bad file.
    if (S_ISDIR(st.st_mode)) return LOAD_BAD_FORMAT;
    // Anything else but a regular file (a FIFO, a device) cannot be opened
    // as a locale file: refused at once, never waited on or read.
    zu::FileToLoad file(path_);
    if (!file.isOpen()) return LOAD_NO_FILE;
    std::string text;
    if (!file.readRest(text)) return LOAD_BAD_FORMAT;  // the input ended early

    Document doc;
    if (!parseText(text, doc)) return LOAD_BAD_FORMAT;
    if (!doc.IsObject()) return LOAD_BAD_FORMAT;
    const auto messages = doc.FindMember("messages");  // the first one counts
    if (messages == doc.MemberEnd() || !messages->value.IsArray()) return LOAD_BAD_FORMAT;

    for (const auto& group : messages->value.GetArray()) {
        if (!group.IsObject()) return LOAD_BAD_FORMAT;
        for (const auto& member : group.GetObject()) {
            if (!member.value.IsString()) return LOAD_BAD_FORMAT;
            // Keys and texts end at their first NUL character.
            texts[std::string(member.name.GetString())] = std::string(member.value.GetString());
        }
    }
    return texts.empty() ? LOAD_EMPTY : LOAD_OK;
}

}  // namespace zu_locale
