/*
 * Shared test cases that run a saver (its save, saveLarge or load) against real files and check
 * what those calls leave behind. Each case builds its files in a fresh temporary folder, sometimes
 * owned by the user "nobody" or on a small tmpfs, then forks a SaveInChild that may drop to
 * another user and make the call. The parent turns the child's exit into an Outcome and checks the
 * file's kind, inode, owner, mode, link count and content, and that no temporary entry is left.
 * LockWait sets ZU_FILE_LOCK_WAIT_MS for children forked while it lives, and waitsForALock reads
 * /proc to confirm that a child is paused waiting for a lock the test holds. A SaveInChild forks
 * in its constructor, so its wait must be called to reap the child and learn the outcome.
 */
#include "save_cases.h"

#include "zu/durable_file.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zu {
namespace durable_test {

// Lets gtest print an Outcome by name in failure messages; the array is indexed by the enum's
// integer value, so its order must follow the enumerators' order.
void PrintTo(Outcome outcome, std::ostream* out) {
    static const char* const names[] = {"Saved", "Failed", "Died", "Hung", "NotStarted"};
    *out << names[static_cast<int>(outcome)];
}

// Only the child runs save: the parent returns at once, keeping fork's result in pid_, which is -1
// when fork failed and the child's pid otherwise.
SaveInChild::SaveInChild(const std::function<void()>& save, uid_t uid, gid_t gid) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    // Identity changes only when uid differs from the effective uid. Supplementary groups are
    // cleared and the gid is set before the uid, because after setuid to an unprivileged user
    // neither call is allowed any more; any failure exits with 3, which wait reports as
    // NotStarted.
    if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
        ::_exit(3);
    int code = 0;
    try {
        // Returning from save means success and exit code 0; any exception is exit code 1. _exit
        // skips atexit handlers and the flushing of stdio buffers copied from the parent.
        save();
    } catch (...) {
        code = 1;
    }
    ::_exit(code);
}

// Polls waitpid without blocking every millisecond until the bound passes. Exit code 0 maps to
// Saved, 1 to Failed and 3 to NotStarted; any other code, such as the 4 or 5 some cases use, maps
// to Died, as does death by a signal.
Outcome SaveInChild::wait(std::chrono::milliseconds bound) {
    // fork failed, so there is no child to wait for.
    if (pid_ < 0) return Outcome::NotStarted;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still running at the deadline: it is killed and reaped, so no zombie outlives the case.
    if (ended == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return Outcome::Hung;
    }
    // A second wait on the same child gets -1 (nothing left to reap) and reports Died.
    if (ended < 0 || !WIFEXITED(status)) return Outcome::Died;
    switch (WEXITSTATUS(status)) {
    case 0: return Outcome::Saved;
    case 1: return Outcome::Failed;
    case 3: return Outcome::NotStarted;
    default: return Outcome::Died;
    }
}

