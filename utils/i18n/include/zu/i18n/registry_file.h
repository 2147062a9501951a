// Reads one locale file: a JSON object whose "messages" array holds objects
// mapping keys to texts, e.g. {"messages": [{"K1": "a", "K2": "b"}, {"K3": "c"}]}.
#ifndef ZU_I18N_REGISTRY_FILE_H
#define ZU_I18N_REGISTRY_FILE_H

#include <string>

#include "zu/i18n/text_registry.h"
#include "zu_i18n_export.h"

namespace zu_locale {

// Load result codes of RegistryFile::process and RegistryDistributor::addRegistry.
enum LoadResult : int {
    LOAD_EMPTY = 0,      // well-formed, but no text
    LOAD_OK = 1,         // read, at least one text
    LOAD_NO_FILE = 2,    // missing or cannot be opened
    LOAD_BAD_FORMAT = 3  // not JSON, or not of the shape above
};

class ZU_I18N_EXPORT RegistryFile {
public:
    // Keeps a reference: the path must outlive this object.
    explicit RegistryFile(const std::string& path);

    // Adds the file's texts to the map (a later key replaces an earlier one)
    // and returns a load result code. UTF-8 files may start with a byte-order
    // mark; UTF-16 and UTF-32 files are converted to UTF-8.
    int process(TextMap& texts);

private:
    const std::string& path_;
};

}  // namespace zu_locale

#endif
