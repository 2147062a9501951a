/*
 * Builds the list of (frequency, duration) tones for a named sound. getBeepingSequence checks for
 * a sounds directory, then the variant JSON file, then the plain one, and reads the SOUND array of
 * FREQUENCY/KEEPMS entries from the first file found. A missing directory or file, or any
 * exception, falls back to getDefaultSequence's fixed tones. getCodeAsText formats a code as
 * zero-padded decimal or hexadecimal text.
 */
#include "zu/sound_signals/sound_signals.h"

#include <cstdio>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "zu/property_tree/json.h"
#include "zu/property_tree/json_document.h"

namespace sound {

namespace {

// Only its presence is checked; the file paths come from `name` alone, so `name` must carry its
// own directory.
const std::string kSoundsDirectory = "./sounds/";

// Any failure to tell (no permission, a name too long) counts as absent.
bool exists(const std::string& path) {
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    return !ec && boost::filesystem::exists(status);
}

// Tones keep the file's order; anything thrown here is caught by getBeepingSequence.
BeepingSequence readSoundFile(const std::string& path) {
    zu::property_tree::basic_document document;
    zu::property_tree::loadFromJsonFile(document, path);
    BeepingSequence tones;
    for (const auto& tone : document.root().at("SOUND").elements()) {
        const int frequency = tone.at("FREQUENCY").as_int();
        const int keepMs = tone.at("KEEPMS").as_int();
        tones.emplace_back(frequency, keepMs);
    }
    return tones;
}

}  // namespace

BeepingSequence getDefaultSequence(const std::string& name) {
    if (name.find("paySound") != std::string::npos) return {{2900, 200}};
    return {{2794, 200}, {3136, 200}, {2093, 200}};
}

BeepingSequence getBeepingSequence(const std::string& name, const std::string& variant) {
    try {
        if (!exists(kSoundsDirectory)) return getDefaultSequence(name);
        std::string file = name + "_" + variant + ".json";
        if (!exists(file)) {
            file = name + ".json";
            if (!exists(file)) return getDefaultSequence(name);
        }
        // A variant file that exists but cannot be used gives the built-in
        // tones; the plain file is not tried then.
        return readSoundFile(file);
    } catch (...) {
    }
    // getDefaultSequence builds a list, which can throw; an empty sequence, meaning no tone at
    // all, is the answer then.
    try {
        return getDefaultSequence(name);
    } catch (...) {
        return BeepingSequence();
    }
}

std::string getCodeAsText(unsigned short code, bool hex) {
    if (code == 0) return std::string();
    // 16 bytes hold the widest output: five digits for 65535, plus the terminator. For example,
    // code 26 gives "0026", or "001a" in hexadecimal.
    char buf[16];
    if (hex)
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(code));
    else
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(code));
    return buf;
}

}  // namespace sound