// Counts a folder's entries; directory_iterator skips "." and "..", and this overload throws if
// the folder cannot be read.
std::size_t entries(const std::string& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

uid_t otherUid() {
    // Uses the passwd entry of "nobody", falling back to 65534 when there is none.
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t otherGid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_gid : 65534;
}

// The previous value is copied into a string because a later setenv may invalidate the pointer
// getenv returned. For example, 30 seconds is written as "30000". Children forked while this lives
// inherit the value.
LockWait::LockWait(std::chrono::milliseconds wait) {
    if (const char* previous = ::getenv("ZU_FILE_LOCK_WAIT_MS")) {
        had_ = true;
        previous_ = previous;
    }
    ::setenv("ZU_FILE_LOCK_WAIT_MS", std::to_string(wait.count()).c_str(), 1);
}

LockWait::~LockWait() {
    // Restores the exact earlier state: the old value if there was one, otherwise no variable at
    // all.
    if (had_)
        ::setenv("ZU_FILE_LOCK_WAIT_MS", previous_.c_str(), 1);
    else
        ::unsetenv("ZU_FILE_LOCK_WAIT_MS");
}

namespace {

bool holdsOpen(const std::string& proc, const struct stat& file) {
    std::error_code ignored;
    // Each entry of /proc/<pid>/fd is a link to an open file; stat follows it, and comparing
    // device and inode matches the file under any of its names, such as a second hard link. If the
    // folder cannot be opened, the error is swallowed and the loop is empty.
    for (const auto& entry : fs::directory_iterator(proc + "/fd", ignored)) {
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            return true;
    }
    return false;
}

// The system call the process sits in: the pause a bounded wait for a lock
// takes between tries. (The tries themselves never wait, and a save makes
// the same call to lock its own new file, with the file it replaces open.)
bool inLockWait(const std::string& proc) {
    // The first field is the number of the system call the process is blocked in; only the
    // nanosleep family counts as a lock wait.
    std::ifstream in(proc + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;  // "running"
    return number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
           || number == SYS_nanosleep
#endif
        ;
}

}  // namespace

bool waitsForALock(pid_t pid, const std::string& path, std::chrono::milliseconds bound) {
    struct stat file{};
    // Gives false at once if the file cannot be stat'd, since nothing could be matched against it.
    if (::stat(path.c_str(), &file) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string proc = "/proc/" + std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        if (holdsOpen(proc, file) && inLockWait(proc)) return true;
        std::ifstream stat(proc + "/stat");
        std::string field, state;
        // The third field of /proc/<pid>/stat is the state; a zombie, or a file that cannot be
        // read because the process was reaped, ends the wait with false.
        if (!(stat >> field >> field >> state) || state == "Z") return false;  // it has ended
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

namespace {

// Content every pre-existing file starts with; a failed save must leave exactly these bytes.
const Bytes kOld = {'o', 'l', 'd'};
// Far longer than any save takes, even on a busy machine; only a hang
// reaches it.
constexpr std::chrono::seconds kBound(20);

// A fresh folder the other user can reach, removed with all it holds.
class CaseFolder {
public:
    CaseFolder() {
        // mkdtemp fills in the X's in place, hence the writable buffer. On failure path_ stays
        // empty, so made() is false and the destructor removes nothing.
        std::string name = (fs::temp_directory_path() / "zu-save-XXXXXX").string();
        path_ = ::mkdtemp(&name[0]) != nullptr ? name : "";
        // mkdtemp creates the folder as 0700; 0755 lets another user pass through it to the case's
        // files.
        if (!path_.empty()) ::chmod(path_.c_str(), 0755);
    }
    ~CaseFolder() {
        std::error_code ignored;
        // Removal errors are ignored so a destructor never throws.
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;
    // Joins with a slash, so base / "" is the folder itself with a trailing slash, which entries
    // accepts.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    bool made() const { return !path_.empty(); }

private:
    std::string path_;
};

Bytes readFile(const std::string& path) {
    // Reads the whole file as bytes; a file that cannot be opened gives empty bytes.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes readAvailable(int fd) {
    Bytes out;
    std::uint8_t block[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, block, sizeof block)) > 0) out.insert(out.end(), block, block + n);
    return out;
}

// SecondName is a regular file with a hard link named "second"; Device is a character node.
enum class Shape { None, Regular, SecondName, Fifo, Device };
enum class Who { Self, Other };

struct Case {
    // Who::Other maps to "nobody" only under root; uidOf and gidOf turn each Who into ids. want is
    // the outcome the child must report, and replaced is true when the file's inode must change.
    const char* what;
    Shape shape;
    bool viaLink;  // the path saved is a link to the file
    bool reader;   // a FIFO that a process reads
    Who saver;
    Who folderOwner;
    mode_t folderMode;
    Who fileOwner, fileGroup;
    mode_t fileMode;
    Outcome want;
    bool replaced;  // a new file took the old one's place
};

// Self is the test's own user: root where the cases run in full.
const Case kCases[] = {
    {"a regular file", Shape::Regular, false, false, Who::Self, Who::Self, 0755, Who::Self, Who::Self, 0640,
     Outcome::Saved, true},
    {"no file yet", Shape::None, false, false, Who::Self, Who::Self, 0755, Who::Self, Who::Self, 0,
     Outcome::Saved, true},
    {"a link to a FIFO with a reader", Shape::Fifo, true, true, Who::Self, Who::Self, 0755, Who::Self,
     Who::Self, 0600, Outcome::Saved, false},
    {"a FIFO with a reader", Shape::Fifo, false, true, Who::Self, Who::Self, 0755, Who::Self, Who::Self, 0600,
     Outcome::Saved, false},
    {"a link to a FIFO without a reader", Shape::Fifo, true, false, Who::Self, Who::Self, 0755, Who::Self,
     Who::Self, 0600, Outcome::Failed, false},
    {"a link to a character device", Shape::Device, true, false, Who::Self, Who::Self, 0755, Who::Self,
     Who::Self, 0666, Outcome::Saved, false},
    {"a file with a second name", Shape::SecondName, false, false, Who::Self, Who::Self, 0755, Who::Self,
     Who::Self, 0640, Outcome::Saved, false},
    {"another user's file, saved by root", Shape::Regular, false, false, Who::Self, Who::Self, 0755, Who::Other,
     Who::Other, 0640, Outcome::Saved, true},
    {"own file in own folder", Shape::Regular, false, false, Who::Other, Who::Other, 0755, Who::Other,
     Who::Other, 0640, Outcome::Saved, true},
    {"another user's file in a folder the saver may not write", Shape::Regular, false, false, Who::Other,
     Who::Self, 0755, Who::Self, Who::Self, 0666, Outcome::Saved, false},
    {"another user's file in a sticky folder", Shape::Regular, false, false, Who::Other, Who::Self, 01777,
     Who::Self, Who::Self, 0666, Outcome::Saved, false},
    {"another user's file in a shared folder", Shape::Regular, false, false, Who::Other, Who::Self, 0777,
     Who::Self, Who::Self, 0666, Outcome::Saved, false},
    {"own file of a group the saver is not in", Shape::Regular, false, false, Who::Other, Who::Other, 0755,
     Who::Other, Who::Self, 0660, Outcome::Saved, false},
    {"own file in a folder the saver may not write", Shape::Regular, false, false, Who::Other, Who::Self, 0755,
     Who::Other, Who::Other, 0600, Outcome::Saved, false},
    {"no file yet in a folder the saver may not write", Shape::None, false, false, Who::Other, Who::Self, 0755,
     Who::Self, Who::Self, 0, Outcome::Failed, false},
    // A stream cannot open them: nor may a save replace them.
    {"own read-only file in own folder", Shape::Regular, false, false, Who::Other, Who::Other, 0755, Who::Other,
     Who::Other, 0444, Outcome::Failed, false},
    {"own read-only file with a second name", Shape::SecondName, false, false, Who::Other, Who::Other, 0755,
     Who::Other, Who::Other, 0444, Outcome::Failed, false},
};

bool needsRoot(const Case& c) {
    // Any party other than Self needs chown to another user, and a device node needs mknod; both
    // take root.
    return c.shape == Shape::Device || c.saver == Who::Other || c.folderOwner == Who::Other ||
           c.fileOwner == Who::Other || c.fileGroup == Who::Other;
}

// A case in which the saver owns all it meets runs as the test's own user
// where that is not root.
bool ownOnly(const Case& c) {
    // Without root, uidOf maps Other to the test's own user, so a case in which every party is
    // Other becomes one in which the saver owns everything and keeps its meaning; "own read-only
    // file in own folder" is an example.
    return c.shape != Shape::Device && c.saver == Who::Other && c.folderOwner == Who::Other &&
           c.fileOwner == Who::Other && c.fileGroup == Who::Other;
}

bool root() { return ::geteuid() == 0; }
// Falling back to the own ids when not root is what lets ownOnly cases run unprivileged.
uid_t uidOf(Who who) { return who == Who::Other && root() ? otherUid() : ::geteuid(); }
gid_t gidOf(Who who) { return who == Who::Other && root() ? otherGid() : ::getegid(); }

// Builds base/data with the case's owner and mode, then the file (or none), an optional link
// base/link and an optional FIFO reader. It records the file's lstat and the folder's entry count,
// runs the save as the case's saver, and compares the before and after states.
void runCase(const Saver& saver, const Case& c) {
    CaseFolder base;
    ASSERT_TRUE(base.made());
    const std::string data = base / "data", file = data + "/file", second = data + "/second";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data.c_str(), uidOf(c.folderOwner), gidOf(c.folderOwner)), 0);
    // chmod after mkdir so the folder's mode is exactly folderMode whatever the umask, including
    // the sticky bit of 01777.
    ASSERT_EQ(::chmod(data.c_str(), c.folderMode), 0);

    const dev_t device = ::makedev(1, 3);  // as /dev/null is
    switch (c.shape) {
    case Shape::None: break;
    case Shape::Regular:
    case Shape::SecondName: {
        // Both regular shapes start with kOld; SecondName then adds a hard link, giving the inode
        // two names.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(kOld.data()), kOld.size());
        if (c.shape == Shape::SecondName) {
            ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
        }
        break;
    }
    case Shape::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case Shape::Device: ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0600, device), 0); break;
    }
    if (c.shape != Shape::None) {
        // chmod follows chown so that the mode is exactly fileMode afterwards.
        ASSERT_EQ(::chown(file.c_str(), uidOf(c.fileOwner), gidOf(c.fileGroup)), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    }
    const std::string path = c.viaLink ? base / "link" : file;
    if (c.viaLink) {
        // The target is relative, so it resolves from base, where the link lives, to
        // base/data/file.
        ASSERT_EQ(::symlink("data/file", path.c_str()), 0);
    }
    // Read and written by this process, the FIFO has a reader for as long
    // as the test needs, and holds what is written until it is read.
    const int reader = c.reader ? ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.reader) {
        ASSERT_GE(reader, 0);
    }

    struct stat before{};
    // lstat so the file's own inode is recorded; for Shape::None, existed is false.
    const bool existed = ::lstat(file.c_str(), &before) == 0;
    const std::size_t entriesBefore = entries(data);

    // The lambda captures by reference, which is sound because the child runs on a copy of this
    // process's memory.
    SaveInChild child([&] { saver.save(path); }, uidOf(c.saver), gidOf(c.saver));
    EXPECT_EQ(child.wait(kBound), c.want);

    struct stat after{};
    const bool exists = ::lstat(file.c_str(), &after) == 0;
    // This check reuses after for the link itself, so the file is stat'd again straight after it.
    if (c.viaLink) {
        EXPECT_TRUE(::lstat(path.c_str(), &after) == 0 && S_ISLNK(after.st_mode)) << "the link stays";
    }
    ::lstat(file.c_str(), &after);
    if (c.shape == Shape::None) {
        // With no file beforehand, a file must appear only when the save succeeded, holding the
        // saver's content, with exactly one new entry and no leftover temporary.
        EXPECT_EQ(exists, c.want == Outcome::Saved);
        if (exists) {
            EXPECT_EQ(readFile(file), saver.content);
        }
        EXPECT_EQ(entries(data), entriesBefore + (exists ? 1 : 0)) << "no temporary left";
    } else {
        // Every other shape must still exist, even after a failed save.
        ASSERT_TRUE(existed && exists);
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the kind of file stays";
        // A replacing save gives a new inode and a save in place keeps it: "a regular file"
        // expects a new inode, while "a file with a second name" keeps it so both names see the
        // new bytes.
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << "replaced";
        EXPECT_EQ(after.st_uid, before.st_uid) << "owner";
        EXPECT_EQ(after.st_gid, before.st_gid) << "group";
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "mode";
        EXPECT_EQ(entries(data), entriesBefore) << "no temporary left";
        // On failure the old bytes must survive untouched.
        const Bytes want = c.want == Outcome::Saved ? saver.content : kOld;
        if (c.shape == Shape::Regular || c.shape == Shape::SecondName) {
            EXPECT_EQ(readFile(file), want);
        }
        if (c.shape == Shape::SecondName) {
            EXPECT_EQ(readFile(second), want) << "the second name";
            // Both names still lead to one inode.
            EXPECT_EQ(after.st_nlink, 2u);
        }
        if (c.shape == Shape::Fifo && c.reader) {
            // What the save wrote to the FIFO waits in its buffer for this reader.
            EXPECT_EQ(readAvailable(reader), saver.content) << "the reader";
        }
        if (c.shape == Shape::Device) {
            // The node still carries the same device number.
            EXPECT_EQ(after.st_rdev, device);
        }
    }
    if (reader >= 0) ::close(reader);
}

}  // namespace

