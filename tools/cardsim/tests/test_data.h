#pragma once
// Paths of the committed test data and a loaded Mastercard profile.
#include <cstdlib>
#include <string>

#include "cardsim/emv_profile.h"

namespace cardsim::testing {

inline std::string shareDir() {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return std::string(root != nullptr ? root : ".") + "/share/cardsim";
}

inline EmvProfile mastercardProfile() {
    const auto files = diskFiles();
    return loadEmvProfile(*files(shareDir() + "/mastercard_cda.json"), shareDir(), files);
}

inline Bytes hex(const char* text) { return *fromHex(text); }

}  // namespace cardsim::testing
