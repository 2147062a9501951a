#pragma once
// One-level BER-TLV and hexadecimal helpers of the facade. None of them
// descends into constructed values, and none throws on bad data: malformed
// input gives an empty result or a non-zero read status.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_api_export.h"

namespace KernelApi {

// Results of asn1Read.
enum Asn1ReadResult { ASN1_OK = 0, ASN1_MALFORMED = 1, ASN1_END = 2, ASN1_TRUNCATED = 3 };

// The BER length field of n; 00 for negative values and for 65536 and above.
KERNEL_API_EXPORT std::vector<std::uint8_t> makeLength(int n);

// Two lower-case hexadecimal digits per byte, no separators.
KERNEL_API_EXPORT std::string hexToString(const std::vector<std::uint8_t>& bytes);

// The bytes written in the text; characters that are not hex digits are
// skipped; an odd number of digits gives an empty result.
KERNEL_API_EXPORT std::vector<std::uint8_t> stringToHex(const std::string& text);

// Reads the next TLV header from `position` (leading 00 bytes skipped). The
// tag bytes are returned as the characters of `tag`.
KERNEL_API_EXPORT int asn1Read(const std::uint8_t* buffer, std::uint32_t length, int& position, std::string& tag,
                               int& valueOffset, std::uint32_t& valueLength);
KERNEL_API_EXPORT int asn1Read(std::uint8_t* buffer, std::uint32_t length, int& position, std::string& tag,
                               int& valueOffset, std::uint32_t& valueLength);

// The value of the first top-level TLV named hexTag within data[start, start + length).
KERNEL_API_EXPORT std::vector<std::uint8_t> getTagValue(const std::string& hexTag,
                                                        const std::vector<std::uint8_t>& data, int start,
                                                        int length);
KERNEL_API_EXPORT std::vector<std::uint8_t> getTagValue(std::string hexTag, const std::vector<std::uint8_t>& data);

// The whole first top-level TLV (tag, length, value) named hexTag.
KERNEL_API_EXPORT std::vector<std::uint8_t> getTag(std::string hexTag, const std::vector<std::uint8_t>& data);

// One TLV; an empty name gives an empty result, an empty value the length 00.
KERNEL_API_EXPORT std::vector<std::uint8_t> makeTag(std::string hexTag, const std::vector<std::uint8_t>& value);
KERNEL_API_EXPORT std::vector<std::uint8_t> makeTag(std::string hexTag, std::string hexValue);

// "label: " followed by two upper-case hex digits per byte, as one debug line.
KERNEL_API_EXPORT void lx2_debug_print_hex(const char* label, const void* data, std::uint32_t length);

}  // namespace KernelApi