// Runs every case in order under its own trace. Cases that need root are left out when the test
// runs without root, unless ownOnly makes them meaningful anyway; their names are reported in a
// single skip after the rest have run.
void expectSaveKeepsWhatTheFileIs(const Saver& saver) {
    std::string leftOut;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (needsRoot(c) && !root() && !ownOnly(c)) {
            leftOut += (leftOut.empty() ? "" : "; ") + std::string(c.what);
            continue;
        }
        runCase(saver, c);
    }
    // Reached only after all runnable cases have run, so their failures are still reported
    // alongside the skip.
    if (!leftOut.empty()) GTEST_SKIP() << "only root sets these up: " << leftOut;
}

// For each umask, a file created by the save is compared with one an ofstream makes under the same
// umask. Both must have 0666 without the masked bits: mask 022 gives 0644 and 077 gives 0600.
void expectNewFileHasTheStreamsMode(const Saver& saver) {
    CaseFolder base;
    ASSERT_TRUE(base.made());
    for (const mode_t mask : {077, 002, 022, 0}) {
        SCOPED_TRACE(mask);
        const std::string name = base / ("saved-" + std::to_string(mask)), made = base / ("made-" + std::to_string(mask));
        // The save runs in this process because the umask is a per-process setting; it is restored
        // before any ASSERT can return early and leave it changed for later tests.
        const mode_t previous = ::umask(mask);
        bool saved = true;
        try {
            saver.save(name);
        } catch (...) {
            saved = false;
        }
        std::ofstream(made, std::ios::binary).put('x');
        ::umask(previous);
        ASSERT_TRUE(saved);
        struct stat st{}, stream{};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        ASSERT_EQ(::stat(made.c_str(), &stream), 0);
        EXPECT_EQ(st.st_mode & 07777, stream.st_mode & 07777);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        EXPECT_EQ(readFile(name), saver.content);
    }
}

