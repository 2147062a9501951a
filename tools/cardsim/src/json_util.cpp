/*
 * Reads typed members of rapidjson objects for the profile loaders. Every reader goes through
 * member(), which throws if the holder is not an object. An absent member yields the caller's
 * fallback, and a present member of the wrong type, form or range throws ProfileError naming it.
 * The required variants check presence and then reuse the optional reader, so the same checks
 * apply. parse() turns a parse failure into ProfileError carrying the byte offset.
 */
#include "json_util.h"

#include <rapidjson/error/en.h>

namespace cardsim::json {

const rapidjson::Value* member(const rapidjson::Value& obj, const char* name) {
    if (!obj.IsObject()) throw ProfileError(std::string("expected an object around \"") + name + "\"");
    auto it = obj.FindMember(name);
    // The pointer refers into obj's own member storage, so it is valid only while obj is alive and
    // unchanged.
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

std::string string(const rapidjson::Value& obj, const char* name, const std::string& fallback) {
    const auto* v = member(obj, name);
    if (v == nullptr) return fallback;
    if (!v->IsString()) throw ProfileError(std::string("\"") + name + "\" must be a string");
    // Copying by length keeps any embedded NUL characters, which a copy from GetString alone would
    // cut off.
    return std::string(v->GetString(), v->GetStringLength());
}

std::string requiredString(const rapidjson::Value& obj, const char* name) {
    if (member(obj, name) == nullptr) throw ProfileError(std::string("\"") + name + "\" is missing");
    // The empty fallback is never returned, because presence was checked just above.
    return string(obj, name, "");
}

Bytes hex(const rapidjson::Value& obj, const char* name, const Bytes& fallback, std::size_t exactSize) {
    if (member(obj, name) == nullptr) return fallback;
    // A non-string value throws from string() as a "must be a string" error before any hex
    // decoding is tried.
    auto bytes = fromHex(string(obj, name, ""));
    if (!bytes) throw ProfileError(std::string("\"") + name + "\" is not hexadecimal");
    // An exactSize of 0 accepts any length. For example, exactSize 16 with "00FF" decodes to 2
    // bytes and throws "must be 16 bytes".
    if (exactSize != 0 && bytes->size() != exactSize)
        throw ProfileError(std::string("\"") + name + "\" must be " + std::to_string(exactSize) + " bytes");
    return *bytes;
}

Bytes requiredHex(const rapidjson::Value& obj, const char* name, std::size_t exactSize) {
    if (member(obj, name) == nullptr) throw ProfileError(std::string("\"") + name + "\" is missing");
    return hex(obj, name, {}, exactSize);
}

int integer(const rapidjson::Value& obj, const char* name, int fallback, int min, int max) {
    const auto* v = member(obj, name);
    if (v == nullptr) return fallback;
    // Fractional numbers and values beyond int fail IsInt before the range check runs.
    if (!v->IsInt() || v->GetInt() < min || v->GetInt() > max)
        throw ProfileError(std::string("\"") + name + "\" must be an integer from " + std::to_string(min) + " to " +
                           std::to_string(max));
    return v->GetInt();
}

bool boolean(const rapidjson::Value& obj, const char* name, bool fallback) {
    const auto* v = member(obj, name);
    if (v == nullptr) return fallback;
    if (!v->IsBool()) throw ProfileError(std::string("\"") + name + "\" must be true or false");
    return v->GetBool();
}

std::string joinPath(const std::string& base, const std::string& path) {
    // An absolute path, or an empty base, is returned unchanged. Base "profiles" with path
    // "card.json" gives "profiles/card.json", and base "profiles/" gives the same result without a
    // doubled slash.
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base.back() == '/' ? base + path : base + "/" + path;
}

void parse(rapidjson::Document& doc, const std::string& text) {
    // Nesting is bounded by rapidjson's iterative parser, so deep input
    // cannot exhaust the stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError())
        throw ProfileError(std::string("JSON error at offset ") + std::to_string(doc.GetErrorOffset()) + ": " +
                           rapidjson::GetParseError_En(doc.GetParseError()));
}

}  // namespace cardsim::json
