// Hexadecimal text, right-aligned digit copies and EMV dates of Tag.
#include <ctime>

#include "kernel_core/tag.h"

namespace {

int hexDigit(unsigned char c) {
    // Returns -1 for any character that is not a hex digit in either case.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

template <typename Text>
std::vector<std::uint8_t> parseHex(const Text& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (auto ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Whitespace is skipped anywhere, even between the two digits of one byte, so "1 A2B"
        // gives {0x1A, 0x2B}.
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        const int d = hexDigit(c);
        // Any other character discards all output, so a bad string and an empty string both return
        // an empty vector.
        if (d < 0) return {};
        if (high < 0) {
            high = d;
        } else {
            out.push_back(std::uint8_t((high << 4) | d));
            high = -1;
        }
    }
    // An odd number of digits, as in "1A2", also returns empty.
    if (high >= 0) return {};
    return out;
}

// Digit positions count from the right end: 0 is the low half of the last byte.
bool digitAt(const std::vector<std::uint8_t>& v, long pos, std::uint8_t& d) {
    if (pos < 0 || std::size_t(pos / 2) >= v.size()) return false;
    const std::uint8_t b = v[v.size() - 1 - std::size_t(pos / 2)];
    // For v {0x12, 0x34}, positions 0 to 3 read 4, 3, 2, 1, and position 4 fails.
    d = (pos % 2 == 0) ? (b & 0x0F) : (b >> 4);
    return true;
}

void putDigit(std::vector<std::uint8_t>& v, long pos, std::uint8_t d) {
    if (pos < 0 || std::size_t(pos / 2) >= v.size()) return;
    std::uint8_t& b = v[v.size() - 1 - std::size_t(pos / 2)];
    // Only the addressed half changes, and a position outside the value is ignored.
    b = (pos % 2 == 0) ? std::uint8_t((b & 0xF0) | (d & 0x0F)) : std::uint8_t((b & 0x0F) | (d << 4));
}

bool byteAt(const std::vector<std::uint8_t>& v, long pos, std::uint8_t& out) {
    if (pos < 0 || std::size_t(pos) >= v.size()) return false;
    // Byte positions also count from the right: 0 is the last byte.
    out = v[v.size() - 1 - std::size_t(pos)];
    return true;
}

void putByte(std::vector<std::uint8_t>& v, long pos, std::uint8_t b) {
    if (pos < 0 || std::size_t(pos) >= v.size()) return;
    v[v.size() - 1 - std::size_t(pos)] = b;
}

bool bitSet(const std::vector<std::uint8_t>& bitmap, long k) {
    if (k < 0 || std::size_t(k / 8) >= bitmap.size()) return false;
    // Bit k lives in byte k/8, counted from that byte's least significant bit, and bits beyond the
    // bitmap read as clear.
    return (bitmap[std::size_t(k / 8)] >> (k & 7)) & 1;
}

// Positions outside either string are skipped, so card-driven counts and
// bitmaps never write or read past the buffers.
template <typename Get, typename Put>
long copyRight(int dstSkip, int srcSkip, int count, const std::vector<std::uint8_t>& bitmap, int lastPos, Get get,
               Put put) {
    long cursor = srcSkip;
    if (count <= 0) return cursor;
    if (bitmap.empty()) {
        // Without a bitmap, count positions are copied one to one. The source cursor advances even
        // when the read fails, so gaps stay aligned.
        for (int j = 0; j < count; ++j) {
            std::uint8_t d;
            if (get(cursor, d)) put(long(dstSkip) + j, d);
            ++cursor;
        }
        return cursor;
    }
    // With a bitmap but a negative lastPos, nothing is copied.
    if (lastPos < 0) return cursor;
    const int last = lastPos < count - 1 ? lastPos : count - 1;
    for (int j = 0; j <= last; ++j) {
        // Bit count-1-j decides whether destination position j takes the next source item. A clear
        // bit leaves that destination untouched and consumes no source. For count 4, bitmap {0x05}
        // and lastPos 3, positions 1 and 3 receive source srcSkip and srcSkip+1, and the result is
        // srcSkip+2.
        if (!bitSet(bitmap, long(count) - 1 - j)) continue;
        std::uint8_t d;
        if (get(cursor, d)) put(long(dstSkip) + j, d);
        ++cursor;
    }
    return cursor;
}

struct Ymd {
    int a, b, c;
};

bool decode3(const std::vector<std::uint8_t>& v, Ymd& out) {
    if (v.size() < 3) return false;
    auto dec = [](std::uint8_t x) { return (x >> 4) * 10 + (x & 0x0F); };
    // Each byte is read as two decimal digits, so 0x25 becomes 25. Only the first three bytes are
    // used.
    out = {dec(v[0]), dec(v[1]), dec(v[2])};
    return true;
}

// 00 to 49 map to the 2000s and 50 to 99 to the 1900s, so 49 is 2049 and 50 is 1950.
int fullYear(int yy) { return yy <= 49 ? 2000 + yy : 1900 + yy; }

int compare3(const Ymd& x, const Ymd& y) {
    // Fields are compared in order a, b, c, and the result is only 1, -1 or 0.
    if (x.a != y.a) return x.a > y.a ? 1 : -1;
    if (x.b != y.b) return x.b > y.b ? 1 : -1;
    if (x.c != y.c) return x.c > y.c ? 1 : -1;
    return 0;
}

const std::vector<std::uint8_t> kNone;
// A null tag reads as an empty value, which decode3 rejects, so comparisons with it give 0.
const std::vector<std::uint8_t>& valueOf(const Tag* t) { return t ? t->value : kNone; }

}  // namespace

std::string Tag::HexToString(const std::vector<std::uint8_t>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // Upper-case digits, high half first, two characters per byte.
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0x0F]);
    }
    return s;
}

