#pragma once
// Saving a file so that a power cut leaves either the old content or the new
// one, wherever that can be done without changing what the file is.

#include <cstddef>
#include <string>

namespace zu {

// One save of a file. Where the path (its links followed) names a regular
// file with one name, or nothing yet, in a folder this process may write,
// and the new file can take the old one's owner, group and mode, the content
// goes into a new file beside it, which commit() syncs and renames over it:
// until then the old file is untouched, and a save that is not committed
// removes its new file. Anywhere else the file itself is truncated and
// written as it stands, so a FIFO or a device stays what it is, a second
// hard link sees the new content, and another user's file keeps its owner.
class DurableFile {
public:
    explicit DurableFile(const std::string& path);
    // The given temporary file, made anew, for a path the caller makes and
    // removes itself; it is always renamed over the path (a link there
    // included), taking the mode and, where the process may, the owner of
    // what it replaces.
    DurableFile(const std::string& path, const std::string& temporary);
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // False when the file could not be opened: among others a FIFO that no
    // process reads, which is refused at once rather than waited on.
    bool isOpen() const { return fd_ >= 0; }
    // All of the bytes, or false.
    bool write(const void* data, std::size_t length);
    bool commit();

private:
    void openInPlace();
    void discard();

    std::string path_;
    std::string temporary_;  // empty when writing in place
    int fd_ = -1;
};

}  // namespace zu
