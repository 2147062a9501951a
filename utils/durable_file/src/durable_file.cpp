#include "zu/durable_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zu {

namespace {

bool syncPath(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The folder part of a path ("." when it has none).
std::string folderOf(const std::string& path) {
    const std::size_t at = path.find_last_of('/');
    if (at == std::string::npos) return ".";
    return at == 0 ? "/" : path.substr(0, at);
}

// The file a path finally names, its links followed (a relative one from
// the link's own folder); a dangling link names the file it would make.
// Renaming over that file, not over the link, keeps the link a link.
bool followLinks(const std::string& path, std::string& target) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            target = at;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return false;
        at = link[0] == '/' ? std::string(link, static_cast<std::size_t>(n))
                            : folderOf(at) + "/" + std::string(link, static_cast<std::size_t>(n));
    }
    return false;  // a loop
}

// The new file keeps what users of the old one rely on: its mode, and its
// owner where the process may give the file away. Without an old file the
// new one stays as it was made.
bool takeOver(int fd, const std::string& old) {
    struct stat st{};
    if (::stat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    // Before the mode: a change of owner may clear the set-id bits.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return false;
    return ::fchmod(fd, st.st_mode & 07777) == 0;
}

}  // namespace

DurableFile::DurableFile(const std::string& path) {
    if (!followLinks(path, path_)) return;
    std::vector<char> name(path_.begin(), path_.end());
    const std::string pattern = ".tmp-XXXXXX";
    name.insert(name.end(), pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return;
    temporary_ = name.data();
    // As a file made the usual way (mkstemp makes 0600), unless an old one says otherwise.
    if (::fchmod(fd_, 0644) != 0 || !takeOver(fd_, path_)) discard();
}

DurableFile::DurableFile(const std::string& path, const std::string& temporary) : path_(path) {
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    temporary_ = temporary;
    if (!takeOver(fd_, path_)) discard();
}

DurableFile::~DurableFile() { discard(); }

void DurableFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool DurableFile::write(const void* data, std::size_t length) {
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

bool DurableFile::commit() {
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

}  // namespace zu
