#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace convert {

// Where fitStrings puts the empty lines it adds.
enum FitStringsAlignment {
    FIT_STRINGS_ALIGN_BOTTOM = 0,  // empty lines first, text at the bottom
    FIT_STRINGS_ALIGN_TOP = 1,     // empty lines last
    FIT_STRINGS_ALIGN_CENTER = 2,  // any other value centres too; the front gets the larger half
};

// Measures a text in the caller's unit (characters, pixels).
using WidthFunction = boost::function<int(const std::string&)>;

// --- Text and UTF-8 ---
// Characters are counted as bytes that are not UTF-8 continuation bytes.
ZU_UTILKIT_EXPORT int getUtfStringCharsNum(const std::string& s);
// Cuts just before the n-th character, so n-1 characters remain; a text of
// fewer than n characters is left whole.
ZU_UTILKIT_EXPORT void cutUtfStringUpToCharsNum(std::string& s, int n);
// Upper-cases CP866 Cyrillic letters (Latin letters stay). The result lives
// in a per-thread buffer of 1000 bytes until the next call on that thread.
ZU_UTILKIT_EXPORT const char* cp866toUpper(const char* text);
// CP866 to UTF-8: ASCII 20-7E, Cyrillic letters, Ё ё and №. A byte with no
// such counterpart (control, pseudo-graphics) becomes '?'.
ZU_UTILKIT_EXPORT void cp866ToUtf8(const std::string& in, std::string& out);

// --- Screen lines ---
// Pads `lines` with empty lines to exactly `count`; false (and no change)
// when it already holds more.
ZU_UTILKIT_EXPORT bool fitStrings(std::list<std::string>& lines, unsigned count, FitStringsAlignment align);
ZU_UTILKIT_EXPORT bool fitStrings(std::vector<std::string>& lines, unsigned count, FitStringsAlignment align);
// Word-wraps one text to maxWidth; a word wider than that stands alone.
ZU_UTILKIT_EXPORT std::list<std::string> breakIfBigLine(const std::string& text, WidthFunction width,
                                                        int maxWidth);
// The same for a text the caller may change (it stays unchanged).
ZU_UTILKIT_EXPORT std::list<std::string> breakIfBigLine(std::string& text, WidthFunction width, int maxWidth);
// Wraps every line in place (line feeds become blanks first).
ZU_UTILKIT_EXPORT void breakStringsIfGreater(std::list<std::string>& lines, WidthFunction width,
                                             int maxWidth);
// "param   value" right-aligned in `width` characters, or param and value on
// lines of their own when they do not fit together.
ZU_UTILKIT_EXPORT std::list<std::string> formatParamValueStringWithAlignment(unsigned width, std::string param,
                                                                             std::string value);

// --- Hexadecimal, packed decimal and bits ---
ZU_UTILKIT_EXPORT std::string byteArrayToHexString(const std::uint8_t* data, int len);
ZU_UTILKIT_EXPORT void* BCD2Str(const void* in, void* out, unsigned len);
ZU_UTILKIT_EXPORT void* DCB2Str(const void* in, void* out, unsigned len);
ZU_UTILKIT_EXPORT void* Str2BCD(const void* text, void* out, unsigned len);
ZU_UTILKIT_EXPORT void* Str2DCB(const void* text, void* out, unsigned len);
ZU_UTILKIT_EXPORT short DCB2Short(const void* in);
ZU_UTILKIT_EXPORT void Short2DCB(void* out, short v);
ZU_UTILKIT_EXPORT int ascii2bin(std::uint8_t* out, const void* digits, int n);
ZU_UTILKIT_EXPORT std::uint8_t* long2dcb(std::uint8_t* out, unsigned v);
ZU_UTILKIT_EXPORT std::uint8_t* long2dcbEx(std::uint8_t* out, int nBytes, unsigned v);
// Writes at most 2*n digits and the NUL: `out` needs 2*n+1 bytes.
ZU_UTILKIT_EXPORT void bin2ascii(std::uint8_t* out, const std::uint8_t* in, int n);
// The same for bytes the caller may change (they stay unchanged).
ZU_UTILKIT_EXPORT void bin2ascii(std::uint8_t* out, std::uint8_t* in, int n);
ZU_UTILKIT_EXPORT void* PrepareArr(const void* src, void* dst, int len, char op);
ZU_UTILKIT_EXPORT unsigned memcpy_bits(const void* src, void* dst, unsigned count, unsigned srcBit,
                                       unsigned dstBit);