void expectSaveTakesWhatTheSystemTakes(const Saver& saver) {
    // Name lengths at and just below 255 bytes, the longest single name the usual Linux file
    // systems accept; the save must still succeed and leave only the file in the folder.
    for (const std::size_t length : {246u, 250u, 255u}) {
        SCOPED_TRACE(length);
        CaseFolder base;
        ASSERT_TRUE(base.made());
        const std::string path = base / std::string(length, 'n');
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kOld.data()), kOld.size());
        EXPECT_EQ(SaveInChild([&] { saver.save(path); }, ::geteuid(), ::getegid()).wait(kBound), Outcome::Saved);
        EXPECT_EQ(readFile(path), saver.content);
        EXPECT_EQ(entries(base / ""), 1u) << "no temporary left";
    }
    // The system follows 40 links of a chain and refuses the 41st.
    for (const int links : {40, 41}) {
        // Builds l1 -> l2 -> ... -> l<links> -> file. With 40 links, l1 to l39 each point to the
        // next and l40 points to "file"; 41 adds one more hop, so the save must fail and leave
        // kOld.
        SCOPED_TRACE(links);
        CaseFolder base;
        ASSERT_TRUE(base.made());
        const std::string file = base / "file";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(kOld.data()), kOld.size());
        for (int i = 1; i <= links; ++i) {
            // The last link points to the file and every earlier one to the next link.
            const std::string to = i == links ? "file" : "l" + std::to_string(i + 1);
            ASSERT_EQ(::symlink(to.c_str(), (base / ("l" + std::to_string(i))).c_str()), 0);
        }
        const Outcome want = links == 40 ? Outcome::Saved : Outcome::Failed;
        EXPECT_EQ(SaveInChild([&] { saver.save(base / "l1"); }, ::geteuid(), ::getegid()).wait(kBound), want);
        EXPECT_EQ(readFile(file), want == Outcome::Saved ? saver.content : kOld);
        // Every link plus the file, and nothing else.
        EXPECT_EQ(entries(base / ""), static_cast<std::size_t>(links) + 1) << "the links stay, no temporary left";
    }
}

