#pragma once

#include <fstream>
#include <ios>
#include <string>

#include "zu/utilkit/io/stream.h"
#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace io {

// A binary file, read and written through a standard file stream; closed
// at construction and by the destructor.
class ZU_UTILKIT_EXPORT FileStream : public Stream {
public:
    FileStream();
    ~FileStream() override;

    // Opens with mode plus binary ("open error. file: <path>" on failure).
    void open(const std::string& path, std::ios_base::openmode mode);
    // Throws "Stream not closed." when open; else whether it could open.
    bool tryOpen(const std::string& path, std::ios_base::openmode mode);
    void close();
    bool isOpen() const;
    void checkOpen() const;    // "Stream not open."
    void checkClosed() const;  // "Stream not closed."

    // The whole count, or "write error".
    unsigned doWrite(const void* data, unsigned length) override;
    // The count read: fewer at the end of the file, after which the stream
    // stays failed until it is closed.
    unsigned doRead(void* data, unsigned length) override;
    std::int64_t getPos() override;
    std::int64_t getSize() override;
    // Moves the read and the write position together; returns the new one.
    std::int64_t doSeek(std::int64_t offset, SeekMode mode) override;

private:
    std::fstream file_;
};

}  // namespace io
}  // namespace utilkit
}  // namespace zu
