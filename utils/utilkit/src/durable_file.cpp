/*
 * Replaces a file through a temporary: ReplacementFile opens the temporary, write appends to it,
 * and commit syncs it, renames it over the target and syncs the folder. Calls go construct, write
 * as often as needed, then commit once. The destructor closes the descriptor and unlinks the
 * temporary unless commit succeeded, so a failed or skipped commit leaves the target untouched.
 */
#include "durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zu {
namespace utilkit {
namespace io {

// Opened read-only so it also works on a folder; false when open or fsync fails.
bool syncPath(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string folderOf(const std::string& path) {
    const std::size_t at = path.find_last_of('/');
    if (at == std::string::npos) return ".";
    return at == 0 ? "/" : path.substr(0, at);
}

// The temporary sits beside the target, so the rename stays in one folder; if mkostemp fails, fd_
// stays negative and commit returns false.
ReplacementFile::ReplacementFile(const std::string& path) : path_(path) {
    std::vector<char> name(path.begin(), path.end());
    const std::string pattern = ".tmp-XXXXXX";
    name.insert(name.end(), pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return;
    temporary_ = name.data();
    ::fchmod(fd_, 0644);  // as a file made the usual way; mkstemp makes 0600
}

ReplacementFile::ReplacementFile(const std::string& path, const std::string& temporary) : path_(path) {
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ >= 0) temporary_ = temporary;
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// Loops over short writes and retries on EINTR; a zero-byte write counts as failure.
bool ReplacementFile::write(const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd_, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// fsync comes before rename so the new name never points at unsynced data; clearing temporary_
// stops the destructor unlinking the renamed file, and a second commit returns false because fd_
// is already -1.
bool ReplacementFile::commit() {
    if (fd_ < 0) return false;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed || ::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
    temporary_.clear();
    // The rename itself lives in the folder.
    syncPath(folderOf(path_));
    return true;
}

}  // namespace io
}  // namespace utilkit
}  // namespace zu