Mount::Mount(const std::string& source, const std::string& at, const char* type, unsigned long flags,
             const char* options)
    : at_(at) {
    // mounted_ records success, so the destructor unmounts only what this mount created.
    mounted_ = ::mount(source.c_str(), at.c_str(), type, flags, options) == 0;
}

Mount::~Mount() {
    // MNT_DETACH unmounts lazily, so it succeeds even while something still uses the mount.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

// Needs root to mount a 64 KiB tmpfs. A file of 20000 bytes is placed on it, and saveLarge must
// fail there while leaving those bytes, any second name and the entry count as they were.
void expectFullDiskLeavesTheOldContent(const Saver& saver) {
    if (!root()) GTEST_SKIP() << "only root may mount the small file system a full disk needs";
    struct DiskCase {
        const char* what;
        bool secondName;
        Who saver;
        mode_t folderMode, fileMode;
    };
    const DiskCase cases[] = {
        {"a file with one name", false, Who::Self, 0755, 0644},
        {"a file with a second name", true, Who::Self, 0755, 0644},
        {"another user's file in a shared folder", false, Who::Other, 0777, 0666},
    };
    Bytes old(20000);
    // Byte i is i * 7 reduced modulo 256 (i = 40 gives 280, stored as 24), a varied pattern that
    // makes a partial overwrite show.
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
    for (const DiskCase& c : cases) {
        SCOPED_TRACE(c.what);
        CaseFolder base;
        ASSERT_TRUE(base.made());
        // A small file system.
        ASSERT_EQ(::mkdir((base / "disk").c_str(), 0755), 0);
        const Mount disk("tmpfs", base / "disk", "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755");
        // GTEST_SKIP returns from the whole function, so the remaining disk cases are not run
        // either.
        if (!disk.mounted()) GTEST_SKIP() << "no small file system can be mounted here";
        const std::string data = base / "disk/data", file = data + "/file", second = data + "/second";
        // The mode is set again because mkdir's mode is reduced by the umask, which would drop
        // bits of 0777.
        ASSERT_EQ(::mkdir(data.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(data.c_str(), c.folderMode), 0);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());
        ASSERT_EQ(readFile(file), old);
        ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
        if (c.secondName) {
            ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
        }
        const std::size_t entriesBefore = entries(data);

        // The third case saves as "nobody" into a 0777 folder, on a file everyone may write.
        SaveInChild child([&] { saver.saveLarge(file); }, uidOf(c.saver), gidOf(c.saver));
        EXPECT_EQ(child.wait(kBound), Outcome::Failed);
        EXPECT_EQ(readFile(file), old);
        if (c.secondName) {
            EXPECT_EQ(readFile(second), old) << "the second name";
        }
        EXPECT_EQ(entries(data), entriesBefore) << "no temporary left";
    }
}

namespace {

// A file of these bytes with a second name, so a save writes it in place,
// under its lock.
void makeWithSecondName(const std::string& file, const std::string& second, const Bytes& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A fatal failure here returns only from this helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the case.
    ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
}

}  // namespace

// One side is held by the test and the other runs in a child. When saving, the test takes an
// exclusive flock and writes the first half of the content; when loading, it takes a shared flock
// while the child saves in place. The child must be seen waiting before the test finishes and lets
// go, after which both names hold the full content.
void expectSavesAndLoadsNeverOverlap(const Saver& saver) {
    const std::size_t half = saver.content.size() / 2;
    // The content needs at least two bytes, so that both halves are non-empty.
    ASSERT_GT(half, 0u);
    // The one waits for the other far longer than it takes here.
    const LockWait wait(std::chrono::seconds(30));
    // The test itself holds the save's lock, midway through writing, or a
    // load's; the child does the other.
    for (const bool saving : {true, false}) {
        SCOPED_TRACE(saving ? "a load during a save in place" : "a save in place during a load");
        CaseFolder base;
        ASSERT_TRUE(base.made());
        const std::string file = base / "file", second = base / "second";
        ASSERT_NO_FATAL_FAILURE(makeWithSecondName(file, second, kOld));
        // The file and second are one inode, and flock binds to the open file description, so a
        // lock taken through either name covers the other.
        const int fd = saving ? ::open(file.c_str(), O_WRONLY | O_CLOEXEC) : ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, saving ? LOCK_EX : LOCK_SH), 0);
        if (saving) {
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            // A load that did not wait would see only this first half.
            ASSERT_EQ(::write(fd, saver.content.data(), half), static_cast<ssize_t>(half));
        }
        SaveInChild other(
            [&] {
                ::close(fd);  // the child's copy would hold the test's lock
                if (!saving)
                    saver.save(file);
                else if (!saver.load(second))
                    throw std::runtime_error("not loaded");
            },
            ::geteuid(), ::getegid());
        // holdsOpen matches by inode, so a child that opened second also counts as holding file
        // open.
        EXPECT_TRUE(waitsForALock(other.pid(), file, kBound)) << "the one waits for the other";
        if (saving) {
            const std::size_t rest = saver.content.size() - half;
            EXPECT_EQ(::write(fd, saver.content.data() + half, rest), static_cast<ssize_t>(rest));
        } else {
            EXPECT_EQ(readFile(second), kOld) << "the file is untouched while it is read";
        }
        ::close(fd);
        // A load that returned false throws in the child and shows up as Failed rather than Saved.
        EXPECT_EQ(other.wait(kBound), Outcome::Saved);
        EXPECT_EQ(readFile(file), saver.content);
        EXPECT_EQ(readFile(second), saver.content);
    }
}

