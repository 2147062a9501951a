/*
 * Builds and reads BER-TLV byte strings and converts between bytes and hex text. stringToHex turns
 * tag names and values written in hex into bytes, makeLength and makeTag assemble tag, length and
 * value, and asn1Read steps over one TLV at a time. findTag drives asn1Read across a range to find
 * a named tag. locateTag, getTagValue and getTag build on it to return a position, a value or a
 * whole TLV. Zero bytes between TLVs are treated as padding throughout.
 */
#include "kernel_api/tlv_functions.h"
#include "tlv_locate.h"

#include <kernel_core/logging.h>

namespace KernelApi {

namespace {

// Returns -1 for any non-hex character, which stringToHex then skips.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Finds the first top-level TLV named `name` in data[start, end); returns
// false when a read fails or there is none.
bool findTag(const std::vector<std::uint8_t>& name, const std::vector<std::uint8_t>& data, int start, int end,
             int& tagStart, int& valueOffset, std::uint32_t& valueLength) {
    if (name.empty() || start < 0 || end <= start || static_cast<std::size_t>(end) > data.size()) return false;
    const std::string wanted(name.begin(), name.end());
    // Only top-level TLVs are compared: asn1Read moves pos past each whole value and its trailing
    // padding, so constructed tags are stepped over, not entered. The loop ends on a match, or
    // gives false on ASN1_END, ASN1_TRUNCATED or ASN1_MALFORMED.
    int pos = start;
    for (;;) {
        // asn1Read skips leading 00 bytes; the TLV starts at the first tag byte.
        int first = pos;
        while (first < end && data[static_cast<std::size_t>(first)] == 0x00) ++first;
        std::string tag;
        if (asn1Read(data.data(), static_cast<std::uint32_t>(end), pos, tag, valueOffset, valueLength) != ASN1_OK)
            return false;
        if (tag == wanted) {
            tagStart = first;
            return true;
        }
    }
}

}  // namespace

// Short form up to 127, 0x81 plus one byte up to 255, 0x82 plus two bytes up to 65535: 200 gives
// 81 C8 and 300 gives 82 01 2C. Negative or larger sizes give the single byte 00.
std::vector<std::uint8_t> makeLength(int n) {
    if (n < 0) return {0x00};
    if (n < 128) return {static_cast<std::uint8_t>(n)};
    if (n < 256) return {0x81, static_cast<std::uint8_t>(n)};
    if (n < 65536) return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    return {0x00};
}

// Lower-case, two digits per byte: bytes 9F 06 give "9f06".
std::string hexToString(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Non-hex characters are skipped, so "9F 06" gives the bytes 9F 06. An odd count of hex digits,
// such as "abc", gives an empty vector rather than a half byte.
std::vector<std::uint8_t> stringToHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    int high = -1;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>((high << 4) | d));
            high = -1;
        }
    }
    if (high >= 0) return {};
    return out;
}

// On ASN1_OK, position ends after the value and any zero padding, ready for the next call; on
// ASN1_END it rests at the buffer end.
int asn1Read(const std::uint8_t* buffer, std::uint32_t length, int& position, std::string& tag, int& valueOffset,
             std::uint32_t& valueLength) {
    tag.clear();
    if (position < 0) return ASN1_MALFORMED;
    // An empty vector's data() is null: nothing to read is the end, not a fault.
    if (buffer == nullptr) return static_cast<std::uint32_t>(position) == length ? ASN1_END : ASN1_MALFORMED;
    std::uint32_t pos = static_cast<std::uint32_t>(position);
    while (pos < length && buffer[pos] == 0x00) ++pos;
    position = static_cast<int>(pos);
    if (pos == length) return ASN1_END;
    if (pos > length) return ASN1_MALFORMED;

    const std::uint8_t first = buffer[pos++];
    tag.push_back(static_cast<char>(first));
    // When the low five bits of the first byte are all set, more tag bytes follow until one has
    // its high bit clear, so 9F 06 is a two-byte tag; tags longer than four bytes are refused.
    if ((first & 0x1F) == 0x1F) {
        for (;;) {
            if (pos >= length) return ASN1_MALFORMED;
            const std::uint8_t b = buffer[pos++];
            tag.push_back(static_cast<char>(b));
            if ((b & 0x80) == 0) break;
            if (tag.size() > 4) return ASN1_MALFORMED;  // no tag of ours is longer
        }
    }

    if (pos >= length) return ASN1_MALFORMED;
    const std::uint8_t lb = buffer[pos++];
    std::uint64_t len = lb;
    // Long form: the low seven bits count the length bytes that follow, so 81 C8 gives 200 and 82
    // 01 2C gives 300; more than four length bytes is malformed.
    if (lb & 0x80) {
        const std::uint32_t count = lb & 0x7F;
        if (count > 4) return ASN1_MALFORMED;
        if (pos + count >= length) return ASN1_MALFORMED;  // first value byte at or past the end
        len = 0;
        for (std::uint32_t i = 0; i < count; ++i) len = (len << 8) | buffer[pos++];
    }
    valueOffset = static_cast<int>(pos);
    const std::uint64_t left = length - pos;
    // A length running past the buffer reports only the bytes present and moves position to where
    // the value would end, capped at INT_MAX. A caller that reads again from there gets
    // ASN1_MALFORMED from the position check.
    if (len > left) {
        valueLength = static_cast<std::uint32_t>(left);
        const std::uint64_t moved = pos + len;
        position = moved > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(moved);
        return ASN1_TRUNCATED;
    }
    valueLength = static_cast<std::uint32_t>(len);
    pos += valueLength;
    while (pos < length && buffer[pos] == 0x00) ++pos;
    position = static_cast<int>(pos);
    return ASN1_OK;
}

