// BER-TLV helpers on caller-owned buffers: read a tag or a length, search an
// element at any depth, copy its value out, write, replace or remove an
// element, and read the status word that ends a card response. They never
// allocate and never own the memory they work on.
#ifndef ZU_TLV_TLV_BUFFER_H
#define ZU_TLV_TLV_BUFFER_H

#include <cstdint>

#include "zu_tlv_export.h"

namespace dorv {

// One element found in a buffer; all zero when nothing was found.
struct TLVHeader {
    std::uint32_t tag;
    std::uint16_t length;        // of the value
    const std::uint8_t* start;   // first tag byte
    const std::uint8_t* value;   // first value byte
};

// Bytes of a tag, counted from its highest non-zero byte (1 for tag 0).
ZU_TLV_EXPORT int tagLen(std::uint32_t tag);
// 1 when the constructed bit of the tag's first byte is set.
ZU_TLV_EXPORT int isContainer(std::uint32_t tag);

// The unbounded readers trust the caller that the bytes are there. getTag
// reads at most four tag bytes; a first byte 0x00 gives tag 0 and does not
// move on. getLen: below 0x80 the byte itself, 0x82 two bytes, any other
// byte with bit 7 set one byte.
ZU_TLV_EXPORT const std::uint8_t* getTag(std::uint32_t& tag, const std::uint8_t* p);
ZU_TLV_EXPORT const std::uint8_t* getLen(std::uint16_t& length, const std::uint8_t* p);
// Header of the element at p (no search); returns the byte after it. Null gives a zero header and null.
ZU_TLV_EXPORT const std::uint8_t* getTLV_Header(TLVHeader& header, const std::uint8_t* p);
// Reads tag and length; returns tagLen of the tag plus the length bytes read.
ZU_TLV_EXPORT int getHeader(std::uint32_t& tag, std::uint16_t& length, const std::uint8_t* p);

// Depth-first search of the length bytes at data (templates are searched
// inside, at most 32 levels deep). Every read is checked against what is
// left, an element that runs past its enclosing length ends the search, and
// a 0x00 byte where a tag is expected is one byte of padding.
ZU_TLV_EXPORT int findTlvObject(TLVHeader& header, std::uint32_t tag, const std::uint8_t* data, int length);
// The found value's length (0 when missing; an empty value also gives 0, and
// inside a template such a find is passed over); sets *value when not null.
ZU_TLV_EXPORT int findTlvPtr(const std::uint8_t** value, std::uint32_t tag, const std::uint8_t* data, int length);
// Copies at most destSize bytes of the found value; returns its full length, 0 when missing.
ZU_TLV_EXPORT int readTlvObject(std::uint8_t* dest, int destSize, std::uint32_t tag, const std::uint8_t* data,
                                int length);

// Writes the tagLen bytes of the tag, highest first; returns the byte after.
ZU_TLV_EXPORT std::uint8_t* writeTag(std::uint8_t* out, std::uint32_t tag);
// Tag, shortest length field and value; returns the bytes written. A length
// of 0 or less writes an empty value; a length over 65535 writes nothing and
// returns -1.
ZU_TLV_EXPORT int writeTlvData(std::uint8_t* out, std::uint32_t tag, const std::uint8_t* value, int length);

// Replaces the top-level element with that tag: in place when the length is
// the same, otherwise removed and appended at the end. Returns the length, or
// -1 with the buffer unchanged when the result would not fit the capacity.
ZU_TLV_EXPORT int replaceTLV(std::uint8_t* buffer, int& used, int capacity, std::uint32_t tag,
                             const std::uint8_t* value, int length);

// Removes the inner element from the middle template inside the outer one
// (the outer at the top level, each a direct child of the one before),
// shortening both templates' lengths, re-encoding their length fields when
// they get shorter. Returns the new length (unchanged when any is missing).
ZU_TLV_EXPORT unsigned removeTag(std::uint32_t outer, std::uint32_t middle, std::uint32_t inner,
                                 std::uint8_t* buffer, unsigned& length);
// For a response of one template and the status word: removes the element
// (a direct child of the template) and writes the template back at the start
// followed by the status word. Returns the new length, or 0 with the buffer
// unchanged when the template or element is missing or the template's value
// is longer than 1024 bytes.
ZU_TLV_EXPORT unsigned removeTag(std::uint32_t templ, std::uint32_t tag, std::uint8_t* buffer, unsigned& length);

// The last two bytes as a big-endian status word; 0 below two bytes.
ZU_TLV_EXPORT int getSW(const std::uint8_t* buffer, unsigned length);
// The low 16 bits of the value as two bytes, big-endian; returns out.
ZU_TLV_EXPORT std::uint8_t* be_uint32_2mem(std::uint8_t* out, unsigned value);

}  // namespace dorv

// The length field by the shortest form (lengths up to 127, negative ones
// included, as one byte). Over 65535 writes nothing and returns null.
ZU_TLV_EXPORT std::uint8_t* writeLen(std::uint8_t* out, int length);

#endif