// With a 200 ms lock wait, each step must give up on a lock held throughout by this process and
// leave the content unchanged, or succeed where such a lock does not stand in its way. The holder
// may take an flock, a record lock over the whole file, or both.
void expectALockHeldForEverFailsInTime(const Saver& saver) {
    // Short, so the test is quick; the real wait is a few seconds.
    const LockWait wait(std::chrono::milliseconds(200));
    enum class Step { SaveInPlace, SaveReplacing, Load };
    const struct {
        const char* what;
        Step step;
        int access;     // how the holder opened the file
        int flockHow;   // 0: none
        short record;   // a record lock of its open file, or F_UNLCK
        Outcome want;
    } cases[] = {
        {"a save in place, a reader's shared lock", Step::SaveInPlace, O_RDONLY, LOCK_SH, F_UNLCK, Outcome::Failed},
        // Read access is all these locks need; none makes a save by rename fail.
        {"a save replacing the file, a reader's shared locks", Step::SaveReplacing, O_RDONLY, LOCK_SH, F_RDLCK,
         Outcome::Saved},
        {"a save replacing the file, a reader's exclusive lock", Step::SaveReplacing, O_RDONLY, LOCK_EX, F_UNLCK,
         Outcome::Saved},
        // Only a process that may write the file can hold what such a save waits for.
        {"a save replacing the file, a writer's record lock", Step::SaveReplacing, O_RDWR, 0, F_WRLCK,
         Outcome::Failed},
        {"a load, a reader's exclusive lock", Step::Load, O_RDONLY, LOCK_EX, F_UNLCK, Outcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool saving = c.step != Step::Load;
        CaseFolder base;
        ASSERT_TRUE(base.made());
        const std::string file = base / "file", second = base / "second";
        // Saves start from kOld, and loads from the saver's content, so content left by a load
        // equals content left by a save.
        const Bytes& before = saving ? kOld : saver.content;
        // Only SaveReplacing uses a single name; a second name makes the others work in place.
        if (c.step == Step::SaveReplacing)
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(before.data()), before.size());
        else
            ASSERT_NO_FATAL_FAILURE(makeWithSecondName(file, second, before));
        // Held until the end of the case.
        const int holder = ::open(file.c_str(), c.access | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (c.flockHow != 0) {
            ASSERT_EQ(::flock(holder, c.flockHow), 0);
        }
        if (c.record != F_UNLCK) {
            // Zero-initialising gives l_start 0 and l_len 0, covering the whole file, and l_pid 0,
            // which open-file-description locks require.
            struct flock range{};
            range.l_type = c.record;
            range.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &range), 0);
        }
        SaveInChild other(
            [&] {
                ::close(holder);  // the child's copy would be the holder's too
                if (!saving) {
                    if (!saver.load(file)) throw std::runtime_error("not loaded");
                    return;
                }
                try {
                    saver.save(file);
                    return;
                } catch (const std::exception& e) {
                    // One that replaces the file fails only at the end, in
                    // its own words.
                    if (c.step == Step::SaveReplacing || !saver.openFailure || e.what() == saver.openFailure(file))
                        throw;
                }
                ::_exit(4);  // another error
            },
            ::geteuid(), ::getegid());
        EXPECT_EQ(other.wait(kBound), c.want);
        const Bytes& after = c.want == Outcome::Saved ? saver.content : before;
        EXPECT_EQ(readFile(file), after);
        if (c.step != Step::SaveReplacing) {
            EXPECT_EQ(readFile(second), after);
        }
        // Only the file, or the file and its second name: no temporary beside them.
        EXPECT_EQ(entries(base / ""), c.step == Step::SaveReplacing ? 1u : 2u) << "no temporary left";
        ::close(holder);
    }
}

