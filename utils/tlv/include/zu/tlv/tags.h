// An ordered list of BER-TLV elements, one level deep, and its encoding.
#ifndef ZU_TLV_TAGS_H
#define ZU_TLV_TAGS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zu/tlv/tag.h"
#include "zu_tlv_export.h"

namespace zu::tlv {

class ZU_TLV_EXPORT Tags {
public:
    Tags();
    ~Tags();

    void push_back(const Tag& tag);
    // A copy of the first element with that name in this list (values are not
    // searched); an empty element when there is none.
    Tag find(std::uint32_t name) const;
    // A copy of the element at that position; throws std::out_of_range past the end.
    Tag operator[](unsigned index) const;
    Tag operator[](unsigned index);
    std::size_t size() const { return tags_.size(); }
    bool empty() const { return tags_.empty(); }

    bool operator==(const Tags& other) const;
    bool operator!=(const Tags& other) const { return !(*this == other); }

    // Each element as name bytes, the shortest length form and the value.
    // Throws std::length_error for a value over 65535 bytes, which the length
    // form cannot hold.
    std::vector<std::uint8_t> serialize() const;

private:
    std::vector<Tag> tags_;
};

}  // namespace zu::tlv

#endif
