// Feeds arbitrary bytes to the JSON tree loaders and writes back what
// loads: no input may crash, overread or hang them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zu/property_tree/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zu::property_tree;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Tree tree;
    try {
        loadFromJsonString(tree, text);
    } catch (const Exception&) {
        return 0;
    }
    std::string compact, pretty;
    saveToCompactJsonString(tree, compact);
    saveToPrettyJsonString(tree, pretty);
    // What was written must be JSON that loads again (doubles may move by
    // an ulp: the reader converts at normal, not full, precision).
    Tree again;
    try {
        loadFromJsonString(again, compact);
        loadFromJsonString(again, pretty);
    } catch (const Exception&) {
        __builtin_trap();
    }
    if (again.size() != tree.size()) __builtin_trap();
    // The NUL-terminated loader sees the text up to its first NUL.
    Tree byC;
    try {
        loadFromJsonString(byC, text.c_str());
    } catch (const Exception&) {
    }
    return 0;
}