namespace {

// A pipe on which a process waits for the other to go on.
class Signal {
public:
    Signal() {
        // If the pipe cannot be made, both ends stay -1, and give and await then fail.
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Signal() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    // The ! in front of the call silences the warning about an unused write result.
    void give() const { (void)!::write(fds_[1], "g", 1); }
    // False when the other side has gone, or nothing came in the bound.
    bool await() const {
        pollfd ready{fds_[0], POLLIN, 0};
        char c = 0;
        // Waits at most kBound, 20000 ms, for one byte; a timeout or a read that gets no byte
        // gives false.
        return ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1 &&
               ::read(fds_[0], &c, 1) == 1;
    }

private:
    int fds_[2] = {-1, -1};
};

// What the competing DurableFile writes: two bytes first, then the remaining three.
const Bytes kChild = {'c', 'h', 'i', 'l', 'd'};

// Set in the child: the moment its save has made its first new file.
const Signal* madeSignal = nullptr;
const Signal* madeResume = nullptr;
// Clears the hook before pausing so that it fires only once per save, then tells the parent the
// first new file exists and blocks until it is let go.
void pauseWhenMade(const std::string&) {
    afterTemporaryMadeForTests = nullptr;
    madeSignal->give();
    madeResume->await();
}

}  // namespace

// Leaves a DurableFile save from another process in one of three states beside s.st, among
// look-alike names: killed after writing two bytes (done twice), paused midway through writing, or
// paused just after making its new file. A save is then made in a child. It must succeed and leave
// every look-alike in place, and killed saves' leftovers must be gone. A paused save is then let
// go and must commit its own bytes.
void expectTheNextSaveRemovesWhatKilledSavesLeft(const Saver& saver) {
    // Each ends in the state named: killed midway, or paused where the test
    // saves meanwhile, then let go to commit.
    enum class Other { Killed, Writing, MakingItsFile };
    const struct {
        const char* what;
        Other other;
    } cases[] = {
        {"saves killed midway", Other::Killed},
        {"a save writing in another process", Other::Writing},
        {"a save making its new file in another process", Other::MakingItsFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaseFolder base;
        ASSERT_TRUE(base.made());
        const std::string file = base / "s.st";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(kOld.data()), kOld.size());
        // Names a save never gives its new file, or not this file's, and
        // files a user made under the very names a save gives its own.
        const std::vector<std::string> lookAlikes = {"s.st.tmp-abcde",  "s.st.tmp-abcdeF", "s.st.tmp-abcdefg",
                                                     "s.stx.tmp-abcdef", "t.st.tmp-abcdef", "s.st.tmp-link00",
                                                     "s.st.tmp-dir000", "s.st.tmp-abc123", "s.st.tmp-zz9999",
                                                     "s.st.tmp-000000"};
        for (const auto& name : lookAlikes) {
            if (name == "s.st.tmp-link00")
                ASSERT_EQ(::symlink("s.st", (base / name).c_str()), 0);
            else if (name == "s.st.tmp-dir000")
                ASSERT_EQ(::mkdir((base / name).c_str(), 0755), 0);
            else
                std::ofstream(base / name).put('x');
        }
        // The baseline count: s.st and the ten look-alikes.
        const std::size_t kept = entries(base / "");  // the file and the look-alikes
        const Signal paused, resume;
        std::vector<std::unique_ptr<SaveInChild>> others;
        // Two killed saves: per the check below, the second removes the first's leftover and
        // leaves one of its own.
        const int count = c.other == Other::Killed ? 2 : 1;
        for (int i = 0; i < count; ++i) {
            others.emplace_back(new SaveInChild(
                [&] {
                    if (c.other == Other::MakingItsFile) {
                        madeSignal = &paused;
                        madeResume = &resume;
                        afterTemporaryMadeForTests = pauseWhenMade;
                    }
                    // Open, reserve, then a partial write; exit code 5 when any of these fails, so
                    // the case never proceeds without a new file.
                    DurableFile other(file);
                    if (!other.isOpen() || !other.reserve(kChild.size()) || !other.write(kChild.data(), 2))
                        ::_exit(5);
                    // SIGKILL ends the child with no cleanup, so its new file stays behind.
                    if (c.other == Other::Killed) ::kill(::getpid(), SIGKILL);
                    if (c.other == Other::Writing) {
                        paused.give();
                        resume.await();
                    }
                    if (!other.write(kChild.data() + 2, kChild.size() - 2) || !other.commit()) ::_exit(1);
                },
                ::geteuid(), ::getegid()));
            if (c.other == Other::Killed) {
                EXPECT_EQ(others.back()->wait(kBound), Outcome::Died);
            }
        }
        if (c.other == Other::Killed) {
            // The second removed what the first left.
            ASSERT_EQ(entries(base / ""), kept + 1) << "the killed saves left their new files";
        } else {
            // Returns once the child has paused with its new file made, which adds one entry.
            ASSERT_TRUE(paused.await());
            ASSERT_EQ(entries(base / ""), kept + 1);
        }

        EXPECT_EQ(SaveInChild([&] { saver.save(file); }, ::geteuid(), ::getegid()).wait(kBound), Outcome::Saved);
        EXPECT_EQ(readFile(file), saver.content);
        for (const auto& name : lookAlikes)
            EXPECT_NE(fs::symlink_status(base / name).type(), fs::file_type::not_found) << name;
        switch (c.other) {
        case Other::Killed: EXPECT_EQ(entries(base / ""), kept) << "left over"; break;
        case Other::Writing:
            // A save that is still running must keep its new file through the other save.
            EXPECT_EQ(entries(base / ""), kept + 1) << "the running save's new file was removed";
            break;
        // No count is checked here.
        case Other::MakingItsFile: break;  // its new file may go; the save then makes another
        }
        if (c.other != Other::Killed) {
            resume.give();
            EXPECT_EQ(others.back()->wait(kBound), Outcome::Saved) << "the running save";
            // The resumed save commits last, so its bytes win over the saver's.
            EXPECT_EQ(readFile(file), kChild);
            EXPECT_EQ(entries(base / ""), kept);
        }
    }
}

namespace {

enum class Special { Fifo, FifoWithAWriter, Device, LinkToDevice, LinkToDevZero };

// Whether anything opened or read the file at path (a link's target), from
// the moment it was made on.
class Watch {
public:
    // inotify follows a link named in path by default, so the events are those of the link's
    // target; a failed init or watch leaves watching() false.
    explicit Watch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) >= 0;
    }
    ~Watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool watching() const { return watching_; }
    // What it saw: "opened", "read" or both; empty for nothing.
    std::string seen() const {
        // Aligned so the buffer's start can be read as an inotify_event.
        alignas(inotify_event) char buffer[4096];
        std::string out;
        ssize_t n = 0;
        // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
        // ends.
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (const char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->mask & IN_OPEN) out += "opened ";
                if (event->mask & IN_ACCESS) out += "read ";
                // Each event is a fixed header followed by len bytes of name.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return out;
    }

private:
    int fd_ = -1;
    bool watching_ = false;
};

}  // namespace

