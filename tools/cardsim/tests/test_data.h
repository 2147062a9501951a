/*
 * Finds the cardsim share folder under ZU_SOURCE_DIR, or under the current folder when that
 * variable is unset, and builds the Mastercard CDA profile from it, throwing when its JSON file
 * cannot be read.
 */
#pragma once
// Paths of the committed test data and a loaded Mastercard profile.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cardsim/emv_profile.h"

namespace cardsim::testing {

inline std::string shareDir() {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/share/cardsim";
}

inline EmvProfile mastercardProfile() {
    const auto files = diskFiles();
    const std::string path = shareDir() + "/mastercard_cda.json";
    const auto text = files(path);
    if (!text) throw std::runtime_error("test data not found (set ZU_SOURCE_DIR): " + path);
    return loadEmvProfile(*text, shareDir(), files);
}

// Dereferences the parsed result directly, so callers pass well-formed hex literals.
inline Bytes hex(const char* text) { return *fromHex(text); }

}  // namespace cardsim::testing
