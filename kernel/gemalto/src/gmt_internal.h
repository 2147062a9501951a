// What the Gemalto kernel's source files share: the tag slots and names it
// uses, and reads and writes of the kernel database that never throw and
// never go past a value's end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_core/logging.h"
#include "kernel_core/outcome_offsets.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_index.h"
#include "kernel_common/database.h"

namespace gmt_detail {

using namespace kernel_common;

namespace slot = tag_index::gmt;

// Names of objects the map of this kernel has no row for, and of templates.
namespace name {
inline const std::string k4F("\x4F", 1);
inline const std::string k6F("\x6F", 1);
inline const std::string k70("\x70", 1);
inline const std::string k71("\x71", 1);
inline const std::string k72("\x72", 1);
inline const std::string k77("\x77", 1);
inline const std::string k84("\x84", 1);
inline const std::string k85("\x85", 1);
inline const std::string k86("\x86", 1);
inline const std::string k98("\x98", 1);
inline const std::string kA2("\xA2", 1);
inline const std::string kA3("\xA3", 1);
inline const std::string kA4("\xA4", 1);
inline const std::string kA5("\xA5", 1);
inline const std::string k9F18("\x9F\x18", 2);
inline const std::string k9F45("\x9F\x45", 2);
inline const std::string k9F4C("\x9F\x4C", 2);
inline const std::string kBF0C("\xBF\x0C", 2);
inline const std::string kBF2E("\xBF\x2E", 2);
inline const std::string kBF35("\xBF\x35", 2);
inline const std::string kBF36("\xBF\x36", 2);
inline const std::string kBF70("\xBF\x70", 2);
inline const std::string kBF71("\xBF\x71", 2);
inline const std::string kBF76("\xBF\x76", 2);
inline const std::string kDF14("\xDF\x14", 2);
inline const std::string kFF0F("\xFF\x0F", 2);
inline const std::string kFF8105("\xFF\x81\x05", 3);
inline const std::string kFF8106("\xFF\x81\x06", 3);
inline const std::string k9F02("\x9F\x02", 2);
inline const std::string k5F2A("\x5F\x2A", 2);
inline const std::string k9F1A("\x9F\x1A", 2);
inline const std::string k9A("\x9A", 1);
inline const std::string k9F21("\x9F\x21", 2);
inline const std::string k9C("\x9C", 1);
inline const std::string k9F37("\x9F\x37", 2);
inline const std::string k8A("\x8A", 1);
inline const std::string k91("\x91", 1);
inline const std::string k9F70("\x9F\x70", 2);
inline const std::string kDF810A("\xDF\x81\x0A", 3);
inline const std::string k9F36("\x9F\x36", 2);
inline const std::string k9F13("\x9F\x13", 2);
inline const std::string k9F50("\x9F\x50", 2);
inline const std::string kCD("\xCD", 1);
inline const std::string k9F4B("\x9F\x4B", 2);
inline const std::string kC5("\xC5", 1);
}  // namespace name

inline std::uint8_t byteOf(const Tag* t, std::size_t pos, std::uint8_t def = 0) {
    return (t != nullptr && pos < t->value.size()) ? t->value[pos] : def;
}
// Sets the bits of mask in a byte of the object; nothing when absent or shorter.
inline void setBits(TagBase* db, std::uint32_t n, std::size_t pos, std::uint8_t mask) { putBits(db, n, pos, 0xFF, mask); }
// The high nibble of a byte, the low one kept.
inline void putHigh(Tag* t, std::size_t pos, std::uint8_t nibble) {
    if (t != nullptr && pos < t->value.size()) t->value[pos] = std::uint8_t((nibble << 4) | (t->value[pos] & 0x0F));
}
inline std::string tagText(const std::string& n) {
    return Tag::HexToString(Bytes(n.begin(), n.end()));
}

// Whether a PUT DATA template holds data beyond its options object 85.
inline bool holdsMoreThanOptions(Tag* t) {
    for (auto& kv : t->children)
        if (kv.first != name::k85) return true;
    return false;
}

// The data field of PUT DATA: the template's data objects in the order the
// terminal gave them, without the options object 85 meant for the kernel.
inline Bytes templateData(Tag* t) {
    std::vector<Tag*> children;
    for (auto& kv : t->children)
        if (kv.first != name::k85 && kv.second != nullptr) children.push_back(kv.second);
    std::stable_sort(children.begin(), children.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
    Bytes out;
    for (Tag* c : children) {
        const Bytes tlv = c->GetTLV();
        out.insert(out.end(), tlv.begin(), tlv.end());
    }
    return out;
}

// TVR (95) byte positions from 0.
constexpr std::size_t TVR1 = 0, TVR2 = 1, TVR3 = 2, TVR4 = 3, TVR5 = 4;

}  // namespace gmt_detail
