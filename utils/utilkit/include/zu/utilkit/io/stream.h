#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace io {

// A byte stream with a position. Failures are IOException.
//
// Strings are stored as a 4-byte length in host byte order followed by the
// bytes, without a terminator.
class ZU_UTILKIT_EXPORT Stream : private boost::noncopyable {
public:
    enum SeekMode { Begin = 0, Current = 1, End = 2 };

    virtual ~Stream();

    virtual unsigned doWrite(const void* data, unsigned length) = 0;
    virtual unsigned doRead(void* data, unsigned length) = 0;
    virtual std::int64_t getPos() = 0;
    virtual std::int64_t getSize() = 0;
    virtual std::int64_t doSeek(std::int64_t offset, SeekMode mode) = 0;

    // A null buffer throws; otherwise the count moved, which may be short.
    unsigned write(const void* data, unsigned length);
    unsigned read(void* data, unsigned length);
    std::int64_t pos();
    std::int64_t size();
    std::int64_t seek(std::int64_t offset, SeekMode mode);

    // Exactly length bytes, or IOException.
    void writeBuffer(const void* data, unsigned length);
    void readBuffer(void* data, unsigned length);
    void writeUint32(unsigned value);
    void readUint32(unsigned& value);
    void writeString(const std::string& text);
    // A length of 0 leaves text as it was. A length beyond what is left in
    // the stream is refused before anything is allocated.
    void readString(std::string& text);

    // Copies up to count bytes from src's position in blocks of 512, until
    // count is done, a read gives nothing or a write falls short; returns
    // the bytes written.
    std::uint64_t copyFrom(Stream& src, std::uint64_t count);
    std::uint64_t copyFrom(Stream& src);  // the rest of src
};

}  // namespace io
}  // namespace utilkit
}  // namespace zu
