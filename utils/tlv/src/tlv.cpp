#include "zu/tlv/tlv.h"

#include <cstddef>

namespace zu::tlv {

namespace {

// A cursor over the input that checks what is left before every read.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
    bool take(std::uint8_t& b) {
        if (left_ == 0) return false;
        b = *data_++;
        --left_;
        return true;
    }
    std::size_t left() const { return left_; }
    const std::uint8_t* here() const { return data_; }
    void skip(std::size_t n) { data_ += n, left_ -= n; }

private:
    const std::uint8_t* data_;
    std::size_t left_;
};

bool readName(ByteReader& in, std::uint32_t& name) {
    std::uint8_t b = 0;
    if (!in.take(b)) return false;
    name = b;
    if ((b & 0x1F) != 0x1F) return true;
    unsigned count = 1;
    do {
        if (!in.take(b)) return false;
        if (++count > 4) return false;  // a fifth byte would not fit the 32-bit name
        name = name << 8 | b;
    } while (b & 0x80);
    return true;
}

// 0x82 takes two length bytes; every other form with bit 7 set takes one,
// which also reads the non-standard 0x80 and 0x83.. forms that peers send.
bool readLength(ByteReader& in, std::size_t& len) {
    std::uint8_t first = 0;
    if (!in.take(first)) return false;
    if (!(first & 0x80)) {
        len = first;
        return true;
    }
    std::uint8_t b = 0;
    if (!in.take(b)) return false;
    len = b;
    if (first == 0x82) {
        if (!in.take(b)) return false;
        len = len << 8 | b;
    }
    return true;
}

}  // namespace

Tags parse(const std::vector<std::uint8_t>& bytes) {
    Tags tags;
    if (bytes.empty() || bytes[0] == 0x00) return tags;
    ByteReader in(bytes.data(), bytes.size());
    while (in.left() > 0) {
        std::uint32_t name = 0;
        std::size_t len = 0;
        if (!readName(in, name) || !readLength(in, len) || len > in.left()) break;
        tags.push_back(Tag(name, std::vector<std::uint8_t>(in.here(), in.here() + len)));
        in.skip(len);
    }
    return tags;
}

unsigned tagNameLen(std::uint32_t name) {
    if (name & 0xFF000000u) return 4;
    if (name & 0x00FF0000u) return 3;
    if (name & 0x0000FF00u) return 2;
    return 1;
}

unsigned tagLenghtLen(int length) {
    if (length <= 127) return 1;
    if (length <= 255) return 2;
    return 3;
}

bool tagHasChilds(std::uint32_t name) {
    const unsigned shift = 8 * (tagNameLen(name) - 1);
    return ((name >> shift) & 0x20) != 0;
}

}  // namespace zu::tlv
