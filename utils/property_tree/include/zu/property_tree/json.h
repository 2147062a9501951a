#pragma once

#include <string>

#include "zu/property_tree/exception.h"
#include "zu/property_tree/property_tree_array.h"
#include "zu/property_tree/property_tree_object.h"
#include "zu/property_tree/property_tree_value.h"
#include "zu_property_tree_export.h"

namespace zu {
namespace property_tree {

class basic_document;

// A fixed underlying type, so every int a caller passes is a valid style.
enum JsonStyle : int {
    COMPACT = 0,
    PRETTY = 1,  // indented by 4 spaces; any other value means compact
};

// Loaders: any parse error, a root that is not an object, nesting deeper
// than kMaxJsonDepth or a file that cannot be read throws Exception
// "Json parse error" and leaves the tree as it was. The pointer-and-length
// and std::string forms skip a UTF-8 byte-order mark; a NUL byte ends the
// input. The file loaders read only a regular file of at most 64 MiB:
// anything else counts as a file that cannot be opened, and a FIFO or a
// device is refused where its name is looked up, neither opened nor
// waited on.
constexpr int kMaxJsonDepth = 256;
ZU_PROPERTY_TREE_EXPORT void loadFromJsonString(Tree& tree, const char* text, unsigned length);
ZU_PROPERTY_TREE_EXPORT void loadFromJsonString(Tree& tree, const std::string& text);
ZU_PROPERTY_TREE_EXPORT void loadFromJsonString(Tree& tree, const char* text);
ZU_PROPERTY_TREE_EXPORT void loadFromJsonFile(Tree& tree, const std::string& path);
// Reads a whole file into a document: std::runtime_error when it cannot be
// opened, parse_error when it is not JSON.
ZU_PROPERTY_TREE_EXPORT void loadFromJsonFile(basic_document& document, const std::string& path);

// Savers: a null child, a NaN or infinite number or a node whose kind does
// not match its class throws Exception and leaves the output untouched.
// The file savers build the whole text first, then save it as the storage
// files are saved: a temporary file beside the target, renamed over it only
// when everything was written, wherever that keeps what the file is (links
// followed; a FIFO, a device, a file with other hard links or another
// user's file is written in place). Any failure to write throws Exception,
// and so does a text longer than the file loaders read (64 MiB), which is
// not saved: the file keeps its old text.
ZU_PROPERTY_TREE_EXPORT void saveToCompactJsonString(const Tree& tree, std::string& text);
ZU_PROPERTY_TREE_EXPORT void saveToPrettyJsonString(const Tree& tree, std::string& text);
ZU_PROPERTY_TREE_EXPORT void saveToJsonString(const Tree& tree, std::string& text, JsonStyle style);
ZU_PROPERTY_TREE_EXPORT void saveToCompactJsonFile(const Tree& tree, const std::string& path);
ZU_PROPERTY_TREE_EXPORT void saveToPrettyJsonFile(const Tree& tree, const std::string& path);
ZU_PROPERTY_TREE_EXPORT void saveToJsonFile(const Tree& tree, const std::string& path, JsonStyle style);

}  // namespace property_tree
}  // namespace zu
