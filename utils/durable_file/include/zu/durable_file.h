#pragma once
// Writing files so that a power cut leaves either the old content or the new
// one, never a half-written file.

#include <cstddef>
#include <string>

namespace zu {

// A new file made beside its final path; commit() syncs it and renames it
// over that path. Until then the final path is untouched, and an object
// that is not committed removes its file. The new file takes the mode and,
// where the process may, the owner of the file it replaces.
class DurableFile {
public:
    // A temporary file of a fresh, unique name. A path that is a link is
    // written through: the file it points to is replaced, the link stays.
    explicit DurableFile(const std::string& path);
    // The given temporary file, made anew, for a path the caller makes and
    // removes itself (as named: a link there is replaced).
    DurableFile(const std::string& path, const std::string& temporary);
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // All of the bytes, or false.
    bool write(const void* data, std::size_t length);
    bool commit();

private:
    void discard();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

}  // namespace zu
