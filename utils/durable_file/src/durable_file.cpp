#include "zu/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

namespace zu {

void (*afterTemporaryMadeForTests)(const std::string& temporary) = nullptr;
bool namedFromTheStartForTests = false;

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file still has a name and the path (not followed) is
// one of them; `st` is then what the file is now.
bool stillNamed(int fd, const std::string& path, struct stat& st) {
    struct stat named{};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(st, named);
}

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

// The part of a path after its folder.
std::string nameOf(const std::string& path) {
    const std::size_t at = path.find_last_of('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The name /proc gives an open descriptor of this process.
std::string selfPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The file an open descriptor refers to, opened anew with the given access
// through /proc (the permissions are checked as for its name), without
// looking up any name: -1 with ENOENT where /proc is not there.
int reopen(int fd, int access) { return ::open(selfPath(fd).c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }

// The names a save gives its new file: the path, ".tmp-" and six of these.
const char kTemporaryDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryDigitCount = 6;

bool isTemporaryOf(const char* name, const std::string& prefix) {
    const std::size_t length = std::strlen(name);
    if (length != prefix.size() + kTemporaryDigitCount || prefix.compare(0, prefix.size(), name, prefix.size()) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < length; ++i)
        if (std::strchr(kTemporaryDigits, name[i]) == nullptr) return false;
    return true;
}

// The six a save's new file takes from its own inode number (well mixed,
// so neighbouring numbers give unlike names): a file whose name its inode
// number did not give was not made by a save, whatever its name looks like.
std::string temporaryCode(ino_t inode) {
    std::uint64_t x = static_cast<std::uint64_t>(inode) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    std::string code;
    for (std::size_t i = 0; i < kTemporaryDigitCount; ++i, x /= 36) code += kTemporaryDigits[x % 36];
    return code;
}

// Removes the new files that saves of the path killed midway left beside
// it: a regular file named by its own inode number, whose lock is free. A
// file of that shape that its inode number did not name is someone else's
// and is neither opened nor removed. A save's new file is locked by it
// from before it has a name for as long as the save lives, so one whose
// lock is free has no writer; one still being written is left. The lock
// is held while the name is checked and removed, so only the file found
// so goes.
void removeLeftovers(const std::string& path) {
    DIR* folder = ::opendir(folderOf(path).c_str());
    if (folder == nullptr) return;
    const int at = ::dirfd(folder);
    const std::string prefix = nameOf(path) + ".tmp-";
    while (const dirent* entry = ::readdir(folder)) {
        if (!isTemporaryOf(entry->d_name, prefix)) continue;
        struct stat named{}, held{};
        if (::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            temporaryCode(named.st_ino) != entry->d_name + prefix.size())
            continue;
        const int looked = ::openat(at, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (looked < 0) continue;
        const int fd = ::fstat(looked, &held) == 0 && sameFile(held, named) ? reopen(looked, O_RDONLY) : -1;
        ::close(looked);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(held, named))
            ::unlinkat(at, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(folder);
}

// Gives the new file the old one's owner, group and mode, all three or
// none: true when it has them. Only a privileged process may give a file to
// another user.
bool takeOver(int fd, const struct stat& old) {
    // Before the mode: a change of owner may clear the set-id bits.
    return ::fchown(fd, old.st_uid, old.st_gid) == 0 && ::fchmod(fd, old.st_mode & 07777) == 0;
}

// How long a lock is waited for: a few seconds, or the setting's value in
// milliseconds up to the most a caller is ever kept.
std::chrono::milliseconds lockWait() {
    constexpr long kDefault = 5000, kMost = 30000;
    const char* text = std::getenv("ZU_FILE_LOCK_WAIT_MS");
    if (text == nullptr || *text == '\0') return std::chrono::milliseconds(kDefault);
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms < 0) return std::chrono::milliseconds(kDefault);
    return std::chrono::milliseconds(std::min(ms, kMost));
}

// Tries `attempt` (true: had, or none to have) until it succeeds or the
// wait runs out. Any process that may read a file may hold a lock on it
// for as long as it likes, so the wait is bounded: false when the lock
// could not be had in time. The kernel's own wait has no bound, so the
// lock is tried anew after pauses that grow up to 50 ms.
template <typename Attempt>
bool waitFor(Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + lockWait();
    std::chrono::milliseconds pause(1);
    for (;;) {
        if (attempt()) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Takes the lock that loads and saves in place share on a regular file;
// other files hold no content to guard. A file system that keeps no locks
// is read and written without one.
bool lock(int fd, int how) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    return waitFor([&] {
        while (::flock(fd, how | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return false;
            if (errno != EINTR) return true;
        }
        return true;
    });
}

// The lock that keeps a load's removal of a damaged file and a save's
// rename over the same name apart: a record lock of the open file
// description on the whole file. Unlike the lock above, its write form can
// only be taken on a descriptor open for writing, so a process that may
// only read the file can never hold what a save waits for. Tried once
// where `wait` is false. A kernel or file system without such locks is
// taken as lockless.
bool recordLock(int fd, short type, bool wait) {
    const auto attempt = [&] {
        struct flock range{};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
            if (errno == EAGAIN || errno == EACCES) return false;
            if (errno != EINTR) return true;
        }
        return true;
    };
    return wait ? waitFor(attempt) : attempt();
}

// Blocks on the disk for the first `length` bytes of a file of `size`
// bytes. The file keeps its size and content, so a save ended here leaves
// the old file as it was. A file system that cannot reserve room gets the
// new part filled in instead, which grows the file.
bool takeRoom(int fd, std::uint64_t size, std::uint64_t length) {
    if (length == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    static const char zeros[4096] = {};
    for (std::uint64_t at = size; at < length;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, length - at));
        const ssize_t put = ::pwrite(fd, zeros, n, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Reads or writes all of the bytes, an interrupted call tried again: how
// many went through, fewer at an error or the end of the file.
template <typename Call, typename Byte>
std::size_t moveAll(Call call, int fd, Byte* bytes, std::size_t length) {
    std::size_t moved = 0;
    while (moved < length) {
        const ssize_t n = call(fd, bytes + moved, length - moved);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        moved += static_cast<std::size_t>(n);
    }
    return moved;
}

// Opened for writing as a stream opens a file, without truncating it yet;
// a FIFO without waiting, so one that no process reads is refused (ENXIO)
// instead of hanging the save; the writes then wait for the reader as usual.
int openForWriting(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Renames the new file over the path once it holds the record lock of the
// regular file the path names (a shared one where it may read that file):
// a load that holds that lock's write form, and may remove the file having
// found it damaged, ends before the name changes. Only a process that may
// write the file can hold the lock the save waits for. A name taken
// meanwhile is locked anew; a free one is taken only while it is free. A
// link, a FIFO or a device stands in for nothing a load removes, nor does
// a file this process may neither read nor write: each is replaced as it
// is, without being opened.
bool replaceUnderLock(const std::string& temporary, const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int looked = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (looked < 0) {
            if (errno != ENOENT) return ::rename(temporary.c_str(), path.c_str()) == 0;
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
            if (errno == EEXIST) continue;
            // A file system that cannot keep the name free while it renames.
            if (errno != EINVAL && errno != ENOSYS) return false;
            return ::rename(temporary.c_str(), path.c_str()) == 0;
        }
        struct stat held{}, named{};
        int old = -1;
        short type = F_RDLCK;
        if (::fstat(looked, &held) == 0 && S_ISREG(held.st_mode)) {
            old = reopen(looked, O_RDONLY);
            if (old < 0 && errno == EACCES) {
                old = reopen(looked, O_WRONLY);
                type = F_WRLCK;
            }
        }
        ::close(looked);
        if (old < 0) return ::rename(temporary.c_str(), path.c_str()) == 0;
        if (!recordLock(old, type, true)) {
            ::close(old);
            return false;
        }
        bool replaced = false;
        const bool same = ::lstat(path.c_str(), &named) == 0 && sameFile(held, named);
        if (same) replaced = ::rename(temporary.c_str(), path.c_str()) == 0;
        const int error = errno;
        ::close(old);
        if (same) {
            errno = error;
            return replaced;
        }
    }
    return false;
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

bool followLinks(const std::string& path, std::string& target, struct stat& st, bool& exists) {
    std::string at = path;
    for (int hops = 0; hops <= 40; ++hops) {  // the kernel follows 40 links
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

DurableFile::DurableFile(const std::string& path) {
    // A load in another process may remove the file as damaged at any
    // moment until the save holds it: a save that then wrote into it would
    // report success with its data under no name. What was opened is looked
    // at once more, and a name that no longer holds it is tried anew.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const Opened opened = open(path, attempt == 0);
        if (opened == Opened::Yes) return;
        discard();
        if (opened == Opened::No) return;
    }
    errno = EAGAIN;
}

DurableFile::Opened DurableFile::open(const std::string& path, bool first) {
    struct stat old{};
    bool exists = false;
    // Renaming over the file a link names, not over the link, keeps the
    // link a link.
    if (!followLinks(path, path_, old, exists)) return Opened::No;
    if (first) removeLeftovers(path_);
    if (exists) {
        // The stream's own open decides whether the file may be saved: one
        // this process may not write is not replaced behind its back.
        fd_ = openForWriting(path_);
        if (fd_ < 0) return Opened::No;
        if (!stillNamed(fd_, path_, old)) return Opened::Again;
    }
    // A FIFO or a device replaced by a plain file, or a name split off the
    // file its other names still hold, would no longer be the same file.
    if (!exists || (S_ISREG(old.st_mode) && old.st_nlink == 1)) {
        const int inPlace = fd_;
        fd_ = -1;
        if (makeTemporary()) {
            // A file another user owns keeps its owner by being written in
            // place; a new one keeps the mode it was made with.
            if (!exists || takeOver(fd_, old)) {
                if (inPlace >= 0) ::close(inPlace);
                regular_ = true;
                return Opened::Yes;
            }
            discard();
        } else if (errno != EACCES && errno != EPERM && errno != ENAMETOOLONG) {
            // Only a folder this process may not write, or a name too long
            // for a second file beside it, leaves the file to be written in
            // place; a missing folder or a full disk is a failure.
            if (inPlace >= 0) ::close(inPlace);
            return Opened::No;
        }
        fd_ = inPlace >= 0 ? inPlace : openForWriting(path_);
        if (fd_ < 0 || ::fstat(fd_, &old) != 0) return Opened::No;
    }
    regular_ = S_ISREG(old.st_mode);
    // Not had in time: the save fails before it changes a byte.
    if (regular_ && !lock(fd_, LOCK_EX)) return Opened::No;
    // Held now, the file can no longer be removed by a load: it must still
    // be the one under the name.
    return stillNamed(fd_, path_, old) ? Opened::Yes : Opened::Again;
}

DurableFile::DurableFile(const std::string& path, const std::string& temporary) : path_(path) {
    fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    temporary_ = temporary;
    regular_ = true;
    struct stat old{};
    // Where it cannot have all three, it keeps those a stream gives it.
    if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) takeOver(fd_, old);
}

DurableFile::~DurableFile() { discard(); }

// A new file beside the path, made as a stream makes one (0666 less the
// umask, the folder's default ACL included), and locked for as long as the
// save lives. It is made without a name, locked, then named by its own
// inode number, so the next save can tell it from any other file named
// alike should this save be killed.
bool DurableFile::makeTemporary() {
    const std::string folder = folderOf(path_), prefix = path_ + ".tmp-";
    if (namedFromTheStartForTests) return makeNamedTemporary();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            // A file system that makes no file without a name.
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return makeNamedTemporary();
            return false;
        }
        struct stat st{};
        // No other process can reach it yet: the lock is had at once.
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
        if (::fstat(fd_, &st) != 0) {
            discard();
            return false;
        }
        const std::string name = prefix + temporaryCode(st.st_ino);
        if (::linkat(AT_FDCWD, selfPath(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary_ = name;
            if (afterTemporaryMadeForTests != nullptr) afterTemporaryMadeForTests(name);
            return true;
        }
        const int error = errno;
        discard();
        if (error == EEXIST) continue;  // a file named alike: another number
        if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return makeNamedTemporary();
        errno = error;
        return false;
    }
    return false;
}

// Where a file cannot be made without a name: made under a name of the
// same shape, locked, then renamed to the name its inode number gives. A
// save killed before that rename leaves a file no save takes for its own.
bool DurableFile::makeNamedTemporary() {
    static std::atomic<unsigned> made{0};
    const unsigned long seed = static_cast<unsigned long>(::getpid()) * 7919u +
                               static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long n = seed + 104729ul * (made++);
        std::string name = path_ + ".tmp-";
        for (std::size_t i = 0; i < kTemporaryDigitCount; ++i, n /= 36) name += kTemporaryDigits[n % 36];
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            if (errno != EEXIST) return false;
            continue;
        }
        struct stat st{};
        if (!lock(fd_, LOCK_EX) || ::fstat(fd_, &st) != 0) {
            // Left where it is: the name may no longer be its own.
            ::close(fd_);
            fd_ = -1;
            errno = EIO;
            return false;
        }
        const std::string own = path_ + ".tmp-" + temporaryCode(st.st_ino);
        if (own != name && ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, own.c_str(), RENAME_NOREPLACE) == 0)
            name = own;
        temporary_ = name;
        if (afterTemporaryMadeForTests != nullptr) afterTemporaryMadeForTests(name);
        return true;
    }
    return false;
}

void DurableFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

bool DurableFile::reserve(std::uint64_t length) {
    if (fd_ < 0) return false;
    if (!regular_) return true;  // a FIFO or a device: nothing to hold
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return false;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!takeRoom(fd_, size, length)) {
        // What was taken before the disk ran out goes back; the content
        // was never touched, whether that works or not.
        (void)::ftruncate(fd_, st.st_size);
        return false;
    }
    // The new content has its room: the file is cut to it, as a stream
    // truncates it, where it was longer, and written over where it was not.
    return length >= size || ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

bool DurableFile::write(const void* data, std::size_t length) {
    if (fd_ < 0) return false;
    const SigpipeHeld held;
    const std::size_t n = moveAll(::write, fd_, static_cast<const char*>(data), length);
    written_ += n;
    return n == length;
}

bool DurableFile::commit() {
    if (fd_ < 0) return false;
    // Whatever lay past the new content, its reserved room included.
    if (regular_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) return false;
    struct stat st{};
    // A FIFO or a device holds nothing to sync (EINVAL).
    const bool synced =
        ::fsync(fd_) == 0 || (errno == EINVAL && ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode));
    if (temporary_.empty()) {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return synced && closed;
    }
    // The new file stays locked until it has its place, so no other save
    // takes it for a leftover meanwhile.
    if (!synced || !replaceUnderLock(temporary_, path_)) return false;
    temporary_.clear();
    ::close(fd_);
    fd_ = -1;
    // The rename itself lives in the folder.
    syncPath(folderOf(path_));
    return true;
}

FileToLoad::FileToLoad(const std::string& path) {
    // The name is looked up once, as a path only: a FIFO or a device is
    // looked at there and refused, never opened, so a writer waiting on a
    // FIFO is not woken. The file itself is then opened through that
    // descriptor, which names what was looked at, whatever the name holds
    // by then.
    const int looked = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (looked < 0) return;
    struct stat st{};
    if (::fstat(looked, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(looked);
        return;
    }
    fd_ = reopen(looked, O_RDONLY);
    if (fd_ < 0 && errno == ENOENT) {
        // No /proc: the name once more, and only the same file is taken.
        struct stat again{};
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0 && (::fstat(fd_, &again) != 0 || !sameFile(st, again))) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ::close(looked);
    if (fd_ < 0) return;
    // Its size once the lock is held: a save in place may change it until
    // then.
    if (!lock(fd_, LOCK_SH) || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

FileToLoad::~FileToLoad() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileToLoad::read(void* data, std::size_t length) {
    if (fd_ < 0 || length > size_ - read_) return false;
    const std::size_t n = moveAll(::read, fd_, static_cast<char*>(data), length);
    read_ += n;
    return n == length;
}

namespace {

template <typename Bytes>
bool readRestInto(FileToLoad& file, std::uint64_t rest, Bytes& into) {
    if (!file.isOpen() || rest > FileToLoad::kMostHeld) return false;
    try {
        Bytes bytes(static_cast<std::size_t>(rest), '\0');
        if (!bytes.empty() && !file.read(&bytes[0], bytes.size())) return false;
        into.swap(bytes);
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // the file cannot be held: as one that cannot be read
    }
}

}  // namespace

bool FileToLoad::readRest(std::string& text) { return readRestInto(*this, size_ - read_, text); }

bool FileToLoad::readRest(std::vector<std::uint8_t>& bytes) { return readRestInto(*this, size_ - read_, bytes); }

bool FileToLoad::removeIfStillNamed(const std::string& path) {
    if (fd_ < 0) return false;
    // The record lock's write form keeps every save from renaming its new
    // file over the name until the name is gone. Only a process that may
    // write the file takes it: one that may not keeps the damaged file, as
    // does one that finds the lock held (the next load tries again).
    const int writable = reopen(fd_, O_WRONLY);
    if (writable < 0) return false;
    struct stat held{}, named{};
    const bool removed = recordLock(writable, F_WRLCK, false) && ::fstat(fd_, &held) == 0 &&
                         ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && sameFile(held, named) &&
                         ::unlink(path.c_str()) == 0;
    ::close(writable);
    return removed;
}

}  // namespace zu
