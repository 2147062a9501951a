// Feeds arbitrary bytes, as a file, to the JSON document loader and walks
// the result the way sound files are read: no input may crash, overread or
// hang it; every failure is one of the layer's exceptions.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zu/property_tree/json.h"
#include "zu/property_tree/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zu::property_tree;
    static const std::string path = "/tmp/fuzz_json_document_" + std::to_string(::getpid()) + ".json";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    basic_document document;
    try {
        loadFromJsonFile(document, path);
        for (const auto& tone : document.root().at("SOUND").elements()) {
            tone.at("FREQUENCY").as_int();
            tone.at("KEEPMS").as_int();
        }
    } catch (const parse_error&) {
    } catch (const type_mismatch&) {
    }
    std::remove(path.c_str());
    return 0;
}
