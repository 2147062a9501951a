/*
 * Keeps Tag copies in insertion order and encodes them as BER-TLV bytes. serialize makes two
 * passes: the first only checks that every value fits the 82 hh ll form, so a value that is too
 * long throws before any encoding starts; the second writes name, length and value for each
 * element in list order.
 */
#include "zu/tlv/tags.h"

#include <stdexcept>

#include "zu/tlv/tlv.h"

namespace zu::tlv {

namespace {

constexpr std::size_t kMaxValueLength = 0xFFFF;  // the longest form written is 82 hh ll

}  // namespace

Tags::Tags() = default;

Tags::~Tags() = default;

void Tags::push_back(const Tag& tag) { tags_.push_back(tag); }

// A linear scan where the first match wins, so when names repeat the later elements are never
// returned.
Tag Tags::find(std::uint32_t name) const {
    for (const auto& tag : tags_)
        if (tag.getName() == name) return tag;
    return Tag();
}

Tag Tags::operator[](unsigned index) const { return tags_.at(index); }

Tag Tags::operator[](unsigned index) { return tags_.at(index); }

// Compares element by element in order through Tag::operator==, so children play no part.
bool Tags::operator==(const Tags& other) const { return tags_ == other.tags_; }

std::vector<std::uint8_t> Tags::serialize() const {
    std::vector<std::uint8_t> out;
    for (const auto& tag : tags_) {
        const std::size_t len = tag.getValue().size();
        if (len > kMaxValueLength) throw std::length_error("BER-TLV value longer than 65535 bytes");
    }
    for (const auto& tag : tags_) {
        // Name 0 means "no element" and has no bytes; any other name is written
        // from its highest non-zero byte down, inner zero bytes included.
        const std::uint32_t name = tag.getName();
        if (name != 0) {
            for (unsigned i = tagNameLen(name); i > 0; --i) out.push_back(static_cast<std::uint8_t>(name >> (8 * (i - 1))));
        }
        const std::vector<std::uint8_t> value = tag.getValue();
        const std::size_t len = value.size();
        // Shortest form: 100 gives 64, 200 gives 81 C8, 300 gives 82 01 2C.
        if (len > 255) {
            out.push_back(0x82);
            out.push_back(static_cast<std::uint8_t>(len >> 8));
            out.push_back(static_cast<std::uint8_t>(len));
        } else if (len > 127) {
            out.push_back(0x81);
            out.push_back(static_cast<std::uint8_t>(len));
        } else {
            out.push_back(static_cast<std::uint8_t>(len));
        }
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

}  // namespace zu::tlv
