// One BER-TLV element as EMV uses it: a name (the tag bytes read as a
// big-endian number, 0 meaning "no element") and its value bytes.
#ifndef ZU_TLV_TAG_H
#define ZU_TLV_TAG_H

#include <cstdint>
#include <string>
#include <vector>

#include "zu_tlv_export.h"

namespace zu::tlv {

class ZU_TLV_EXPORT Tag {
public:
    Tag();  // name 0, empty value: what a failed lookup gives
    Tag(std::uint32_t name, const std::vector<std::uint8_t>& value);
    // The same for a vector the caller may change; its bytes are copied.
    Tag(std::uint32_t name, std::vector<std::uint8_t>& value);
    // A length of 0, or one that is negative when read as signed, gives an empty value.
    Tag(std::uint32_t name, const std::uint8_t* data, unsigned length);
    Tag(std::uint32_t name, std::uint8_t value);
    Tag(std::uint32_t name, std::int8_t value);
    Tag(std::uint32_t name, std::uint16_t value);  // two bytes, big-endian
    Tag(std::uint32_t name, std::int16_t value);
    Tag(std::uint32_t name, std::uint32_t value);  // four bytes, big-endian
    Tag(std::uint32_t name, std::int32_t value);
    // Hex digits, two per byte; decoding stops quietly at the first non-hex
    // character or at a lone last digit, keeping the bytes decoded so far.
    Tag(std::uint32_t name, std::string hex);
    // Deep, children included; defined in the library so callers reach it
    // by its exported name.
    Tag(const Tag& other);
    Tag(Tag&& other) = default;
    Tag& operator=(const Tag& other) = default;
    Tag& operator=(Tag&& other) = default;

    std::uint32_t getName() const;
    std::vector<std::uint8_t> getValue() const;
    std::uint8_t* getRawValue();
    const std::uint8_t* getRawValue() const;
    // Never filled by the parser (it reads one level only); kept with copies.
    const std::vector<Tag>& getChildren() const { return children_; }

    // Big-endian reads of the first bytes; 0 when the name is 0 or the value is too short.
    std::uint8_t getValueAsUint8() const;
    std::int8_t getValueAsInt8() const;
    std::uint16_t getValueAsUint16() const;
    std::int16_t getValueAsInt16() const;
    std::uint32_t getValueAsUint32() const;
    std::int32_t getValueAsInt32() const;
    std::string getValueAsHexString() const;  // upper case, no separators

    bool operator==(const Tag& other) const;  // name and value; children are not compared
    bool operator!=(const Tag& other) const { return !(*this == other); }
    bool operator!() const;  // name 0 or empty value

private:
    std::uint32_t name_;
    std::vector<std::uint8_t> value_;
    std::vector<Tag> children_;
};

}  // namespace zu::tlv

#endif
