#include "zu/durable_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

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
// `exists` tells whether the file is there, and `st` is then what it is.
bool followLinks(const std::string& path, std::string& target, struct stat& st, bool& exists) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        exists = ::lstat(at.c_str(), &st) == 0;
        if (!exists || !S_ISLNK(st.st_mode)) {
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

// Gives the new file the old one's owner, group and mode; true when it has
// all three. Only a privileged process may give a file to another user.
bool takeOver(int fd, const struct stat& old) {
    // Before the mode: a change of owner may clear the set-id bits.
    const bool owned = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    return ::fchmod(fd, old.st_mode & 07777) == 0 && owned;
}

// While it lives, a write into a FIFO whose reader has gone fails (EPIPE)
// instead of ending the process; a SIGPIPE raised meanwhile is taken off
// this thread, one already pending before stays.
class SigpipeHeld {
public:
    SigpipeHeld() {
        ::sigemptyset(&pipe_);
        ::sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        wasPending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        const int saved = errno;
        sigset_t pending;
        if (!wasPending_ && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = saved;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool wasPending_ = false;
};

}  // namespace

DurableFile::DurableFile(const std::string& path) {
    struct stat old{};
    bool exists = false;
    if (!followLinks(path, path_, old, exists)) return;
    // A FIFO or a device replaced by a plain file, or a name split off the
    // file its other names still hold, would no longer be the same file.
    if (!exists || (S_ISREG(old.st_mode) && old.st_nlink == 1)) {
        std::string name = path_ + ".tmp-XXXXXX";
        fd_ = ::mkostemp(&name[0], O_CLOEXEC);
        // Only a folder this process may not write leaves the file to be
        // written in place; a missing folder or a full disk is a failure.
        if (fd_ < 0 && errno != EACCES && errno != EPERM) return;
        if (fd_ >= 0) {
            temporary_ = name;
            // As a file made the usual way (mkstemp makes 0600), or as the
            // old one is: a file another user owns keeps its owner by being
            // written in place.
            if (exists ? takeOver(fd_, old) : ::fchmod(fd_, 0644) == 0) return;
            discard();
        }
    }
    openInPlace();
}

DurableFile::DurableFile(const std::string& path, const std::string& temporary) : path_(path) {
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    temporary_ = temporary;
    struct stat old{};
    if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) takeOver(fd_, old);
}

DurableFile::~DurableFile() { discard(); }

// Truncated and written where it stands. A FIFO is opened without waiting,
// so one that no process reads is refused (ENXIO) instead of hanging the
// save; the writes then wait for the reader as usual.
void DurableFile::openInPlace() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) discard();
}

void DurableFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool DurableFile::write(const void* data, std::size_t length) {
    if (fd_ < 0) return false;
    const SigpipeHeld held;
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
    struct stat st{};
    // A FIFO or a device holds nothing to sync (EINVAL).
    const bool synced =
        ::fsync(fd_) == 0 || (errno == EINVAL && ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode));
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced || !closed) return false;
    if (temporary_.empty()) return true;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return false;
    temporary_.clear();
    // The rename itself lives in the folder.
    syncPath(folderOf(path_));
    return true;
}

}  // namespace zu