// Callers holding a writable buffer link against this form.
int asn1Read(std::uint8_t* buffer, std::uint32_t length, int& position, std::string& tag, int& valueOffset,
             std::uint32_t& valueLength) {
    return asn1Read(static_cast<const std::uint8_t*>(buffer), length, position, tag, valueOffset, valueLength);
}

bool locateTag(const std::string& hexTag, const std::vector<std::uint8_t>& data, int start, int end, int& tagStart,
               int& valueOffset, std::uint32_t& valueLength) {
    return findTag(stringToHex(hexTag), data, start, end, tagStart, valueOffset, valueLength);
}

// The range end is clamped to the data size, so a length reaching past it searches to the end. A
// negative start, a non-positive length or a missing tag returns empty, and so does a tag whose
// value is empty.
std::vector<std::uint8_t> getTagValue(const std::string& hexTag, const std::vector<std::uint8_t>& data, int start,
                                      int length) {
    if (start < 0 || length <= 0) return {};
    const std::int64_t end64 = static_cast<std::int64_t>(start) + length;
    const int end = end64 > static_cast<std::int64_t>(data.size()) ? static_cast<int>(data.size())
                                                                   : static_cast<int>(end64);
    int tagStart = 0, valueOffset = 0;
    std::uint32_t valueLength = 0;
    if (!locateTag(hexTag, data, start, end, tagStart, valueOffset, valueLength)) return {};
    return std::vector<std::uint8_t>(data.begin() + valueOffset, data.begin() + valueOffset + valueLength);
}

std::vector<std::uint8_t> getTagValue(std::string hexTag, const std::vector<std::uint8_t>& data) {
    return getTagValue(hexTag, data, 0, static_cast<int>(data.size()));
}

// Searches all of data and returns the whole TLV, tag and length bytes included, starting at the
// first tag byte after any zero padding.
std::vector<std::uint8_t> getTag(std::string hexTag, const std::vector<std::uint8_t>& data) {
    int tagStart = 0, valueOffset = 0;
    std::uint32_t valueLength = 0;
    if (!locateTag(hexTag, data, 0, static_cast<int>(data.size()), tagStart, valueOffset, valueLength)) return {};
    return std::vector<std::uint8_t>(data.begin() + tagStart, data.begin() + valueOffset + valueLength);
}

// An empty or wholly non-hex name gives an empty result; an empty value is written with the single
// length byte 00.
std::vector<std::uint8_t> makeTag(std::string hexTag, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> out = stringToHex(hexTag);
    if (out.empty()) return {};
    if (value.empty()) {
        out.push_back(0x00);
        return out;
    }
    const int size = value.size() > 0x7FFFFFFF ? -1 : static_cast<int>(value.size());
    const std::vector<std::uint8_t> len = makeLength(size < 0 ? 65536 : size);
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<std::uint8_t> makeTag(std::string hexTag, std::string hexValue) {
    return makeTag(hexTag, stringToHex(hexValue));
}

// Prints the label, a colon and upper-case hex of each byte on one line; a null label prints as
// empty and null data prints no bytes.
void lx2_debug_print_hex(const char* label, const void* data, std::uint32_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string line = label ? label : "";
    line += ": ";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::uint32_t i = 0; bytes != nullptr && i < length; ++i) {
        line.push_back(kDigits[bytes[i] >> 4]);
        line.push_back(kDigits[bytes[i] & 0x0F]);
    }
    ::lx2_debug_print(line);
}

}  // namespace KernelApi
