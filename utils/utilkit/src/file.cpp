/*
 * Wraps a path with static functions and instance versions that forward path_. Filesystem calls
 * pass a boost error_code and report failure as false, 0 or an empty string; only createTempFile
 * throws. Name parsing is plain string work on the last '/' or '\', never touching the disk.
 */
#include "zu/utilkit/io/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <boost/filesystem.hpp>

#include "zu/utilkit/convert.h"
#include "zu/utilkit/exception.h"

namespace fs = boost::filesystem;

namespace zu {
namespace utilkit {
namespace io {

namespace {

std::size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// Made with O_EXCL, so a file that appears between a check and the create
// is never taken over; with the mode a stream gives a new file.
enum class Made { Created, Exists, Failed };
Made createExclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? Made::Exists : Made::Failed;
    ::close(fd);
    return Made::Created;
}

}  // namespace

File::File(const std::string& path) : path_(path) {}
File::~File() = default;

// symlink_status does not follow links, so a dangling symlink still counts as existing.
bool File::exists(const std::string& path) {
    boost::system::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::exists(status);
}
bool File::exists() const { return exists(path_); }

// remove_all also deletes a folder with its contents; a missing path returns false.
bool File::remove(const std::string& path) {
    if (!exists(path)) return false;
    boost::system::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}
bool File::remove() const { return remove(path_); }

bool File::rename(const std::string& from, const std::string& to) {
    boost::system::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
}
// path_ changes only after a successful rename.
bool File::rename(const std::string& to) {
    if (!rename(path_, to)) return false;
    path_ = to;
    return true;
}

bool File::create(const std::string& path) { return createExclusive(path) == Made::Created; }
bool File::create() const { return create(path_); }

// Errors give 0, the same as an empty file, and the size is narrowed to unsigned.
unsigned File::size(const std::string& path) {
    boost::system::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<unsigned>(n);
}
unsigned File::size() const { return size(path_); }

// The "hash" is the size as eight uppercase hex digits, big-endian: 1000 bytes give "000003E8".
std::string File::hash(const std::string& path) {
    const unsigned n = size(path);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return convert::byteArrayToHexString(bytes, 4);
}
std::string File::hash() const { return hash(path_); }

// Returns the path as given, without resolving it.
std::string File::getAbsolutePath(const std::string& path) { return path; }
std::string File::getAbsolutePath() const { return path_; }

// Keeps the trailing separator: "/a/b.txt" gives "/a/" and "b.txt" gives "".
std::string File::getParentDirectoryPath(const std::string& path) {
    const std::size_t at = lastSeparator(path);
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}
std::string File::getParentDirectoryPath() const { return getParentDirectoryPath(path_); }

std::string File::getFullFileName(const std::string& path) {
    const std::size_t at = lastSeparator(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}
std::string File::getFullFileName() const { return getFullFileName(path_); }

// Cuts at the last dot: "a.tar.gz" gives "a.tar" and extension "gz", while ".profile" gives an
// empty name and extension "profile".
std::string File::getFileName(const std::string& path) {
    const std::string name = getFullFileName(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}
std::string File::getFileName() const { return getFileName(path_); }

std::string File::getFileExtension(const std::string& path) {
    const std::string name = getFullFileName(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
std::string File::getFileExtension() const { return getFileExtension(path_); }

File File::createTempFile(const std::string& suffix) const {
    // A NUL would cut the name, and the file made would not be the one
    // named; a slash names a file in a folder beside this one.
    if (suffix.find('\0') != std::string::npos) throw IOException("Bad temporary file suffix " + suffix);
    // The name is path_ plus "." plus suffix, e.g. "/a/b.txt" with "tmp" gives "/a/b.txt.tmp".
    const std::string path = getParentDirectoryPath() + getFullFileName() + "." + suffix;
    switch (createExclusive(path)) {
    case Made::Created: return File(path);
    case Made::Exists: throw IOException("File " + path + " already exists");
    case Made::Failed: break;
    }
    throw IOException("open error. file: " + path);
}

}  // namespace io
}  // namespace utilkit
}  // namespace zu
