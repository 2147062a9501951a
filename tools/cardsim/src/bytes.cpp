/*
 * Converts hex text to bytes and back, and reads and builds the BER-TLV data objects EMV uses.
 * readTlvs splits a flat string of objects into header and value offsets without copying them.
 * tagBytes, berLength and makeTlv build objects. parseDol, dolLength and dolValue read data object
 * lists: tag and length pairs whose values a terminal sends concatenated. readTag is shared by
 * readTlvs, tagFromHex and parseDol, so all three accept the same tags of one to four bytes.
 */
#include "cardsim/bytes.h"

namespace cardsim {

namespace {
// Answers -1 for anything that is not a hex digit; fromHex takes that as a failure.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one tag at pos; false when the data ends inside it or it is longer
// than four bytes.
bool readTag(const std::uint8_t* data, std::size_t length, std::size_t& pos, std::uint32_t& tag) {
    if (pos >= length) return false;
    tag = data[pos++];
    // Only a first byte whose low five bits are all set is followed by more tag bytes. For example
    // 9F needs a further byte, while 5A stands alone.
    if ((tag & 0x1F) != 0x1F) return true;
    for (int n = 1;; ++n) {
        if (pos >= length || n > 3) return false;
        const std::uint8_t b = data[pos++];
        tag = (tag << 8) | b;
        // A subsequent byte with bit 8 clear ends the tag, so 9F 37 gives 0x9F37. n counts the
        // subsequent bytes, so a tag would need a fifth byte fails instead.
        if ((b & 0x80) == 0) return true;
    }
}
}  // namespace

// Whitespace may stand anywhere, even between the two digits of one byte. Any other non-hex
// character, or an odd count of digits, gives nullopt. Empty or all-whitespace text gives an empty
// result.
std::optional<Bytes> fromHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        const int v = hexValue(c);
        if (v < 0) return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 0x0F]);
    }
    return s;
}

// 00 bytes between objects are skipped as padding. Only the top level is read; constructed values
// are not descended into. Returns false on a cut-off tag, a missing length, length byte 80, more
// than three length bytes, or a value running past the end; out then holds the objects read before
// the failure.
bool readTlvs(const std::uint8_t* data, std::size_t length, std::vector<Tlv>& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos < length) {
        if (data[pos] == 0x00) {
            ++pos;
            continue;
        }
        Tlv t;
        t.headerBegin = pos;
        // The constructed bit comes from the first tag byte, so it is taken before readTag moves
        // pos.
        t.constructed = (data[pos] & 0x20) != 0;
        if (!readTag(data, length, pos, t.tag)) return false;
        if (pos >= length) return false;
        std::size_t len = data[pos++];
        if (len & 0x80) {
            const std::size_t count = len & 0x7F;
            if (count == 0 || count > 3) return false;
            len = 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (pos >= length) return false;
                len = (len << 8) | data[pos++];
            }
        }
        // Written as length - pos so that a huge decoded len cannot overflow the addition.
        if (len > length - pos) return false;
        t.valueBegin = pos;
        t.valueLength = len;
        pos += len;
        out.push_back(t);
    }
    return true;
}

// Leading zero bytes are dropped: 0x9F37 gives 9F 37 and 0x5A gives 5A. Tag 0 still gives the one
// byte 00.
Bytes tagBytes(std::uint32_t tag) {
    Bytes out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<std::uint8_t>(tag >> shift);
        if (b != 0 || started || shift == 0) {
            out.push_back(b);
            started = true;
        }
    }
    return out;
}

// Uses the short form below 128, then 81 nn, then 82 hh ll. For example 200 gives 81 C8 and 300
// gives 82 01 2C.
Bytes berLength(std::size_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    if (n < 0x100) return {0x81, static_cast<std::uint8_t>(n)};
    return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

Bytes makeTlv(std::uint32_t tag, const Bytes& value) {
    Bytes out = tagBytes(tag);
    append(out, berLength(value.size()));
    append(out, value);
    return out;
}

// 0 means failure. This covers empty text, more than four bytes, a tag readTag rejects, and bytes
// left over after the tag (for example "9F3700").
std::uint32_t tagFromHex(const std::string& text) {
    const auto bytes = fromHex(text);
    if (!bytes || bytes->empty() || bytes->size() > 4) return 0;
    std::size_t pos = 0;
    std::uint32_t tag = 0;
    if (!readTag(bytes->data(), bytes->size(), pos, tag) || pos != bytes->size()) return 0;
    return tag;
}

// A DOL holds each tag followed by one length byte and no values. It fails when the data end
// inside a tag or before its length byte.
bool parseDol(const Bytes& dol, std::vector<DolEntry>& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos < dol.size()) {
        DolEntry e;
        if (!readTag(dol.data(), dol.size(), pos, e.tag)) return false;
        if (pos >= dol.size()) return false;
        e.length = dol[pos++];
        out.push_back(e);
    }
    return true;
}

std::size_t dolLength(const std::vector<DolEntry>& dol) {
    std::size_t n = 0;
    for (const auto& e : dol) n += e.length;
    return n;
}

// Finds the tag's offset in data by summing the lengths of the entries before it. For example, DOL
// 9F02 06, 9F37 04 with tag 9F37 yields data bytes 6 to 9. Answers empty when the tag is absent or
// data stops before the tag's value ends.
Bytes dolValue(const std::vector<DolEntry>& dol, const Bytes& data, std::uint32_t tag) {
    std::size_t pos = 0;
    for (const auto& e : dol) {
        if (pos + e.length > data.size()) return {};
        if (e.tag == tag)
            return Bytes(data.begin() + static_cast<std::ptrdiff_t>(pos),
                         data.begin() + static_cast<std::ptrdiff_t>(pos + e.length));
        pos += e.length;
    }
    return {};
}

Bytes dolValue(const Bytes& dol, const Bytes& data, std::uint32_t tag) {
    std::vector<DolEntry> entries;
    if (!parseDol(dol, entries)) return {};
    return dolValue(entries, data, tag);
}

}  // namespace cardsim
