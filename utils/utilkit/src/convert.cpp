/*
 * Converts between text encodings, packed decimal, hex, byte orders, Base64 and calendar time, and
 * fits or wraps display lines. Private helpers in the anonymous namespace do the shared work:
 * encode64Bytes backs both encode64 overloads and base64_encode, decode64 backs base64_decode,
 * packTwo packs two digits for Short2DCB and the BCD forms of unixTime2ascii, and civilFromDays
 * turns a day count into a date for unixTime2Date. No state lasts between calls except the
 * thread-local buffers of cp866toUpper, dumpzt and unixTime2ascii, whose returned pointers stay
 * valid only until the same thread reuses that buffer. Apart from the two C entry points, the
 * raw-pointer converters take no output size and rely on the caller.
 */
#include "zu/utilkit/convert.h"

#include <boost/archive/iterators/dataflow_exception.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zu {
namespace utilkit {
namespace convert {

namespace {

// The standard Base64 alphabet, indexed by a 6-bit value; base64Value is its inverse.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHex[] = "0123456789ABCDEF";

// Gives -1 for anything outside the alphabet, including '=' and whitespace, which decode64 handles
// itself.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Each full 3-byte group becomes 24 bits and four 6-bit symbols; the reserve is exact, e.g. 5
// bytes give (5 + 2) / 3 * 4 = 8 characters.
std::string encode64Bytes(const unsigned char* p, std::size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // A tail of 1 or 2 bytes is zero-filled to a group and padded with '=': "Ma" is 0x4D6100,
    // whose symbols 19, 22 and 4 give "TWE=".
    if (n - i == 1) {
        const unsigned v = p[i] << 16;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Any non-hex character yields 0 rather than an error, so Str2BCD never fails.
int hexNibble(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Handles code points only up to 0xFFFF; every caller in this file passes Cyrillic letters or
// U+2116, all below that.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Pads with empty strings to exactly count entries, or returns false with lines untouched when
// there are already more. Bottom alignment puts all padding in front, top puts it all at the end,
// and any other value centres with the odd extra line in front: 2 lines fitted to 5 get 2 empty
// lines before and 1 after.
template <typename Lines>
bool fitLines(Lines& lines, unsigned count, FitStringsAlignment align) {
    if (lines.size() > count) return false;
    const std::size_t added = count - lines.size();
    std::size_t front = 0;
    if (align == FIT_STRINGS_ALIGN_BOTTOM)
        front = added;
    else if (align != FIT_STRINGS_ALIGN_TOP)
        front = added - added / 2;
    lines.insert(lines.begin(), front, std::string());
    lines.insert(lines.end(), added - front, std::string());
    return true;
}

// The same six characters as isspace in the C locale, but independent of the locale and of whether
// char is signed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Proleptic Gregorian date of a day count since 1970-01-01.
void civilFromDays(long long z, unsigned& y, unsigned& m, unsigned& d) {
    // Traced for z = 0: z becomes 719468, era 4, doe 135080, yoe 369, yy 1969, doy 306, mp 10, so
    // d = 306 - 306 + 1 = 1 and m = 1, and January lifts the year to give 1970-01-01.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0..9 are March to December and 10..11 are January and
    // February, which belong to the next year and make y add one.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<unsigned>(yy + (m <= 2 ? 1 : 0));
}

// Keeps only the last two decimal digits, one per nibble: 24 gives 0x24, and 124 also gives 0x24.
std::uint8_t packTwo(unsigned v) { return static_cast<std::uint8_t>(((v / 10 % 10) << 4) | (v % 10)); }

}  // namespace

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); that equals the character
// count for valid UTF-8, and validity is not checked.
int getUtfStringCharsNum(const std::string& s) {
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void cutUtfStringUpToCharsNum(std::string& s, int n) {
    int count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only lead bytes are counted, so the erase always starts on a character boundary and
        // never splits a multibyte sequence; text with fewer than n characters is left whole.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (++count == n) {
            s.erase(i);
            return;
        }
    }
}

// Returns a thread-local buffer that the next call on the same thread overwrites; input beyond 999
// bytes is silently cut and a null text gives an empty string.
const char* cp866toUpper(const char* text) {
    thread_local char buffer[1000];
    std::size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i < sizeof buffer - 1; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned char u = c;
        // Moves 0xA0..0xAF down to 0x80..0x8F, 0xE0..0xEF to 0x90..0x9F and 0xF1 to 0xF0; every
        // other byte, ASCII included, is copied unchanged.
        if (c >= 0xA0 && c <= 0xAF)
            u = c - 0x20;
        else if (c >= 0xE0 && c <= 0xEF)
            u = c - 0x50;
        else if (c == 0xF1)
            u = 0xF0;
        buffer[i] = static_cast<char>(u);
    }
    buffer[i] = '\0';
    return buffer;
}

// One byte becomes one character; bytes outside the listed ranges, tab and newline included,
// become '?', so the output never shows control characters.
void cp866ToUtf8(const std::string& in, std::string& out) {
    out.clear();
    for (unsigned char c : in) {
        if (c >= 0x20 && c <= 0x7E)
            out += static_cast<char>(c);
        else if (c >= 0x80 && c <= 0xAF)
            appendUtf8(out, 0x410 + (c - 0x80));
        else if (c >= 0xE0 && c <= 0xEF)
            appendUtf8(out, 0x440 + (c - 0xE0));
        else if (c == 0xF0)
            appendUtf8(out, 0x401);
        else if (c == 0xF1)
            appendUtf8(out, 0x451);
        else if (c == 0xFC)
            appendUtf8(out, 0x2116);
        else
            out += '?';
    }
}

bool fitStrings(std::list<std::string>& lines, unsigned count, FitStringsAlignment align) {
    return fitLines(lines, count, align);
}

bool fitStrings(std::vector<std::string>& lines, unsigned count, FitStringsAlignment align) {
    return fitLines(lines, count, align);
}

// Text that already fits comes back as one untouched line. Otherwise it is split on whitespace,
// collapsing runs and dropping leading and trailing blanks, and words fill lines greedily up to
// maxWidth as measured by width. A word wider than maxWidth gets a line of its own and is never
// cut, and whitespace-only text that does not fit yields an empty list.
std::list<std::string> breakIfBigLine(const std::string& text, WidthFunction width, int maxWidth) {
    if (width(text) <= maxWidth) return {text};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    std::list<std::string> result;
    if (words.empty()) return result;
    std::string line = words[0];
    int remaining = maxWidth - width(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) {
        // Each added word is charged together with one space by measuring word + " ", while the
        // first word of a line is charged bare.
        const int w = width(words[i] + " ");
        if (remaining >= w) {
            line += ' ';
            line += words[i];
            remaining -= w;
        } else {
            result.push_back(line);
            line = words[i];
            remaining = maxWidth - width(words[i]);
        }
    }
    result.push_back(line);
    return result;
}

std::list<std::string> breakIfBigLine(std::string& text, WidthFunction width, int maxWidth) {
    return breakIfBigLine(static_cast<const std::string&>(text), width, maxWidth);
}

// Newlines become spaces first so breakIfBigLine treats them as word gaps; that replacement stays
// even when the line itself is kept.
void breakStringsIfGreater(std::list<std::string>& lines, WidthFunction width, int maxWidth) {
    for (auto it = lines.begin(); it != lines.end();) {
        std::replace(it->begin(), it->end(), '\n', ' ');
        std::list<std::string> parts = breakIfBigLine(*it, width, maxWidth);
        // Zero or one part keeps the original line, so a whitespace-only line survives. erase
        // returns the next element and splice inserts the parts before it, leaving the iterator
        // past them.
        if (parts.size() >= 2) {
            it = lines.erase(it);
            lines.splice(it, parts);
        } else {
            ++it;
        }
    }
}

// When param, one space and value fit in width, value is right-aligned: width 20 with "Sum" and
// "12.50" gives "Sum", 12 spaces and "12.50", exactly 20. Otherwise param gets its own unshortened
// line, then value whole or in width-sized pieces. Lengths are byte counts, so multibyte UTF-8
// aligns short; width 0 or above 1024 gives one empty line.
std::list<std::string> formatParamValueStringWithAlignment(unsigned width, std::string param, std::string value) {
    if (width == 0 || width > 1024) return {std::string()};
    if (param.size() + 1 + value.size() <= width) {
        std::string line = param + ' ';
        line.append(width - line.size() - value.size(), ' ');
        line += value;
        return {line};
    }
    std::list<std::string> result{param};
    if (value.size() < width) {
        result.push_back(value);
    } else {
        for (std::size_t i = 0; i < value.size(); i += width) result.push_back(value.substr(i, width));
    }
    return result;
}

// Uppercase, two characters per byte; null data or a non-positive len gives an empty string.
std::string byteArrayToHexString(const std::uint8_t* data, int len) {
    std::string out;
    if (data == nullptr || len <= 0) return out;
    out.reserve(static_cast<std::size_t>(len) * 2);
    for (int i = 0; i < len; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

// out must hold 2 * len + 1 bytes, since the memset clears that many before the digits and the
// final NUL land. Nibbles above 9 print as letters, so non-BCD bytes still show.
void* BCD2Str(const void* in, void* out, unsigned len) {
    const auto* p = static_cast<const std::uint8_t*>(in);
    auto* o = static_cast<char*>(out);
    std::memset(o, 0, 2 * static_cast<std::size_t>(len) + 1);
    for (unsigned i = 0; i < len; ++i) {
        o[2 * i] = kHex[p[i] >> 4];
        o[2 * i + 1] = kHex[p[i] & 15];
    }
    return out;
}

void* DCB2Str(const void* in, void* out, unsigned len) { return BCD2Str(in, out, len); }

// Packs len characters two per byte, high nibble first, into (len + 1) / 2 bytes; "1234" gives
// 0x12 0x34, an odd len leaves the last low nibble 0, and len 0 still writes one zero byte.
void* Str2BCD(const void* text, void* out, unsigned len) {
    const auto* t = static_cast<const unsigned char*>(text);
    auto* o = static_cast<std::uint8_t*>(out);
    o[0] = 0;
    for (unsigned i = 0; i < len; ++i) {
        const int v = hexNibble(t[i]);
        if (i % 2 == 0)
            o[i / 2] = static_cast<std::uint8_t>(v << 4);
        else
            o[i / 2] |= static_cast<std::uint8_t>(v);
    }
    return out;
}

void* Str2DCB(const void* text, void* out, unsigned len) { return Str2BCD(text, out, len); }

// Reads four digits from two packed bytes: 0x12 0x34 gives 1234; nibbles are not checked.
short DCB2Short(const void* in) {
    const auto* p = static_cast<const std::uint8_t*>(in);
    return static_cast<short>((p[0] >> 4) * 1000 + (p[0] & 15) * 100 + (p[1] >> 4) * 10 + (p[1] & 15));
}

// Keeps the last four decimal digits and drops the sign: -12345 becomes 2345, stored as 0x23 0x45.
void Short2DCB(void* out, short v) {
    auto* o = static_cast<std::uint8_t*>(out);
    int n = v % 10000;
    if (n < 0) n = -n;
    o[0] = packTwo(static_cast<unsigned>(n / 100));
    o[1] = packTwo(static_cast<unsigned>(n % 100));
}

// Packs n digits right-aligned into (n + 1) / 2 bytes and returns that count: "123" starts at pos
// 1 and gives 0x01 0x23. A non-digit returns 0 with the bytes before it already written.
int ascii2bin(std::uint8_t* out, const void* digits, int n) {
    if (n <= 0) return 0;
    const auto* d = static_cast<const unsigned char*>(digits);
    const int bytes = (n + 1) / 2;
    std::memset(out, 0, static_cast<std::size_t>(bytes));
    // Right-aligned: an odd count leaves the first high nibble 0.
    int pos = bytes * 2 - n;
    for (int i = 0; i < n; ++i, ++pos) {
        if (d[i] < '0' || d[i] > '9') return 0;
        const int v = d[i] - '0';
        out[pos / 2] |= static_cast<std::uint8_t>(pos % 2 == 0 ? v << 4 : v);
    }
    return bytes;
}

std::uint8_t* long2dcb(std::uint8_t* out, unsigned v) { return long2dcbEx(out, 6, v); }

// Keeps only the last 2 * nBytes digits: v = 123456 with nBytes 2 gives 0x34 0x56. nBytes outside
// 1..6 leaves out untouched. A 32-bit unsigned has at most ten digits, so twelve plus the NUL fit.
std::uint8_t* long2dcbEx(std::uint8_t* out, int nBytes, unsigned v) {
    if (nBytes < 1 || nBytes > 6) return out;
    char digits[13];
    std::snprintf(digits, sizeof digits, "%012u", v);
    const char* d = digits + 12 - 2 * nBytes;
    for (int i = 0; i < nBytes; ++i)
        out[i] = static_cast<std::uint8_t>(((d[2 * i] - '0') << 4) | (d[2 * i + 1] - '0'));
    return out;
}

// Unpacks high nibble first and stops at the first 0xF nibble, which ends the digits: 0x12 0x3F
// gives "123". out is always NUL-terminated and needs up to 2 * n + 1 bytes.
void bin2ascii(std::uint8_t* out, const std::uint8_t* in, int n) {
    int k = 0;
    for (int i = 0; i < n; ++i) {
        const int hi = in[i] >> 4;
        if (hi == 0xF) break;
        out[k++] = static_cast<std::uint8_t>('0' + hi);
        const int lo = in[i] & 15;
        if (lo == 0xF) break;
        out[k++] = static_cast<std::uint8_t>('0' + lo);
    }
    out[k] = 0;
}

void bin2ascii(std::uint8_t* out, std::uint8_t* in, int n) {
    bin2ascii(out, static_cast<const std::uint8_t*>(in), n);
}

// Combines src into dst byte by byte: op 1 ANDs, 2 ORs, 3 ORs the complement, 4 XORs, 5 stores the
// complement, and any other value copies.
void* PrepareArr(const void* src, void* dst, int len, char op) {
    const auto* s = static_cast<const std::uint8_t*>(src);
    auto* d = static_cast<std::uint8_t*>(dst);
    for (int i = 0; i < len; ++i) {
        switch (op) {
            case 1: d[i] &= s[i]; break;
            case 2: d[i] |= s[i]; break;
            case 3: d[i] |= static_cast<std::uint8_t>(~s[i]); break;
            case 4: d[i] ^= s[i]; break;
            case 5: d[i] = static_cast<std::uint8_t>(~s[i]); break;
            default: d[i] = s[i]; break;
        }
    }
    return dst;
}

// Bits are numbered from the least significant bit of byte 0, so source bit 10 is bit 2 of byte 1.
// Destination bits outside the range keep their values, and the result is always count.
unsigned memcpy_bits(const void* src, void* dst, unsigned count, unsigned srcBit, unsigned dstBit) {
    const auto* s = static_cast<const std::uint8_t*>(src);
    auto* d = static_cast<std::uint8_t*>(dst);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned sb = srcBit + i, db = dstBit + i;
        const bool bit = (s[sb / 8] >> (sb % 8)) & 1;
        if (bit)
            d[db / 8] |= static_cast<std::uint8_t>(1u << (db % 8));
        else
            d[db / 8] &= static_cast<std::uint8_t>(~(1u << (db % 8)));
    }
    return count;
}

// No terminator is written; the returned end position lets calls be chained, and null data writes
// nothing and returns out.
char* dump(void* out, const void* data, unsigned len) {
    auto* o = static_cast<char*>(out);
    if (data == nullptr) return o;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (unsigned i = 0; i < len; ++i) {
        *o++ = kHex[p[i] >> 4];
        *o++ = kHex[p[i] & 15];
    }
    return o;
}

// With a null out, one of four thread-local buffers is used in turn, so up to four results on one
// thread stay valid at once, and len is capped at 1023 so 2046 characters plus the NUL fit in
// 2048. A caller's out needs 2 * len + 1 bytes.
const char* dumpzt(void* out, const void* data, unsigned len) {
    if (out == nullptr) {
        thread_local char ring[4][2048];
        thread_local unsigned next = 0;
        next = (next + 1) % 4;
        out = ring[next];
        len = std::min(len, 1023u);
    }
    char* end = dump(out, data, len);
    *end = '\0';
    return static_cast<const char*>(out);
}

// Bytes 0x01 0x02 0x03 0x04 read as 0x01020304 here; the little-endian readers below read them as
// 0x04030201.
int beMem2Long(const std::uint8_t* m) {
    return static_cast<int>((std::uint32_t(m[0]) << 24) | (std::uint32_t(m[1]) << 16) | (std::uint32_t(m[2]) << 8) |
                            m[3]);
}
// Going through an unsigned copy stores a negative value as its two's-complement bytes.
void beLong2Mem(std::uint8_t* m, int v) {
    const auto u = static_cast<std::uint32_t>(v);
    m[0] = static_cast<std::uint8_t>(u >> 24);
    m[1] = static_cast<std::uint8_t>(u >> 16);
    m[2] = static_cast<std::uint8_t>(u >> 8);
    m[3] = static_cast<std::uint8_t>(u);
}
short beMem2Short(const std::uint8_t* m) { return static_cast<short>((m[0] << 8) | m[1]); }
void beShort2Mem(std::uint8_t* m, short v) {
    const auto u = static_cast<std::uint16_t>(v);
    m[0] = static_cast<std::uint8_t>(u >> 8);
    m[1] = static_cast<std::uint8_t>(u);
}
int leMem2Long(const std::uint8_t* m) {
    return static_cast<int>((std::uint32_t(m[3]) << 24) | (std::uint32_t(m[2]) << 16) | (std::uint32_t(m[1]) << 8) |
                            m[0]);
}
void leLong2Mem(std::uint8_t* m, int v) {
    const auto u = static_cast<std::uint32_t>(v);
    m[0] = static_cast<std::uint8_t>(u);
    m[1] = static_cast<std::uint8_t>(u >> 8);
    m[2] = static_cast<std::uint8_t>(u >> 16);
    m[3] = static_cast<std::uint8_t>(u >> 24);
}
short leMem2Short(const std::uint8_t* m) { return static_cast<short>((m[1] << 8) | m[0]); }
void leShort2Mem(std::uint8_t* m, short v) {
    const auto u = static_cast<std::uint16_t>(v);
    m[0] = static_cast<std::uint8_t>(u);
    m[1] = static_cast<std::uint8_t>(u >> 8);
}
int beMem2Long(std::uint8_t* m) { return beMem2Long(static_cast<const std::uint8_t*>(m)); }
short beMem2Short(std::uint8_t* m) { return beMem2Short(static_cast<const std::uint8_t*>(m)); }
int leMem2Long(std::uint8_t* m) { return leMem2Long(static_cast<const std::uint8_t*>(m)); }
short leMem2Short(std::uint8_t* m) { return leMem2Short(static_cast<const std::uint8_t*>(m)); }
void beUint32ToMem(std::uint8_t* m, std::uint32_t v) {
    m[0] = static_cast<std::uint8_t>(v >> 8);
    m[1] = static_cast<std::uint8_t>(v);
}

// The string's contents are taken as raw bytes, embedded NULs included.
std::string encode64(const std::string& data) {
    return encode64Bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::string encode64(const std::vector<std::uint8_t>& data) { return encode64Bytes(data.data(), data.size()); }

std::string decode64(const std::string& text) {
    // Trailing padding only says how short the last group is.
    std::size_t chars = text.size();
    std::size_t pads = 0;
    // At most two '=' are stripped; a third from the end stays in the text and reads as 0 below.
    while (chars > 0 && pads < 2 && text[chars - 1] == '=') {
        --chars;
        ++pads;
    }
    std::string out;
    out.reserve(chars * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int v = base64Value(c);
        // Whitespace and any other non-alphabet character throw rather than being skipped.
        if (v < 0) {
            if (c != '=')
                throw boost::archive::iterators::dataflow_exception(
                    boost::archive::iterators::dataflow_exception::invalid_base64_character);
            v = 0;  // a stray "=" inside the text reads as 0
        }
        // Each symbol adds 6 bits and a byte goes out whenever 8 are pending; "TWE" (18 bits)
        // yields "Ma" and drops the last 2 bits. Bits that shift out of acc have already been
        // emitted.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

bool compareWithZeroString(char c) { return c == '\0'; }

// Needs exactly 7 characters; the first is never examined, an optional sign may follow and the
// rest must be digits. The value goes out as 4 little-endian bytes: "X+00042" gives 2A 00 00 00
// and "X-00001" gives FF FF FF FF. On false, out is untouched.
bool packTermIdLe(const std::string& id, std::uint8_t* out) {
    if (id.size() != 7 || out == nullptr) return false;
    std::size_t i = 1;
    bool negative = false;
    if (id[i] == '+' || id[i] == '-') negative = id[i++] == '-';
    if (i == id.size()) return false;
    std::uint32_t v = 0;
    for (; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(id[i] - '0');
    }
    if (negative) v = 0u - v;
    for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(v >> (8 * k));
    return true;
}

// Only whole days count, and the day of month is returned while year and month go only through
// non-null pointers. Being unsigned, seconds cannot reach dates before 1970.
unsigned unixTime2Date(unsigned seconds, unsigned* year, unsigned* month) {
    unsigned y, m, d;
    civilFromDays(seconds / 86400u, y, m, d);
    if (year) *year = y;
    if (month) *month = m;
    return d;
}

// No time zone is applied. Four thread-local buffers rotate, so up to four results on one thread
// stay valid; for 0 seconds form 0 gives "1970-01-01T00:00:00", form 1 "01/01/1970 00:00:00", and
// forms outside 0..3 an empty string.
const char* unixTime2ascii(unsigned seconds, int form) {
    thread_local char ring[4][32];
    thread_local unsigned next = 0;
    next = (next + 1) % 4;
    char* buf = ring[next];
    unsigned y, mo;
    const unsigned d = unixTime2Date(seconds, &y, &mo);
    const unsigned h = seconds / 3600 % 24, mi = seconds / 60 % 60, s = seconds % 60;
    switch (form) {
        case 0: std::snprintf(buf, 32, "%u-%02u-%02uT%02u:%02u:%02u", y, mo, d, h, mi, s); break;
        case 1: std::snprintf(buf, 32, "%02u/%02u/%u %02u:%02u:%02u", d, mo, y, h, mi, s); break;
        // Forms 2 and 3 give three packed-decimal bytes, YYMMDD or hhmmss, not text; a zero field
        // such as midnight packs to 0x00, so read three bytes rather than a C string.
        case 2:
            buf[0] = static_cast<char>(packTwo(y % 100));
            buf[1] = static_cast<char>(packTwo(mo));
            buf[2] = static_cast<char>(packTwo(d));
            buf[3] = '\0';  // not part of the result, but keeps a careless reader in bounds
            break;
        case 3:
            buf[0] = static_cast<char>(packTwo(h));
            buf[1] = static_cast<char>(packTwo(mi));
            buf[2] = static_cast<char>(packTwo(s));
            buf[3] = '\0';
            break;
        default: buf[0] = '\0'; break;
    }
    return buf;
}

}  // namespace convert
}  // namespace utilkit
}  // namespace zu

// Returns the encoded length, or 0 when out or in is null, len is not positive, or outSize cannot
// hold the text and its NUL; 5 bytes encode to 8 characters, so outSize must be at least 9. Empty
// input writes an empty string when there is room, returning the same 0 as a failure.
extern "C" int base64_encode(const char* in, int len, char* out, int outSize) {
    if (out == nullptr) return 0;
    if (len <= 0) {
        if (outSize > 0) out[0] = '\0';
        return 0;
    }
    if (in == nullptr) return 0;
    const std::size_t need = (static_cast<std::size_t>(len) + 2) / 3 * 4;
    if (outSize <= 0 || need + 1 > static_cast<std::size_t>(outSize)) return 0;
    const std::string text =
        zu::utilkit::convert::encode64(std::string(in, static_cast<std::size_t>(len)));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// After leading spaces and tabs, only the longest run of alphabet characters is decoded, so '='
// padding and anything after the run are ignored. The output is raw bytes with no NUL; 0 means
// nothing decoded or outSize too small.
extern "C" int base64_decode(const char* in, char* out, int outSize) {
    if (in == nullptr || out == nullptr) return 0;
    while (*in == ' ' || *in == '\t') ++in;
    std::size_t chars = 0;
    while (in[chars] != '\0') {
        const unsigned char c = static_cast<unsigned char>(in[chars]);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (!ok) break;
        ++chars;
    }
    if (chars == 0) return 0;
    // A lone character in the last group carries no whole byte.
    const std::size_t bytes = chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
    if (outSize < 0 || bytes > static_cast<std::size_t>(outSize)) return 0;
    const std::string decoded = zu::utilkit::convert::decode64(std::string(in, chars));
    // For a run of alphabet characters the decoded size equals bytes, so the copy stays within the
    // size checked above.
    std::memcpy(out, decoded.data(), std::min(decoded.size(), bytes));
    return static_cast<int>(std::min(decoded.size(), bytes));
}