ZU_UTILKIT_EXPORT char* dump(void* out, const void* data, unsigned len);
// With a null `out` the text goes to one of 4 per-thread buffers of 2048
// bytes, and `len` is clamped to the 1023 bytes that fit.
ZU_UTILKIT_EXPORT const char* dumpzt(void* out, const void* data, unsigned len);

// --- Byte order (memory first, value in host form) ---
// The readers take the memory as a plain pointer, and as a const one for
// callers holding const data.
ZU_UTILKIT_EXPORT int beMem2Long(std::uint8_t* mem);
ZU_UTILKIT_EXPORT int beMem2Long(const std::uint8_t* mem);
ZU_UTILKIT_EXPORT void beLong2Mem(std::uint8_t* mem, int v);
ZU_UTILKIT_EXPORT short beMem2Short(std::uint8_t* mem);
ZU_UTILKIT_EXPORT short beMem2Short(const std::uint8_t* mem);
ZU_UTILKIT_EXPORT void beShort2Mem(std::uint8_t* mem, short v);
ZU_UTILKIT_EXPORT int leMem2Long(std::uint8_t* mem);
ZU_UTILKIT_EXPORT int leMem2Long(const std::uint8_t* mem);
ZU_UTILKIT_EXPORT void leLong2Mem(std::uint8_t* mem, int v);
ZU_UTILKIT_EXPORT short leMem2Short(std::uint8_t* mem);
ZU_UTILKIT_EXPORT short leMem2Short(const std::uint8_t* mem);
ZU_UTILKIT_EXPORT void leShort2Mem(std::uint8_t* mem, short v);
// Writes only the low 16 bits, most significant first, in 2 bytes.
ZU_UTILKIT_EXPORT void beUint32ToMem(std::uint8_t* mem, std::uint32_t v);

// --- Base64 (RFC 4648 alphabet, "=" padding) ---
ZU_UTILKIT_EXPORT std::string encode64(const std::string& data);
ZU_UTILKIT_EXPORT std::string encode64(const std::vector<std::uint8_t>& data);
// Decodes the whole text; the padding tells how many bytes the last group
// holds, so decoded zero bytes at the end are kept. A character outside the
// alphabet (blanks and line breaks included) throws
// boost::archive::iterators::dataflow_exception.
ZU_UTILKIT_EXPORT std::string decode64(const std::string& text);
ZU_UTILKIT_EXPORT bool compareWithZeroString(char c);

// --- Terminal id and dates ---
// "A123456" -> 40 E2 01 00: the six characters after the first as a decimal
// number, least significant byte first.
ZU_UTILKIT_EXPORT bool packTermIdLe(const std::string& id, std::uint8_t* out);
// The UTC date of seconds since 1970; returns the day of month.
ZU_UTILKIT_EXPORT unsigned unixTime2Date(unsigned seconds, unsigned* year, unsigned* month);
// Forms 0 "2000-02-29T00:00:00", 1 "29/02/2000 00:00:00", 2 packed YYMMDD,
// 3 packed hhmmss (2 and 3 without a NUL). One of 4 per-thread buffers.
ZU_UTILKIT_EXPORT const char* unixTime2ascii(unsigned seconds, int form);

}  // namespace convert
}  // namespace utilkit
}  // namespace zu

extern "C" {
// Standard base64 with padding, NUL-terminated; returns the text length, or
// 0 when a pointer is null or `out` cannot hold the text and its NUL.
ZU_UTILKIT_EXPORT int base64_encode(const char* in, int len, char* out, int outSize);
// Decodes up to the end of the text or the first character outside the
// alphabet ("=" included); returns the byte count, 0 on failure.
ZU_UTILKIT_EXPORT int base64_decode(const char* in, char* out, int outSize);
}
