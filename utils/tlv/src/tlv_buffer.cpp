/*
 * Works on BER-TLV bytes in place, through offsets into the caller's buffer. readElement decodes
 * one element with every byte checked against the end of its range, and search and findChild build
 * on it to locate an element at any depth or as a direct child; because Element keeps offsets from
 * the buffer start, nested ranges and later rewrites share one coordinate system. The writers emit
 * the tag with writeTag and the shortest length form with putLength, and the editing functions
 * move the buffer's tail with memmove and then fix the enclosing templates' lengths. getTag,
 * getLen and getTLV_Header read without any bound.
 */
#include "zu/tlv/tlv_buffer.h"

#include <cstddef>
#include <cstring>

namespace dorv {

namespace {

constexpr int kMaxDepth = 32;              // EMV templates nest a few levels; this bounds the stack
constexpr std::size_t kMaxLength = 0xFFFF;  // the longest length form is 82 hh ll
// Bounds the template value that the two-tag removeTag copies into its stack scratch buffer.
constexpr std::size_t kScratch = 1024;

// One element located inside a bounded range, as offsets from the buffer start.
struct Element {
    std::uint32_t tag = 0;
    std::size_t start = 0;
    std::size_t lengthField = 0;  // offset of the length field
    // One, two or three bytes; shortenLength compares it with the size the new length needs.
    std::size_t lengthFieldSize = 0;
    std::size_t value = 0;
    std::size_t length = 0;
    std::size_t end() const { return value + length; }
};

// Matches putLength: up to 127 needs 1 byte, 128 to 255 need 81 ll, and 256 and up need 82 hh ll.
std::size_t lengthFieldSize(std::size_t length) { return length <= 127 ? 1 : length <= 255 ? 2 : 3; }

// Reads the element at 'at', checking every byte against 'end'. The first
// byte must not be 0x00 (padding is the caller's to skip).
bool readElement(const std::uint8_t* data, std::size_t at, std::size_t end, Element& e) {
    e = Element();
    e.start = at;
    if (at >= end) return false;
    std::uint8_t b = data[at++];
    e.tag = b;
    if ((b & 0x1F) == 0x1F) {
        int count = 1;
        do {
            // count is the number of tag bytes read; a fifth byte fails the element because the
            // tag would not fit 32 bits.
            if (at >= end || ++count > 4) return false;
            b = data[at++];
            e.tag = e.tag << 8 | b;
        } while (b & 0x80);
    }
    e.lengthField = at;
    if (at >= end) return false;
    const std::uint8_t first = data[at++];
    if (!(first & 0x80)) {
        e.length = first;
    } else {
        if (at >= end) return false;
        e.length = data[at++];
        if (first == 0x82) {
            if (at >= end) return false;
            e.length = e.length << 8 | data[at++];
        }
    }
    e.lengthFieldSize = at - e.lengthField;
    e.value = at;
    // The value must fit in what remains before end: a length of 10 with 8 bytes left fails the
    // element.
    return e.length <= end - at;
}

// Depth-first: an element is checked before its contents. In pointer mode a
// nested match with an empty value is passed over.
bool search(const std::uint8_t* data, std::size_t begin, std::size_t end, std::uint32_t tag, int depth,
            bool pointerMode, Element& found) {
    std::size_t at = begin;
    while (at < end) {
        if (data[at] == 0x00) {  // padding between elements
            ++at;
            continue;
        }
        Element e;
        // A malformed element ends the search of this range only; when this range is a template's
        // value, the caller moves on past that template.
        if (!readElement(data, at, end, e)) return false;
        if (e.tag == tag) {
            found = e;
            return true;
        }
        // At kMaxDepth a template can still match by its own tag but is not entered.
        if (isContainer(e.tag) && depth < kMaxDepth) {
            Element inner;
            // In pointer mode an empty inner match is ignored and the search resumes after the
            // whole template, so a later match inside that same template is not seen.
            if (search(data, e.value, e.end(), tag, depth + 1, pointerMode, inner) &&
                (!pointerMode || inner.length > 0)) {
                found = inner;
                return true;
            }
        }
        at = e.end();
    }
    return false;
}

// A direct child of the range with that tag.
bool findChild(const std::uint8_t* data, std::size_t begin, std::size_t end, std::uint32_t tag, Element& found) {
    std::size_t at = begin;
    while (at < end) {
        if (data[at] == 0x00) {
            ++at;
            continue;
        }
        Element e;
        if (!readElement(data, at, end, e)) return false;
        if (e.tag == tag) {
            found = e;
            return true;
        }
        at = e.end();
    }
    return false;
}

// No bound is checked, so the caller must have room for up to three bytes: 300 (0x012C) gives 82
// 01 2C, while 100 gives the single byte 64.
std::uint8_t* putLength(std::uint8_t* out, std::size_t length) {
    if (length > 255) {
        *out++ = 0x82;
        *out++ = static_cast<std::uint8_t>(length >> 8);
    } else if (length > 127) {
        *out++ = 0x81;
    }
    *out++ = static_cast<std::uint8_t>(length);
    return out;
}

// Rewrites an element's length field for a shorter value, moving the rest of
// the buffer down when the field itself gets shorter; returns the bytes saved.
std::size_t shortenLength(std::uint8_t* buffer, std::size_t& used, const Element& e, std::size_t newLength) {
    const std::size_t newSize = lengthFieldSize(newLength);
    const std::size_t oldSize = e.lengthFieldSize;
    if (newSize > oldSize) return 0;  // cannot happen: a shorter length never needs a longer field
    const std::size_t tail = e.lengthField + oldSize;
    // Everything after the old field, the value included, slides down by the saved bytes; bytes
    // before e.lengthField keep their offsets.
    std::memmove(buffer + e.lengthField + newSize, buffer + tail, used - tail);
    putLength(buffer + e.lengthField, newLength);
    used -= oldSize - newSize;
    return oldSize - newSize;
}

void clear(TLVHeader& h) { h = TLVHeader{0, 0, nullptr, nullptr}; }

}  // namespace

int tagLen(std::uint32_t tag) {
    if (tag & 0xFF000000u) return 4;
    if (tag & 0x00FF0000u) return 3;
    if (tag & 0x0000FF00u) return 2;
    return 1;
}

int isContainer(std::uint32_t tag) { return (tag >> (8 * (tagLen(tag) - 1))) & 0x20 ? 1 : 0; }

const std::uint8_t* getTag(std::uint32_t& tag, const std::uint8_t* p) {
    tag = *p;
    // A 0x00 first byte returns p unchanged, so a caller looping on getTag must skip padding
    // itself.
    if (tag == 0) return p;
    std::uint8_t b = *p++;
    if ((b & 0x1F) == 0x1F) {
        int count = 1;
        do {
            b = *p++;
            tag = tag << 8 | b;
        } while ((b & 0x80) && ++count < 4);
    }
    return p;
}

const std::uint8_t* getLen(std::uint16_t& length, const std::uint8_t* p) {
    const std::uint8_t first = *p++;
    if (!(first & 0x80)) {
        length = first;
        return p;
    }
    if (first == 0x82) {
        length = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        return p + 2;
    }
    length = *p++;
    return p;
}

const std::uint8_t* getTLV_Header(TLVHeader& header, const std::uint8_t* p) {
    clear(header);
    if (!p) return nullptr;
    header.start = p;
    p = getTag(header.tag, p);
    p = getLen(header.length, p);
    header.value = p;
    return p + header.length;
}

int getHeader(std::uint32_t& tag, std::uint16_t& length, const std::uint8_t* p) {
    const std::uint8_t* afterTag = getTag(tag, p);
    const std::uint8_t* afterLength = getLen(length, afterTag);
    return tagLen(tag) + static_cast<int>(afterLength - afterTag);
}

int findTlvObject(TLVHeader& header, std::uint32_t tag, const std::uint8_t* data, int length) {
    clear(header);
    if (!data || length <= 0) return 0;
    Element e;
    if (!search(data, 0, static_cast<std::size_t>(length), tag, 0, false, e)) return 0;
    header.tag = e.tag;
    // readElement reads at most two length bytes, so e.length is at most 65535 and the narrowing
    // keeps it whole.
    header.length = static_cast<std::uint16_t>(e.length);
    header.start = data + e.start;
    header.value = data + e.value;
    return 1;
}

int findTlvPtr(const std::uint8_t** value, std::uint32_t tag, const std::uint8_t* data, int length) {
    if (!data || length <= 0) return 0;
    Element e;
    if (!search(data, 0, static_cast<std::size_t>(length), tag, 0, true, e)) return 0;
    // A top-level match with an empty value is still returned, setting *value and giving 0, the
    // same count as a miss.
    if (value) *value = data + e.value;
    return static_cast<int>(e.length);
}

int readTlvObject(std::uint8_t* dest, int destSize, std::uint32_t tag, const std::uint8_t* data, int length) {
    const std::uint8_t* value = nullptr;
    TLVHeader h;
    if (!findTlvObject(h, tag, data, length)) return 0;
    value = h.value;
    // Copies the smaller of the two sizes, so a 300-byte value into a 256-byte dest copies 256 and
    // returns 300, letting the caller see the cut.
    if (dest && destSize > 0) std::memcpy(dest, value, h.length < destSize ? h.length : static_cast<std::size_t>(destSize));
    return h.length;
}

std::uint8_t* writeTag(std::uint8_t* out, std::uint32_t tag) {
    for (int i = tagLen(tag); i > 0; --i) *out++ = static_cast<std::uint8_t>(tag >> (8 * (i - 1)));
    return out;
}

int writeTlvData(std::uint8_t* out, std::uint32_t tag, const std::uint8_t* value, int length) {
    if (length > static_cast<int>(kMaxLength)) return -1;
    // A null value also writes an empty element, e.g. tag 9F02 with length 0 gives 9F 02 00.
    const std::size_t len = length > 0 && value ? static_cast<std::size_t>(length) : 0;
    std::uint8_t* p = writeTag(out, tag);
    p = putLength(p, len);
    if (len) std::memmove(p, value, len);
    return static_cast<int>(p + len - out);
}

int replaceTLV(std::uint8_t* buffer, int& used, int capacity, std::uint32_t tag, const std::uint8_t* value,
               int length) {
    if (!buffer || used < 0 || capacity < used || length < 0 || length > static_cast<int>(kMaxLength) ||
        (length > 0 && !value))
        return -1;
    const std::size_t len = static_cast<std::size_t>(length);
    Element e;
    const bool found = findChild(buffer, 0, static_cast<std::size_t>(used), tag, e);
    // With the same length only the value bytes are overwritten, so neighbours keep their offsets
    // and used does not change.
    if (found && e.length == len) {
        std::memmove(buffer + e.value, value, len);
        return length;
    }
    // Example: with used 20 holding a 5-byte element (1 tag, 1 length, 3 value) replaced by 10
    // bytes under a one-byte tag, newSize is 12 and the check is 20 - 5 + 12 = 27 against
    // capacity.
    const std::size_t newSize = static_cast<std::size_t>(tagLen(tag)) + lengthFieldSize(len) + len;
    const std::size_t oldSize = found ? e.end() - e.start : 0;
    // Checked before anything moves, so a refusal leaves the buffer as it was.
    if (static_cast<std::size_t>(used) - oldSize + newSize > static_cast<std::size_t>(capacity)) return -1;
    std::size_t at = static_cast<std::size_t>(used);
    if (found) {
        // Closing the gap first puts the new element right after the remaining data.
        std::memmove(buffer + e.start, buffer + e.end(), at - e.end());
        at -= oldSize;
    }
    at += static_cast<std::size_t>(writeTlvData(buffer + at, tag, value, length));
    used = static_cast<int>(at);
    return length;
}

unsigned removeTag(std::uint32_t outer, std::uint32_t middle, std::uint32_t inner, std::uint8_t* buffer,
                   unsigned& length) {
    if (!buffer) return length;
    std::size_t used = length;
    Element o, m, i;
    if (!findChild(buffer, 0, used, outer, o) || !findChild(buffer, o.value, o.end(), middle, m) ||
        !findChild(buffer, m.value, m.end(), inner, i))
        return length;
    const std::size_t removed = i.end() - i.start;
    std::memmove(buffer + i.start, buffer + i.end(), used - i.end());
    used -= removed;
    // The middle's length field lies after the outer's, so shortening it first
    // leaves the outer's offsets valid.
    const std::size_t saved = shortenLength(buffer, used, m, m.length - removed);
    // Example: a middle value of 130 bytes (field 81 82) loses a 5-byte child; 125 fits one length
    // byte, saved is 1, so the outer shrinks by 6.
    shortenLength(buffer, used, o, o.length - removed - saved);
    length = static_cast<unsigned>(used);
    return length;
}

unsigned removeTag(std::uint32_t templ, std::uint32_t tag, std::uint8_t* buffer, unsigned& length) {
    if (!buffer || length < 2) return 0;
    // Read before any write, since the template is rewritten from the buffer start and the old
    // last two bytes no longer hold the status word afterwards.
    const int sw = getSW(buffer, length);
    Element t;
    // The range stops before the last two bytes, so the status word is never read as an element.
    if (!findChild(buffer, 0, length - 2, templ, t) || t.length > kScratch) return 0;
    std::uint8_t scratch[kScratch];
    // The value is copied out because writeTlvData rewrites the buffer from its start, which could
    // overwrite bytes still to be read.
    std::memcpy(scratch, buffer + t.value, t.length);
    Element e;
    if (!findChild(scratch, 0, t.length, tag, e)) return 0;
    std::memmove(scratch + e.start, scratch + e.end(), t.length - e.end());
    const int written = writeTlvData(buffer, templ, scratch, static_cast<int>(t.length - (e.end() - e.start)));
    be_uint32_2mem(buffer + written, static_cast<unsigned>(sw));
    length = static_cast<unsigned>(written) + 2;
    return length;
}

int getSW(const std::uint8_t* buffer, unsigned length) {
    if (!buffer || length < 2) return 0;
    return buffer[length - 2] << 8 | buffer[length - 1];
}

std::uint8_t* be_uint32_2mem(std::uint8_t* out, unsigned value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
    return out;
}

}  // namespace dorv

std::uint8_t* writeLen(std::uint8_t* out, int length) {
    if (length > 0xFFFF) return nullptr;
    if (length <= 127) {
        *out++ = static_cast<std::uint8_t>(length);
        return out;
    }
    if (length > 255) {
        *out++ = 0x82;
        *out++ = static_cast<std::uint8_t>(length >> 8);
    } else {
        *out++ = 0x81;
    }
    *out++ = static_cast<std::uint8_t>(length);
    return out;
}
