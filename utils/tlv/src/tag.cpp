/*
 * Builds a Tag's value bytes from each kind of input and reads them back. The integer constructors
 * go through bigEndian so the highest byte comes first, the hex constructor decodes pairs of
 * digits through hexDigit, and the numeric getters rebuild a number from the leading bytes, so a
 * value stored as uint16 reads back unchanged through getValueAsUint16. The name only gates the
 * numeric getters: name 0 makes them return 0, while getValue and getValueAsHexString still return
 * the stored bytes.
 */
#include "zu/tlv/tag.h"

namespace zu::tlv {

namespace {

// -1 marks a non-hex character, which makes the hex constructor stop.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Writes the low 'bytes' bytes of v, highest first: 0x1234 with 2 gives 12 34, and with 2 any
// upper half of v is dropped.
std::vector<std::uint8_t> bigEndian(std::uint32_t v, unsigned bytes) {
    std::vector<std::uint8_t> out(bytes);
    for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
    return out;
}

}  // namespace

Tag::Tag() : name_(0) {}

Tag::Tag(std::uint32_t name, const std::vector<std::uint8_t>& value) : name_(name), value_(value) {}

Tag::Tag(std::uint32_t name, std::vector<std::uint8_t>& value)
    : Tag(name, static_cast<const std::vector<std::uint8_t>&>(value)) {}

Tag::Tag(std::uint32_t name, const std::uint8_t* data, unsigned length) : name_(name) {
    if (data && length > 0 && static_cast<int>(length) > 0) value_.assign(data, data + length);
}

Tag::Tag(std::uint32_t name, std::uint8_t value) : name_(name), value_(1, value) {}

Tag::Tag(std::uint32_t name, std::int8_t value) : name_(name), value_(1, static_cast<std::uint8_t>(value)) {}

Tag::Tag(std::uint32_t name, std::uint16_t value) : name_(name), value_(bigEndian(value, 2)) {}

// The cast keeps the two's complement bits, so -2 is stored as FF FE.
Tag::Tag(std::uint32_t name, std::int16_t value)
    : name_(name), value_(bigEndian(static_cast<std::uint16_t>(value), 2)) {}

Tag::Tag(std::uint32_t name, std::uint32_t value) : name_(name), value_(bigEndian(value, 4)) {}

Tag::Tag(std::uint32_t name, std::int32_t value)
    : name_(name), value_(bigEndian(static_cast<std::uint32_t>(value), 4)) {}

Tag::Tag(std::uint32_t name, std::string hex) : name_(name) {
    value_.reserve(hex.size() / 2);
    // The test i + 1 < size leaves a lone last digit unread: "1A2" gives the single byte 1A, and
    // "1AZZ3B" stops at Z, keeping only 1A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = hexDigit(hex[i]);
        const int lo = hexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        value_.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
}

Tag::Tag(const Tag& other) = default;

std::uint8_t Tag::getValueAsUint8() const {
    if (name_ == 0 || value_.empty()) return 0;
    return value_[0];
}

// Reinterprets the byte, so FF reads as -1.
std::int8_t Tag::getValueAsInt8() const { return static_cast<std::int8_t>(getValueAsUint8()); }

std::uint16_t Tag::getValueAsUint16() const {
    if (name_ == 0 || value_.size() < 2) return 0;
    // Only the first two bytes are read, so 01 02 03 gives 0x0102.
    return static_cast<std::uint16_t>(value_[0] << 8 | value_[1]);
}

std::int16_t Tag::getValueAsInt16() const { return static_cast<std::int16_t>(getValueAsUint16()); }

std::uint32_t Tag::getValueAsUint32() const {
    if (name_ == 0 || value_.size() < 4) return 0;
    return static_cast<std::uint32_t>(value_[0]) << 24 | static_cast<std::uint32_t>(value_[1]) << 16 |
           static_cast<std::uint32_t>(value_[2]) << 8 | value_[3];
}

std::int32_t Tag::getValueAsInt32() const { return static_cast<std::int32_t>(getValueAsUint32()); }

std::string Tag::getValueAsHexString() const {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value_.size() * 2);
    for (const std::uint8_t b : value_) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

bool Tag::operator==(const Tag& other) const { return name_ == other.name_ && value_ == other.value_; }

bool Tag::operator!() const { return name_ == 0 || value_.empty(); }

std::uint32_t Tag::getName() const { return name_; }
std::vector<std::uint8_t> Tag::getValue() const { return value_; }
std::uint8_t* Tag::getRawValue() { return value_.data(); }
const std::uint8_t* Tag::getRawValue() const { return value_.data(); }

}  // namespace zu::tlv