// refused must return true, without throwing, for a FIFO, a device or a link to either. The child
// then throws to report Failed, returning false exits with 4 and throwing exits with 5, both
// counted as Died. The node must not have been opened or read, must keep its inode and mode, and a
// FIFO's bytes must remain.
void expectALoadLeavesWhatIsNotARegularFile(const std::function<bool(const std::string& path)>& refused) {
    const struct {
        const char* what;
        Special kind;
    } cases[] = {
        {"a FIFO without a writer", Special::Fifo},
        {"a FIFO whose writer wrote 3 bytes", Special::FifoWithAWriter},
        {"a character device as /dev/zero is", Special::Device},
        {"a link to such a device", Special::LinkToDevice},
        {"a link to /dev/zero", Special::LinkToDevZero},
    };
    const Bytes written = {1, 2, 3};
    std::string leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool device = c.kind == Special::Device || c.kind == Special::LinkToDevice;
        // Making a device node takes root; such cases are listed in one skip at the end.
        if (device && !root()) {
            leftOut += (leftOut.empty() ? "" : "; ") + std::string(c.what);
            continue;
        }
        CaseFolder base;
        ASSERT_TRUE(base.made());
        const std::string path = base / "file", node = base / "node";
        int writer = -1;  // read and written here: the FIFO keeps what was written
        switch (c.kind) {
        case Special::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Special::FifoWithAWriter:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            // The three bytes stay in the FIFO until something reads them.
            ASSERT_EQ(::write(writer, written.data(), written.size()), 3);
            break;
        case Special::Device: ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0); break;
        case Special::LinkToDevice:
            ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
            ASSERT_EQ(::symlink("node", path.c_str()), 0);
            break;
        case Special::LinkToDevZero: ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); break;
        }
        struct stat before{};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        // /dev/zero itself is every process's: only its own nodes are watched.
        std::unique_ptr<Watch> watch;
        if (c.kind != Special::LinkToDevZero) {
            // The watch starts after setup, so the test's own open of the FIFO is not counted.
            watch.reset(new Watch(path));
            ASSERT_TRUE(watch->watching());
        }
        SaveInChild load(
            [&] {
                bool failed = false;
                try {
                    failed = refused(path);
                } catch (...) {
                    ::_exit(5);  // not the way a load of a file that cannot be opened fails
                }
                if (!failed) ::_exit(4);
                throw std::runtime_error("refused");
            },
            ::geteuid(), ::getegid());
        EXPECT_EQ(load.wait(kBound), Outcome::Failed);
        if (watch) {
            const std::string seen = watch->seen();
            EXPECT_EQ(seen, "") << "the file was " << seen;
        }
        struct stat after{};
        // lstat checks the name itself, which must not have been removed or replaced.
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (writer >= 0) {
            // All three bytes still pending shows that the load read none of them.
            EXPECT_EQ(readAvailable(writer), written) << "read";
            ::close(writer);
        }
    }
    if (!leftOut.empty()) GTEST_SKIP() << "only root makes a device node: " << leftOut;
}

}  // namespace durable_test
}  // namespace zu
