#include "zu/i18n/registry_file.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/filereadstream.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace zu_locale {

namespace {

constexpr std::size_t kReadBuffer = 65535;

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>>;

// UTF-8 text (its byte-order mark skipped) is taken byte for byte; UTF-16 and
// UTF-32, recognised by their mark or their zero bytes, are converted.
bool parseFile(std::FILE* file, Document& doc) {
    std::vector<char> buffer(kReadBuffer);
    rapidjson::UTFType type = rapidjson::kUTF8;
    bool mark = false;
    {
        // The detecting stream reads ahead, so detect first and read again.
        rapidjson::FileReadStream raw(file, buffer.data(), buffer.size());
        rapidjson::AutoUTFInputStream<unsigned, rapidjson::FileReadStream> detect(raw);
        type = detect.GetType();
        mark = detect.HasBOM();
    }
    if (std::fseek(file, 0, SEEK_SET) != 0) return false;
    rapidjson::FileReadStream raw(file, buffer.data(), buffer.size());
    if (type == rapidjson::kUTF8) {
        if (mark) raw.Take(), raw.Take(), raw.Take();
        doc.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::UTF8<>>(raw);
    } else {
        rapidjson::AutoUTFInputStream<unsigned, rapidjson::FileReadStream> converted(raw);
        doc.ParseStream<rapidjson::kParseDefaultFlags, rapidjson::AutoUTF<unsigned>>(converted);
    }
    return !doc.HasParseError();
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

RegistryFile::RegistryFile(const std::string& path) : path_(path) {}

int RegistryFile::process(TextMap& texts) {
    // A folder opens, reads as nothing and so counts as a bad file.
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return LOAD_NO_FILE;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path_.c_str(), "rbe"));
    if (!file) return LOAD_NO_FILE;

    Document doc;
    if (!parseFile(file.get(), doc)) return LOAD_BAD_FORMAT;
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