std::vector<std::uint8_t> Tag::StringToHex(const std::string& text) { return parseHex(text); }
std::vector<std::uint8_t> Tag::StringToHex(const std::vector<std::uint8_t>& text) { return parseHex(text); }

std::vector<std::uint8_t> Tag::BCDToString(std::vector<std::uint8_t> bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<std::uint8_t> out;
    for (std::uint8_t b : bytes) {
        // Each character is inserted at the front, so digits come out reversed: {0x12, 0x34}
        // becomes "4321".
        out.insert(out.begin(), std::uint8_t(kHex[b >> 4]));
        out.insert(out.begin(), std::uint8_t(kHex[b & 0x0F]));
    }
    return out;
}

int Tag::CopyRightBCD(std::vector<std::uint8_t>& dst, int dstSkip, std::vector<std::uint8_t>& src, int srcSkip,
                      int count, std::vector<std::uint8_t>& bitmap, int lastPos) {
    const long next = copyRight(
        dstSkip, srcSkip, count, bitmap, lastPos, [&](long p, std::uint8_t& d) { return digitAt(src, p, d); },
        [&](long p, std::uint8_t d) { putDigit(dst, p, d); });
    // Returns 1 when the next source digit is the low half of a byte, i.e. the cursor is even.
    // Copying 3 digits from srcSkip 0 leaves cursor 3 and returns 0.
    return next % 2 == 0 ? 1 : 0;
}

int Tag::CopyRightAN(std::vector<std::uint8_t>& dst, int dstSkip, std::vector<std::uint8_t>& src, int srcSkip,
                     int count, std::vector<std::uint8_t>& bitmap, int lastPos) {
    copyRight(
        dstSkip, srcSkip, count, bitmap, lastPos, [&](long p, std::uint8_t& b) { return byteAt(src, p, b); },
        [&](long p, std::uint8_t b) { putByte(dst, p, b); });
    // Positions are whole bytes here, and the result is always 0.
    return 0;
}

int Tag::DiffDate(Tag* a, Tag* b) {
    // The values are copied into locals because the vector overload takes non-const references.
    std::vector<std::uint8_t> x = valueOf(a), y = valueOf(b);
    return DiffDate(x, y);
}

// Values shorter than 3 bytes are not dates; they compare as equal rather
// than being read past their end.
int Tag::DiffDate(std::vector<std::uint8_t>& a, std::vector<std::uint8_t>& b) {
    Ymd x{}, y{};
    if (!decode3(a, x) || !decode3(b, y)) return 0;
    // Years are widened first, so 99 (1999) sorts before 00 (2000).
    x.a = fullYear(x.a);
    y.a = fullYear(y.a);
    return compare3(x, y);
}

int Tag::DiffTime(Tag* a, Tag* b) {
    std::vector<std::uint8_t> x = valueOf(a), y = valueOf(b);
    return DiffTime(x, y);
}

int Tag::DiffTime(std::vector<std::uint8_t>& a, std::vector<std::uint8_t>& b) {
    Ymd x{}, y{};
    // Times are compared byte by byte as decoded, with no year widening.
    if (!decode3(a, x) || !decode3(b, y)) return 0;
    return compare3(x, y);
}

double Tag::DateTimeDiff(Tag* date1, Tag*& time1, Tag* date2, Tag* time2) {
    std::vector<std::uint8_t> d1 = valueOf(date1), t1 = valueOf(time1), d2 = valueOf(date2), t2 = valueOf(time2);
    return DateTimeDiff(d1, t1, d2, t2);
}

double Tag::DateTimeDiff(std::vector<std::uint8_t>& date1, std::vector<std::uint8_t>& time1,
                         std::vector<std::uint8_t>& date2, std::vector<std::uint8_t>& time2) {
    Ymd d1{}, t1{}, d2{}, t2{};
    // If any of the four values is shorter than 3 bytes, the result is 0.0.
    if (!decode3(date1, d1) || !decode3(time1, t1) || !decode3(date2, d2) || !decode3(time2, t2)) return 0.0;
    auto moment = [](const Ymd& d, const Ymd& t) {
        std::tm tm{};
        tm.tm_year = fullYear(d.a) - 1900;
        tm.tm_mon = d.b - 1;
        tm.tm_mday = d.c;
        tm.tm_hour = t.a;
        tm.tm_min = t.b;
        tm.tm_sec = t.c;
        tm.tm_isdst = 0;
        // mktime reads the fields as local time with DST off and normalises out-of-range fields
        // instead of rejecting them.
        return std::mktime(&tm);
    };
    // Seconds of the first moment minus the second: the same date with times 12:00:30 and 12:00:00
    // gives 30.0.
    return std::difftime(moment(d1, t1), moment(d2, t2));
}
