#pragma once
// Byte strings, hexadecimal text and a small BER-TLV reader and builder for
// the simulated cards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu_cardsim_export.h"

namespace cardsim {

using Bytes = std::vector<std::uint8_t>;

// Hex digits in pairs; blanks are skipped. Anything else, or an odd count,
// gives no value.
ZU_CARDSIM_EXPORT std::optional<Bytes> fromHex(const std::string& text);
ZU_CARDSIM_EXPORT std::string toHex(const Bytes& bytes);

// One data object of a BER-TLV string, as offsets into the string it came from.
struct Tlv {
    std::uint32_t tag = 0;       // tag bytes, big-endian (at most 4)
    bool constructed = false;
    std::size_t headerBegin = 0;
    std::size_t valueBegin = 0;
    std::size_t valueLength = 0;
};

// Reads the data objects of one level. 00 bytes between objects are skipped.
// Returns false on a malformed tag or length or a value that runs past the end.
ZU_CARDSIM_EXPORT bool readTlvs(const std::uint8_t* data, std::size_t length, std::vector<Tlv>& out);

ZU_CARDSIM_EXPORT Bytes tagBytes(std::uint32_t tag);
ZU_CARDSIM_EXPORT Bytes berLength(std::size_t n);
ZU_CARDSIM_EXPORT Bytes makeTlv(std::uint32_t tag, const Bytes& value);
// Parses a tag name written in hex ("9F02"); 0 when it is not a valid tag.
ZU_CARDSIM_EXPORT std::uint32_t tagFromHex(const std::string& text);

// A data object list (PDOL, CDOL, DDOL, UDOL): tag and length pairs.
struct DolEntry {
    std::uint32_t tag = 0;
    std::size_t length = 0;
};
ZU_CARDSIM_EXPORT bool parseDol(const Bytes& dol, std::vector<DolEntry>& out);
ZU_CARDSIM_EXPORT std::size_t dolLength(const std::vector<DolEntry>& dol);
// The value one entry took in the DOL related data; empty when the DOL lacks
// it or the data end before it.
ZU_CARDSIM_EXPORT Bytes dolValue(const std::vector<DolEntry>& dol, const Bytes& data, std::uint32_t tag);
ZU_CARDSIM_EXPORT Bytes dolValue(const Bytes& dol, const Bytes& data, std::uint32_t tag);

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace cardsim
