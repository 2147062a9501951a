/*
 * FileStream puts a file stream behind the Stream hooks. open or tryOpen must come first, and
 * every read, write, position and size call throws IOException while no file is open. Opening
 * again also throws until close has been called. Binary mode is always added to the caller's mode,
 * writes either put every byte or throw, and reads return the count actually read, which falls
 * short at the end of the file. The destructor closes whatever is still open.
 */
#include "zu/utilkit/io/file_stream.h"

#include "zu/utilkit/exception.h"

namespace zu {
namespace utilkit {
namespace io {

FileStream::FileStream() = default;

FileStream::~FileStream() { close(); }

void FileStream::open(const std::string& path, std::ios_base::openmode mode) {
    if (!tryOpen(path, mode)) throw IOException("open error. file: " + path);
}

bool FileStream::tryOpen(const std::string& path, std::ios_base::openmode mode) {
    checkClosed();
    // Resets the state flags left by an earlier failed open or read, so they do not carry over
    // into the new file.
    file_.clear();
    file_.open(path, mode | std::ios_base::binary);
    return file_.is_open();
}

void FileStream::close() {
    if (file_.is_open()) file_.close();
}

bool FileStream::isOpen() const { return file_.is_open(); }

void FileStream::checkOpen() const {
    if (!isOpen()) throw IOException("Stream not open.");
}

void FileStream::checkClosed() const {
    if (isOpen()) throw IOException("Stream not closed.");
}

unsigned FileStream::doWrite(const void* data, unsigned length) {
    checkOpen();
    const std::streampos before = file_.tellp();
    file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    const std::streampos after = file_.tellp();
    // A write that moved the put position by less than length counts as failed even when the
    // stream flags look good, and so does a position the stream cannot report.
    if (!file_ || before == std::streampos(-1) || after == std::streampos(-1) ||
        after - before != static_cast<std::streamoff>(length))
        throw IOException("write error");
    return length;
}

unsigned FileStream::doRead(void* data, unsigned length) {
    checkOpen();
    file_.read(static_cast<char*>(data), static_cast<std::streamsize>(length));
    // gcount is the number of bytes actually read, so a read past the end returns a short count
    // here instead of throwing.
    return static_cast<unsigned>(file_.gcount());
}

std::int64_t FileStream::getPos() {
    checkOpen();
    const std::streampos at = file_.tellp();
    if (at == std::streampos(-1)) throw IOException("seek error");
    return static_cast<std::int64_t>(at);
}

std::int64_t FileStream::getSize() {
    checkOpen();
    const std::streampos at = file_.tellg();
    // The size is the offset of the end, found by seeking there and back to the saved position, so
    // the caller's position stays where it was.
    file_.seekg(0, std::ios_base::end);
    const std::streampos end = file_.tellg();
    if (end == std::streampos(-1)) throw IOException("stream_size: %d");
    file_.seekg(at);
    return static_cast<std::int64_t>(end);
}

std::int64_t FileStream::doSeek(std::int64_t offset, SeekMode mode) {
    checkOpen();
    // From the current position only for that mode; any mode beyond the
    // three names an absolute position.
    const std::ios_base::seekdir dir =
        mode == End ? std::ios_base::end : mode == Current ? std::ios_base::cur : std::ios_base::beg;
    // One buffer serves both positions of a file stream, so moving one moves the other.
    file_.seekg(static_cast<std::streamoff>(offset), dir);
    const std::streampos at = file_.tellg();
    // -1 means the stream could not report where it is, as after a seek that failed.
    return at == std::streampos(-1) ? -1 : static_cast<std::int64_t>(at);
}

}  // namespace io
}  // namespace utilkit
}  // namespace zu
