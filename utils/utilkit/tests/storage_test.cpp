#include "zu/utilkit/io/file_journal.h"
#include "zu/utilkit/io/storage.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "save_cases.h"
#include "zu/durable_file.h"
#include "scratch_folder.h"
#include "zu/utilkit/exception.h"
#include "zu/utilkit/io/file.h"

using Bytes = std::vector<std::uint8_t>;
using zu::utilkit::io::File;
using zu::utilkit::io::FileJournal;
using zu::durable_test::entries;
using zu::utilkit::testing::ScratchFolder;

namespace {

// Seams: set by a test, run where the process locks or removes a file,
// before it does.
std::function<void(int fd, int operation)> beforeFlock;
std::function<void(const char* path)> beforeUnlink;
std::function<void(int fd)> beforeFstat;
std::function<void(int fd, short type)> beforeRecordLock;

// The calls that name one path, while a test watches it: the call's name
// and, for an open, its flags.
std::mutex watchedMutex;
std::string watchedPath;
std::vector<std::string> watchedCalls;

void noteCall(const char* call, const char* path, int flags) {
    if (path == nullptr) return;
    const std::lock_guard<std::mutex> held(watchedMutex);
    if (watchedPath.empty() || watchedPath != path) return;
    watchedCalls.push_back(flags < 0 ? std::string(call) : std::string(call) + " " + std::to_string(flags));
}

class PathCalls {
public:
    explicit PathCalls(const std::string& path) {
        const std::lock_guard<std::mutex> held(watchedMutex);
        watchedPath = path;
        watchedCalls.clear();
    }
    ~PathCalls() {
        const std::lock_guard<std::mutex> held(watchedMutex);
        watchedPath.clear();
    }
    PathCalls(const PathCalls&) = delete;
    PathCalls& operator=(const PathCalls&) = delete;
    std::vector<std::string> seen() const {
        const std::lock_guard<std::mutex> held(watchedMutex);
        return watchedCalls;
    }
};

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every call of the program that locks, removes, opens or looks at a file
// by its name comes here first, the library's included.
extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) {
    static const auto real = next<int (*)(int, int)>("flock");
    if (beforeFlock) beforeFlock(fd, operation);
    return real(fd, operation);
}

#define ZU_WATCHED_FCNTL(name)                                                                  \
    extern "C" __attribute__((visibility("default"))) int name(int fd, int command, ...) {      \
        static const auto real = next<int (*)(int, int, ...)>(#name);                         \
        va_list more;                                                                         \
        va_start(more, command);                                                              \
        void* argument = va_arg(more, void*);                                                 \
        va_end(more);                                                                         \
        if (beforeRecordLock && (command == F_OFD_SETLK || command == F_OFD_SETLKW))          \
            beforeRecordLock(fd, static_cast<const struct flock*>(argument)->l_type);         \
        return real(fd, command, argument);                                                   \
    }
ZU_WATCHED_FCNTL(fcntl)
ZU_WATCHED_FCNTL(fcntl64)

extern "C" __attribute__((visibility("default"))) int fstat(int fd, struct stat* buffer) {
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    if (beforeFstat) beforeFstat(fd);
    return real(fd, buffer);
}

extern "C" __attribute__((visibility("default"))) int fstat64(int fd, struct stat64* buffer) {
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    if (beforeFstat) beforeFstat(fd);
    return real(fd, buffer);
}

extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    noteCall("unlink", path, -1);
    if (beforeUnlink) beforeUnlink(path);
    return real(path);
}

#define ZU_WATCHED_OPEN(name)                                                                  \
    extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags, ...) { \
        static const auto real = next<int (*)(const char*, int, ...)>(#name);                \
        mode_t mode = 0;                                                                       \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                   \
            va_list more;                                                                      \
            va_start(more, flags);                                                             \
            mode = va_arg(more, mode_t);                                                       \
            va_end(more);                                                                      \
        }                                                                                      \
        noteCall(#name, path, flags);                                                          \
        return real(path, flags, mode);                                                        \
    }
#define ZU_WATCHED_OPENAT(name)                                                                         \
    extern "C" __attribute__((visibility("default"))) int name(int at, const char* path, int flags, ...) { \
        static const auto real = next<int (*)(int, const char*, int, ...)>(#name);                    \
        mode_t mode = 0;                                                                                \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                            \
            va_list more;                                                                               \
            va_start(more, flags);                                                                      \
            mode = va_arg(more, mode_t);                                                                \
            va_end(more);                                                                               \
        }                                                                                               \
        noteCall(#name, path, flags);                                                                   \
        return real(at, path, flags, mode);                                                             \
    }
#define ZU_WATCHED_STAT(name, Buffer)                                                           \
    extern "C" __attribute__((visibility("default"))) int name(const char* path, Buffer* buffer) { \
        static const auto real = next<int (*)(const char*, Buffer*)>(#name);                   \
        noteCall(#name, path, -1);                                                             \
        return real(path, buffer);                                                              \
    }
#define ZU_WATCHED_STATAT(name, Buffer)                                                                   \
    extern "C" __attribute__((visibility("default"))) int name(int at, const char* path, Buffer* buffer, \
                                                               int flags) {                              \
        static const auto real = next<int (*)(int, const char*, Buffer*, int)>(#name);                  \
        noteCall(#name, path, -1);                                                                      \
        return real(at, path, buffer, flags);                                                           \
    }
ZU_WATCHED_OPEN(open)
ZU_WATCHED_OPEN(open64)
ZU_WATCHED_OPENAT(openat)
ZU_WATCHED_OPENAT(openat64)
ZU_WATCHED_STAT(stat, struct stat)
ZU_WATCHED_STAT(lstat, struct stat)
ZU_WATCHED_STAT(stat64, struct stat64)
ZU_WATCHED_STAT(lstat64, struct stat64)
ZU_WATCHED_STATAT(fstatat, struct stat)
ZU_WATCHED_STATAT(fstatat64, struct stat64)

extern "C" __attribute__((visibility("default"))) int statx(int at, const char* path, int flags, unsigned mask,
                                                           struct statx* buffer) {
    static const auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
    noteCall("statx", path, -1);
    return real(at, path, flags, mask, buffer);
}

extern "C" __attribute__((visibility("default"))) int access(const char* path, int mode) {
    static const auto real = next<int (*)(const char*, int)>("access");
    noteCall("access", path, -1);
    return real(path, mode);
}

namespace {

const Bytes kCheckText = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// While it lives, no file this process writes may grow past the limit: a
// write beyond it fails (EFBIG), as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        previousSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    sighandler_t previousSignal_ = SIG_DFL;
};

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct stat statOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

bool isLink(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

using zu::durable_test::Saver;

// Both storage classes, as the save cases take them.
std::vector<Saver> savers() {
    const auto large = Bytes(100000, 7);
    return {
        Saver{[](const std::string& path) { zu::utilkit::io::Storage(path).save(kCheckText); },
              concat(kCheckText, {0x26, 0x39, 0xF4, 0xCB}),
              [large](const std::string& path) { zu::utilkit::io::Storage(path).save(large); },
              [](const std::string& path) {
                  Bytes back;
                  return zu::utilkit::io::Storage(path).load(back) && back == kCheckText;
              },
              [](const std::string& path) { return "save failed (open error) " + path; }},
        Saver{[](const std::string& path) { zu::utilkit::Storage(path).save(kCheckText); },
              concat(kCheckText, {0xD9, 0xC6, 0x0B, 0x34}),
              [large](const std::string& path) { zu::utilkit::Storage(path).save(large); },
              [](const std::string& path) {
                  Bytes back;
                  return zu::utilkit::Storage(path).load(back) && back == kCheckText;
              },
              [](const std::string& path) { return "save into failed (open error): " + path; }},
    };
}

// The journal's restore as a save: the content is backed up, the file
// removed, and the restore makes it anew.
const Bytes kRestored = {'b', 'a', 'c', 'k'};
void restoreInto(const std::string& path) {
    ScratchFolder::write(path, kRestored);
    FileJournal journal(path, path + ".jrn", path + ".tmp");
    journal.backup();
    boost::filesystem::remove(path);
    journal.check();
}

// The check values of the CRC catalogue for "123456789", stored little-endian.
TEST(Storage, WritesDataAndTheCatalogueCheckValue) {
    ScratchFolder dir;
    struct Case { const char* what; Bytes data; Bytes io, plain; };
    const Case cases[] = {
        {"catalogue text", kCheckText, {0x26, 0x39, 0xF4, 0xCB}, {0xD9, 0xC6, 0x0B, 0x34}},
        {"empty", {}, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zu::utilkit::io::Storage io(dir / "io");
        zu::utilkit::Storage plain(dir / "plain");
        io.save(c.data);
        plain.save(c.data);
        EXPECT_EQ(ScratchFolder::read(dir / "io"), concat(c.data, c.io));
        EXPECT_EQ(ScratchFolder::read(dir / "plain"), concat(c.data, c.plain));
        Bytes back = {9};
        EXPECT_TRUE(io.load(back));
        EXPECT_EQ(back, c.data);
        back = {9};
        EXPECT_TRUE(plain.load(back));
        EXPECT_EQ(back, c.data);
    }
    // No temporary file is left beside them.
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(Storage, DeletesADamagedFileAndKeepsAMissingOneMissing) {
    ScratchFolder dir;
    zu::utilkit::io::Storage s(dir / "s");
    Bytes data = {1};
    EXPECT_FALSE(s.load(data));  // missing
    EXPECT_EQ(data, Bytes({1}));

    ScratchFolder::write(dir / "s", {1, 2, 3});
    EXPECT_FALSE(s.load(data));
    EXPECT_FALSE(File::exists(dir / "s"));

    s.save(kCheckText);
    Bytes flipped = ScratchFolder::read(dir / "s");
    flipped[4] ^= 0x01;
    ScratchFolder::write(dir / "s", flipped);
    EXPECT_FALSE(s.load(data));
    EXPECT_EQ(data, Bytes(flipped.begin(), flipped.end() - 4));  // the bytes read
    EXPECT_FALSE(File::exists(dir / "s"));

    s.save(kCheckText);
    s.clear();
    EXPECT_FALSE(File::exists(dir / "s"));
    s.clear();  // missing: ignored
}

// A name no file system takes cannot be removed: the one storage ignores
// that, the other lets the file system's error out.
TEST(Storage, OnlyThePlainStorageLetsAFailedClearOut) {
    ScratchFolder dir;
    const std::string path = dir / std::string(300, 'n');
    EXPECT_NO_THROW(zu::utilkit::io::Storage(path).clear());
    EXPECT_THROW(zu::utilkit::Storage(path).clear(), boost::filesystem::filesystem_error);
}

// A folder where the file should be cannot be read as data: it is neither
// loaded nor deleted.
TEST(Storage, AnUnreadableFileIsNotTakenForDamage) {
    ScratchFolder dir;
    boost::filesystem::create_directories(dir / "s/inside");
    zu::utilkit::io::Storage s(dir / "s");
    Bytes data;
    EXPECT_FALSE(s.load(data));
    EXPECT_TRUE(File::exists(dir / "s/inside"));
}

// A folder where the file should be is opened for writing like any file
// that is not a plain one, and refuses.
TEST(Storage, ReportsSaveFailuresWithItsTexts) {
    ScratchFolder dir;
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    boost::filesystem::create_directories(dir / "folder/inside");
    for (const std::string& path : {dir / "missing/s", dir / "loop", dir / "folder"}) {
        SCOPED_TRACE(path);
        try {
            zu::utilkit::io::Storage(path).save(kCheckText);
            FAIL() << "no error";
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), "save failed (open error) " + path);
        }
        try {
            zu::utilkit::Storage(path).save(kCheckText);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "save into failed (open error): " + path);
        }
    }
    EXPECT_TRUE(isLink(dir / "loop"));
    EXPECT_TRUE(File::exists(dir / "folder/inside"));
    EXPECT_EQ(entries(dir.path()), 2u);
}

// While it lives, the file system refuses to change, rename or replace the
// file (root only).
class Immutable {
public:
    explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Immutable() {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

// A file that cannot be opened for writing is not saved: the open error. One
// that can, but not be replaced: the new content is written in full beside
// it, only the rename fails, and the new file is removed. The old file stays
// whole in both.
TEST(Storage, ASaveThatCannotReplaceLeavesTheOldContent) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make a file immutable or mount over it";
    for (const bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "mounted over" : "immutable");
        ScratchFolder dir;
        const std::string path = dir / "s";
        zu::utilkit::io::Storage s(path);
        s.save(kCheckText);
        {
            std::unique_ptr<Immutable> immutable;
            std::unique_ptr<zu::durable_test::Mount> mounted;
            if (opens) {
                ScratchFolder::write(dir / "other", concat(kCheckText, {0x26, 0x39, 0xF4, 0xCB}));
                // Another file mounted over the path: it can be written, not renamed over.
                mounted = std::make_unique<zu::durable_test::Mount>(dir / "other", path, nullptr, MS_BIND, nullptr);
                if (!mounted->mounted()) GTEST_SKIP() << "no file can be mounted here";
            } else {
                immutable = std::make_unique<Immutable>(path);
                if (!immutable->set()) GTEST_SKIP() << "this file system keeps no immutable flag";
            }
            try {
                s.save(Bytes(100, 7));
                FAIL() << "no error";
            } catch (const IOException& e) {
                EXPECT_EQ(std::string(e.what()),
                          opens ? "save into failed (write error): " + path + " reason: save failed (replace error) " + path
                                : "save failed (open error) " + path);
            }
            Bytes back;
            EXPECT_TRUE(s.load(back));
            EXPECT_EQ(back, kCheckText);
        }
        EXPECT_EQ(entries(dir.path()), opens ? 2u : 1u);  // no temporary left
    }
}

// A file its owner made read-only cannot be opened for writing by a stream:
// its save fails with the open error and leaves the content, whatever names
// it has. Root may open any file, so the save runs as another user there.
TEST(Storage, AFileItsOwnerMadeReadOnlyIsNotSaved) {
    using zu::durable_test::Outcome;
    const bool root = ::geteuid() == 0;
    const uid_t uid = root ? zu::durable_test::otherUid() : ::geteuid();
    const gid_t gid = root ? zu::durable_test::otherGid() : ::getegid();
    for (const bool secondName : {false, true}) {
        for (const bool plain : {false, true}) {
            SCOPED_TRACE(std::string(secondName ? "two names, " : "one name, ") + (plain ? "plain" : "io"));
            ScratchFolder dir;
            const std::string path = dir / "s";
            ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
            ScratchFolder::write(path, {1, 2, 3});
            if (secondName) {
                ASSERT_EQ(::link(path.c_str(), (dir / "second").c_str()), 0);
            }
            ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
            const std::string want = plain ? "save into failed (open error): " + path : "save failed (open error) " + path;
            zu::durable_test::SaveInChild child(
                [&] {
                    try {
                        if (plain)
                            zu::utilkit::Storage(path).save(kCheckText);
                        else
                            zu::utilkit::io::Storage(path).save(kCheckText);
                    } catch (const std::exception& e) {
                        if (e.what() == want) throw;
                    }
                    ::_exit(4);  // saved, or another error
                },
                uid, gid);
            EXPECT_EQ(child.wait(std::chrono::seconds(20)), Outcome::Failed);
            EXPECT_EQ(ScratchFolder::read(path), Bytes({1, 2, 3}));
            EXPECT_EQ(statOf(path).st_mode & 07777, 0444u);
            EXPECT_EQ(entries(dir.path()), secondName ? 2u : 1u);
        }
    }
}

// The file's own save cannot finish: its old content stays, and each class
// says so in its own words.
TEST(Storage, ASaveCutShortByAFullDiskLeavesTheOldContent) {
    ScratchFolder dir;
    const std::string path = dir / "s";
    const auto failure = [](const std::function<void()>& save) -> std::string {
        FileSizeLimit limit(8);
        try {
            save();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    zu::utilkit::io::Storage io(path);
    io.save(kCheckText);
    EXPECT_EQ(failure([&] { io.save(Bytes(100, 7)); }),
              "save into failed (write error): " + path + " reason: save failed (write data error) " + path);
    Bytes back;
    EXPECT_TRUE(io.load(back));
    EXPECT_EQ(back, kCheckText);

    zu::utilkit::Storage plain(path);
    plain.save(kCheckText);
    EXPECT_EQ(failure([&] { plain.save(Bytes(100, 7)); }), "save into failed (write error): " + path);
    EXPECT_TRUE(plain.load(back));
    EXPECT_EQ(back, kCheckText);
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

// A stored file reached through a link keeps the link: the file it points
// to gets the new content, and no temporary is left beside it.
TEST(Storage, WritesThroughALinkToTheFileItPointsTo) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"absolute link", {{"links/s", "@/data/s"}}, true},
        {"relative link from another folder", {{"links/s", "../data/s"}}, true},
        {"chain of links", {{"links/s", "t"}, {"links/t", "../data/s"}}, true},
        {"link to a file not made yet", {{"links/s", "../data/s"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder dir;
        boost::filesystem::create_directories(dir / "links");
        boost::filesystem::create_directories(dir / "data");
        for (const auto& link : c.links) {
            const std::string to = link.second[0] == '@' ? dir.path() + link.second.substr(1) : link.second;
            ASSERT_EQ(::symlink(to.c_str(), (dir / link.first).c_str()), 0);
        }
        if (c.targetExists) ScratchFolder::write(dir / "data/s", {1, 2, 3, 4, 5});

        zu::utilkit::io::Storage s(dir / "links/s");
        s.save(kCheckText);
        for (const auto& link : c.links) EXPECT_TRUE(isLink(dir / link.first)) << link.first;
        EXPECT_EQ(ScratchFolder::read(dir / "data/s"), concat(kCheckText, {0x26, 0x39, 0xF4, 0xCB}));
        Bytes back;
        EXPECT_TRUE(s.load(back));
        EXPECT_EQ(back, kCheckText);
        EXPECT_EQ(entries(dir / "data"), 1u);
        EXPECT_EQ(entries(dir / "links"), c.links.size());
    }
}

// A load never removes what a link names: a link in a folder others may
// write would let them choose the file. A damaged file found through a
// link stays, and so do the links; the load answers false, and the next
// save writes through them. clear() removes the path itself, a link as a
// link, never what it names (a regular file, or a FIFO).
TEST(Storage, RemovesNothingThroughALink) {
    struct Kind {
        const char* what;
        std::function<bool(const std::string&, Bytes&)> load;
        std::function<void(const std::string&)> save, clear;
    };
    const Kind kinds[] = {
        {"io",
         [](const std::string& p, Bytes& b) { return zu::utilkit::io::Storage(p).load(b); },
         [](const std::string& p) { zu::utilkit::io::Storage(p).save(kCheckText); },
         [](const std::string& p) { zu::utilkit::io::Storage(p).clear(); }},
        {"plain",
         [](const std::string& p, Bytes& b) { return zu::utilkit::Storage(p).load(b); },
         [](const std::string& p) { zu::utilkit::Storage(p).save(kCheckText); },
         [](const std::string& p) { zu::utilkit::Storage(p).clear(); }},
    };
    enum class Damage { Short, FlippedBit, NotStored, ClearCalled };
    const struct {
        const char* what;
        Damage damage;
    } damages[] = {{"a file too short", Damage::Short},
                   {"a flipped bit", Damage::FlippedBit},
                   {"a file that was never a stored one", Damage::NotStored},
                   {"clear() called", Damage::ClearCalled}};
    const std::vector<std::pair<std::string, std::string>> chains[] = {
        {{"links/s", "../data/s"}},
        {{"links/s", "t"}, {"links/t", "@/data/s"}},
    };
    for (const Kind& kind : kinds) {
        for (const auto& damage : damages) {
            for (const auto& chain : chains) {
                SCOPED_TRACE(std::string(kind.what) + ", " + damage.what + ", " + std::to_string(chain.size()) +
                             " link(s)");
                ScratchFolder dir;
                boost::filesystem::create_directories(dir / "links");
                boost::filesystem::create_directories(dir / "data");
                for (const auto& link : chain) {
                    const std::string to =
                        link.second[0] == '@' ? dir.path() + link.second.substr(1) : link.second;
                    ASSERT_EQ(::symlink(to.c_str(), (dir / link.first).c_str()), 0);
                }
                const std::string path = dir / "links/s", target = dir / "data/s";
                kind.save(path);
                Bytes data, left;
                switch (damage.damage) {
                case Damage::Short: left = {1, 2, 3}; break;
                case Damage::FlippedBit:
                    left = ScratchFolder::read(target);
                    left[0] ^= 0x01;
                    break;
                case Damage::NotStored: left = Bytes{'k', 'e', 'y', '=', '1', '\n'}; break;
                case Damage::ClearCalled: left = ScratchFolder::read(target); break;
                }
                ScratchFolder::write(target, left);
                if (damage.damage == Damage::ClearCalled) {
                    kind.clear(path);
                    EXPECT_FALSE(File::exists(path)) << "the link stays";
                    for (std::size_t i = 1; i < chain.size(); ++i)
                        EXPECT_TRUE(isLink(dir / chain[i].first)) << chain[i].first;
                    EXPECT_EQ(ScratchFolder::read(target), left) << "what the link names is gone";
                    continue;
                }
                EXPECT_FALSE(kind.load(path, data));
                EXPECT_EQ(ScratchFolder::read(target), left) << "what the link names is gone";
                for (const auto& link : chain) EXPECT_TRUE(isLink(dir / link.first)) << link.first;
                kind.save(path);
                for (const auto& link : chain) EXPECT_TRUE(isLink(dir / link.first)) << link.first;
                EXPECT_TRUE(kind.load(path, data));
                EXPECT_EQ(data, kCheckText);
                EXPECT_EQ(entries(dir / "data"), 1u);
            }
        }
        SCOPED_TRACE(std::string(kind.what) + ", a link to a FIFO");
        ScratchFolder dir;
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink("fifo", (dir / "s").c_str()), 0);
        kind.clear(dir / "s");
        EXPECT_FALSE(File::exists(dir / "s"));
        struct stat st{};
        EXPECT_TRUE(::lstat((dir / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
}

// A file of mode 0600 is readable by its owner alone, and stays so. Only
// root may save a read-only file, as only root may open it for writing.
TEST(Storage, KeepsTheModeOfTheFileItReplaces) {
    struct Case {
        const char* what;
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {
        {"owner only", 0600, 0600},
        {"group readable", 0640, 0640},
        {"read-only", 0400, 0400},
    };
    std::string leftOut;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before == 0400 && ::geteuid() != 0) {
            leftOut = c.what;
            continue;
        }
        ScratchFolder dir;
        for (const bool plain : {false, true}) {
            const std::string path = dir / (plain ? "plain" : "io");
            ScratchFolder::write(path, {1});
            ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
            if (plain)
                zu::utilkit::Storage(path).save(kCheckText);
            else
                zu::utilkit::io::Storage(path).save(kCheckText);
            EXPECT_EQ(statOf(path).st_mode & 07777, c.after) << path;
        }
    }
    if (!leftOut.empty()) GTEST_SKIP() << "only root may save a read-only file: " << leftOut;
}

// Only a privileged process may give a file to another user.
TEST(Storage, KeepsTheOwnerOfTheFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    ScratchFolder dir;
    ScratchFolder::write(dir / "s", {1});
    ASSERT_EQ(::chown((dir / "s").c_str(), 65534, 65534), 0);
    zu::utilkit::io::Storage(dir / "s").save(kCheckText);
    EXPECT_EQ(statOf(dir / "s").st_uid, 65534u);
    EXPECT_EQ(statOf(dir / "s").st_gid, 65534u);
}

// A FIFO or a device stays what it is and gets the content; a second hard
// link sees it; another user's file keeps its owner; a save as another user
// works wherever writing the file in place works.
TEST(Storage, KeepsWhatTheStoredFileIs) {
    for (const Saver& saver : savers()) zu::durable_test::expectSaveKeepsWhatTheFileIs(saver);
}

// Both storage classes and the journal's restore make a new file as a
// stream does.
TEST(Storage, ANewFileHasTheModeAStreamGivesIt) {
    for (const Saver& saver : savers()) zu::durable_test::expectNewFileHasTheStreamsMode(saver);
    zu::durable_test::expectNewFileHasTheStreamsMode(Saver{restoreInto, kRestored});
}

TEST(Storage, SavesUnderAnyNameTheSystemTakes) {
    for (const Saver& saver : savers()) zu::durable_test::expectSaveTakesWhatTheSystemTakes(saver);
}

// Measured on a 64 KiB disk: 20,000 bytes of old content, 100,000 new. The
// journal's restore puts back 100,000 bytes from a journal kept elsewhere.
TEST(Storage, AFullDiskLeavesTheOldContentWhereverTheSaveWrites) {
    for (const Saver& saver : savers()) zu::durable_test::expectFullDiskLeavesTheOldContent(saver);
    ScratchFolder journals;
    ASSERT_EQ(::chmod(journals.path().c_str(), 0777), 0);
    Saver restore{restoreInto, kRestored};
    restore.saveLarge = [&journals](const std::string& path) {
        // Each case's own journal: a user may not take over another's.
        const std::string name = journals / ("jrn" + std::to_string(::getpid()));
        const std::uint32_t length = static_cast<std::uint32_t>(path.size());
        Bytes journal(reinterpret_cast<const std::uint8_t*>(&length),
                      reinterpret_cast<const std::uint8_t*>(&length) + sizeof length);
        journal.insert(journal.end(), path.begin(), path.end());
        journal.resize(journal.size() + 100000, 7);
        ScratchFolder::write(name, journal);
        try {
            FileJournal(path, name, name + ".tmp").check();
        } catch (const IOException& e) {
            // A full disk fails the copy as a write the file refuses; any
            // other text reads as a save that went through.
            if (std::string(e.what()) == "write error") throw;
            std::fprintf(stderr, "restore failed with \"%s\"\n", e.what());
        }
    };
    zu::durable_test::expectFullDiskLeavesTheOldContent(restore);
}

// A save in place ended right after it took its room, as by a kill, before
// a byte was written: the file is as it was, size included, under both names.
TEST(Storage, ASaveInPlaceEndedBeforeItWritesLeavesTheFileAsItWas) {
    ScratchFolder dir;
    Bytes old(20000);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
    ScratchFolder::write(dir / "s", old);
    ASSERT_EQ(::link((dir / "s").c_str(), (dir / "second").c_str()), 0);
    {
        zu::DurableFile file(dir / "s");
        ASSERT_TRUE(file.isOpen());
        ASSERT_TRUE(file.reserve(100000));
    }
    EXPECT_EQ(ScratchFolder::read(dir / "s"), old);
    EXPECT_EQ(ScratchFolder::read(dir / "second"), old);
}

TEST(Storage, TheNextSaveRemovesWhatKilledSavesLeft) {
    for (const Saver& saver : savers()) zu::durable_test::expectTheNextSaveRemovesWhatKilledSavesLeft(saver);
}

// Where a file cannot be made without a name, the killed saves' new files
// are made under a name first, then take the one their inode number gives
// them: the next save (its library's own, made the usual way) still tells
// them from a user's files.
TEST(Storage, TheNextSaveRemovesWhatKilledSavesLeftWhereFilesAreNamedFromTheStart) {
    zu::namedFromTheStartForTests = true;
    for (const Saver& saver : savers()) zu::durable_test::expectTheNextSaveRemovesWhatKilledSavesLeft(saver);
    zu::namedFromTheStartForTests = false;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A load that finds its file damaged removes it while it still holds its
// lock, and only where the name still holds the very file it checked. A
// save in another process is let go at the moment named: before the load
// takes its lock (the test then waits for the save to end), or while the
// load removes the file (the test waits until the save ends or waits for
// the load's lock). Either way the save reports success and stays.
TEST(Storage, ALoadNeverRemovesASaveThatLandsWhileItChecks) {
    using zu::durable_test::Outcome;
    enum class When { BeforeTheLoadLocks, WhileTheLoadRemoves };
    const bool root = ::geteuid() == 0;
    for (const Saver& kind : savers()) {
        for (const When when : {When::BeforeTheLoadLocks, When::WhileTheLoadRemoves}) {
            // Root also has the save made by another user, of a file that user
            // may only write: it waits for the load with the lock it can take.
            for (const bool writeOnly : {false, true}) {
                if (writeOnly && !root) continue;
                SCOPED_TRACE(when == When::BeforeTheLoadLocks ? "before the load locks" : "while the load removes");
                SCOPED_TRACE(writeOnly ? "a file its owner may only write" : "a file its owner may read");
                ScratchFolder dir;
                const std::string path = dir / "s";
                ScratchFolder::write(path, Bytes(100, 7));  // no check value fits
                const uid_t uid = writeOnly ? zu::durable_test::otherUid() : ::geteuid();
                const gid_t gid = writeOnly ? zu::durable_test::otherGid() : ::getegid();
                if (writeOnly) {
                    ASSERT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
                    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
                    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
                    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
                }
                const struct stat damaged = statOf(path);
                const zu::durable_test::LockWait wait(std::chrono::seconds(30));
                int go[2];
                ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
                // Made before the load opens the file, so it holds no copy of the
                // load's descriptor, and with it of its lock.
                zu::durable_test::SaveInChild save(
                    [&] {
                        ::close(go[1]);
                        char c = 0;
                        if (::read(go[0], &c, 1) != 1) ::_exit(6);
                        kind.save(path);
                    },
                    uid, gid);
                ::close(go[0]);
                bool released = false;
                Outcome saved = Outcome::NotStarted;
                const auto release = [&] {
                    released = true;
                    EXPECT_EQ(::write(go[1], "g", 1), 1);
                    if (when == When::BeforeTheLoadLocks)
                        saved = save.wait(std::chrono::seconds(20));
                    else
                        zu::durable_test::waitsForALock(save.pid(), path, std::chrono::seconds(20));
                };
                if (when == When::BeforeTheLoadLocks) {
                    beforeFlock = [&](int fd, int operation) {
                        struct stat st{};
                        if (!released && (operation & LOCK_SH) && ::fstat(fd, &st) == 0 && sameFile(st, damaged))
                            release();
                    };
                } else {
                    beforeUnlink = [&](const char* removed) {
                        if (!released && path == removed) release();
                    };
                }
                EXPECT_FALSE(kind.load(path));
                beforeFlock = nullptr;
                beforeUnlink = nullptr;
                ::close(go[1]);
                EXPECT_TRUE(released);
                if (when == When::WhileTheLoadRemoves) saved = save.wait(std::chrono::seconds(20));
                EXPECT_EQ(saved, Outcome::Saved);
                EXPECT_TRUE(kind.load(path)) << "the save that landed was removed";
                EXPECT_EQ(entries(dir.path()), 1u);
            }
        }
    }
}

// A load in another process may find the file damaged and remove it while
// a save has it open: as the save first looks at what it opened, or, for a
// file with a second name (written in place), as it locks it. The save then
// ends with its data under the name, never in the removed file.
TEST(Storage, ASaveEndsWithItsDataUnderTheNameWhateverALoadRemoves) {
    using zu::durable_test::Outcome;
    enum class When { AsTheSaveLooksAtIt, AsTheSaveLocksIt };
    const struct {
        const char* what;
        bool secondName;
        When when;
    } cases[] = {
        {"one name, removed as the save looks at it", false, When::AsTheSaveLooksAtIt},
        {"a second name, removed as the save looks at it", true, When::AsTheSaveLooksAtIt},
        {"a second name, removed as the save locks it", true, When::AsTheSaveLocksIt},
    };
    for (const Saver& kind : savers()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ScratchFolder dir;
            const std::string path = dir / "s";
            ScratchFolder::write(path, Bytes(100, 7));  // no check value fits
            const struct stat damaged = statOf(path);
            if (c.secondName) {
                ASSERT_EQ(::link(path.c_str(), (dir / "second").c_str()), 0);
            }
            bool removed = false;
            // Once, on the save's own descriptor of the damaged file (loads
            // read theirs).
            const auto removeNow = [&](int fd) {
                if (removed || (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) return;
                removed = true;  // before the calls below come back here
                struct stat st{};
                if (::fstat(fd, &st) != 0 || !sameFile(st, damaged)) {
                    removed = false;
                    return;
                }
                zu::durable_test::SaveInChild load(
                    [&] {
                        if (kind.load(path) || File::exists(path)) throw std::runtime_error("not removed");
                    },
                    ::geteuid(), ::getegid());
                EXPECT_EQ(load.wait(std::chrono::seconds(20)), Outcome::Saved) << "the load removed the file";
            };
            if (c.when == When::AsTheSaveLooksAtIt)
                beforeFstat = removeNow;
            else
                beforeFlock = [&](int fd, int operation) {
                    if (operation & LOCK_EX) removeNow(fd);
                };
            EXPECT_NO_THROW(kind.save(path));
            beforeFstat = nullptr;
            beforeFlock = nullptr;
            EXPECT_TRUE(removed);
            EXPECT_TRUE(kind.load(path)) << "the saved data is under no name";
        }
    }
}

// A save's new file stays locked until it has taken its place: another
// save that runs while the first is in its last step (paused as it locks
// the file it replaces against a load's removal) takes it for no leftover.
TEST(Storage, ASaveInItsLastStepKeepsItsNewFile) {
    using zu::durable_test::Outcome;
    ScratchFolder dir;
    const std::string path = dir / "s";
    ScratchFolder::write(path, {1, 2, 3});
    const struct stat old = statOf(path);
    int paused[2], resume[2];
    ASSERT_EQ(::pipe2(paused, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(resume, O_CLOEXEC), 0);
    const Bytes mine = {'m', 'i', 'n', 'e'};
    zu::durable_test::SaveInChild other(
        [&] {
            bool once = false;
            beforeRecordLock = [&](int fd, short) {
                struct stat st{};
                if (once || ::fstat(fd, &st) != 0 || !sameFile(st, old)) return;
                once = true;
                char c = 0;
                if (::write(paused[1], "p", 1) != 1 || ::read(resume[0], &c, 1) != 1) ::_exit(6);
            };
            zu::DurableFile file(path);
            if (!file.isOpen() || !file.write(mine.data(), mine.size()) || !file.commit()) ::_exit(1);
        },
        ::geteuid(), ::getegid());
    pollfd ready{paused[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the other save did not reach its last step";
    zu::utilkit::io::Storage(path).save(kCheckText);
    EXPECT_EQ(entries(dir.path()), 2u) << "the other save's new file was removed";
    EXPECT_EQ(::write(resume[1], "r", 1), 1);
    EXPECT_EQ(other.wait(std::chrono::seconds(20)), Outcome::Saved);
    EXPECT_EQ(ScratchFolder::read(path), mine);
    EXPECT_EQ(entries(dir.path()), 1u);
    for (const int fd : {paused[0], paused[1], resume[0], resume[1]}) ::close(fd);
}

// A load looks the path up once, as a path only, and makes every check on
// what it found: it does not look at the path first, which a name swapped
// meanwhile would fool, and opens the file through that lookup.
TEST(Storage, ALoadOpensThePathOnceAndLooksAtNothingElse) {
    const std::vector<std::string> once = {"open " + std::to_string(O_PATH | O_CLOEXEC)};
    for (const Saver& kind : savers()) {
        ScratchFolder dir;
        const std::string path = dir / "s";
        kind.save(path);
        const PathCalls calls(path);
        EXPECT_TRUE(kind.load(path));
        EXPECT_EQ(calls.seen(), once);
    }
}

// A stored file the load would have to hold more than 64 MiB of is not
// read: the load answers false at once and keeps it. Up to that it is
// read, and found damaged here. The files are sparse: nothing is written.
TEST(Storage, ALoadHoldsNoMoreThanItsBound) {
    const struct {
        std::uint64_t size;
        bool read;
    } cases[] = {{zu::FileToLoad::kMostHeld, true}, {zu::FileToLoad::kMostHeld + 1, false}};
    const std::vector<Saver> kinds = savers();
    for (const Saver& kind : kinds) {
        for (const auto& c : cases) {
            // Reading 64 MiB once is enough to show where the bound lies.
            if (c.read && &kind != &kinds.front()) continue;
            SCOPED_TRACE(c.size);
            ScratchFolder dir;
            const std::string path = dir / "s";
            ScratchFolder::write(path, {});
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
            EXPECT_FALSE(kind.load(path));
            EXPECT_EQ(File::exists(path), !c.read) << (c.read ? "the damaged file stays" : "removed unread");
        }
    }
}

// A save holds the bound its load holds, the check value included: what a
// load would refuse to read is not saved (a data write error, in each
// class's words) and the file keeps its old content; up to the bound the
// save loads back.
TEST(Storage, ASaveHoldsNoMoreThanItsLoadHolds) {
    const Bytes old = {1, 2, 3};
    const struct {
        const char* what;
        std::function<void(const std::string&, const Bytes&)> save;
        std::function<bool(const std::string&, Bytes&)> load;
        std::function<std::string(const std::string&)> refusal;
    } kinds[] = {
        {"io", [](const std::string& p, const Bytes& b) { zu::utilkit::io::Storage(p).save(b); },
         [](const std::string& p, Bytes& b) { return zu::utilkit::io::Storage(p).load(b); },
         [](const std::string& p) {
             return "save into failed (write error): " + p + " reason: save failed (write data error) " + p;
         }},
        {"plain", [](const std::string& p, const Bytes& b) { zu::utilkit::Storage(p).save(b); },
         [](const std::string& p, Bytes& b) { return zu::utilkit::Storage(p).load(b); },
         [](const std::string& p) { return "save into failed (write error): " + p; }},
    };
    const std::size_t most = static_cast<std::size_t>(zu::FileToLoad::kMostHeld) - 4;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.what);
        ScratchFolder dir;
        const std::string path = dir / "s";
        kind.save(path, old);
        Bytes data(most + 1, 7);
        std::string error;
        try {
            kind.save(path, data);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, kind.refusal(path));
        Bytes back;
        EXPECT_TRUE(kind.load(path, back));
        EXPECT_EQ(back, old) << "the old content stays";
        EXPECT_EQ(entries(dir.path()), 1u) << "no temporary left";
        data.resize(most);
        EXPECT_NO_THROW(kind.save(path, data));
        EXPECT_TRUE(kind.load(path, back));
        EXPECT_EQ(back.size(), most);
    }
}

TEST(Storage, ALoadNeverReadsASaveInPlaceMidway) {
    for (const Saver& saver : savers()) zu::durable_test::expectSavesAndLoadsNeverOverlap(saver);
}

TEST(Storage, ALockHeldForEverFailsASaveOrALoadInTime) {
    for (const Saver& saver : savers()) zu::durable_test::expectALockHeldForEverFailsInTime(saver);
}

// A load of what is not a regular file answers false at once and leaves
// the data as it was.
TEST(Storage, ALoadLeavesWhatIsNotARegularFileAndNeverWaitsOnIt) {
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "io");
        zu::durable_test::expectALoadLeavesWhatIsNotARegularFile([plain](const std::string& path) {
            Bytes data = {9};
            const bool loaded =
                plain ? zu::utilkit::Storage(path).load(data) : zu::utilkit::io::Storage(path).load(data);
            return !loaded && data == Bytes{9};
        });
    }
}

// A save far larger than a FIFO holds waits for its reader as long as the
// reader reads; a reader that goes away midway fails the save, and the
// process that saves lives on.
TEST(Storage, ALongSaveIntoAFifoFollowsItsReader) {
    using zu::durable_test::Outcome;
    const Bytes data(1 << 20, 7);
    for (const bool readerStays : {true, false}) {
        SCOPED_TRACE(readerStays ? "the reader reads it all" : "the reader leaves");
        ScratchFolder dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        zu::durable_test::SaveInChild child(
            [&] {
                ::close(reader);  // the child's copy would keep the FIFO read
                zu::utilkit::io::Storage(fifo).save(data);
            },
            ::geteuid(), ::getegid());
        Bytes got;
        pollfd ready{reader, POLLIN, 0};
        while (::poll(&ready, 1, 20000) == 1) {
            std::uint8_t block[4096];
            const ssize_t n = ::read(reader, block, sizeof block);
            if (n <= 0) break;  // the saver closed the FIFO
            got.insert(got.end(), block, block + n);
            if (!readerStays) break;
        }
        ::close(reader);
        EXPECT_EQ(child.wait(std::chrono::seconds(20)), readerStays ? Outcome::Saved : Outcome::Failed);
        if (readerStays) {
            EXPECT_EQ(got, concat(data, {0xF7, 0x7E, 0xF6, 0xA4}));
        }
        struct stat st{};
        EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }
}

struct JournalFixture : ::testing::Test {
    ScratchFolder dir;
    std::string file = dir / "config.bin", journalPath = dir / "config.jrn", temp = dir / "config.tmp";
    FileJournal journal{file, journalPath, temp};
};

TEST_F(JournalFixture, PutsBackTheContentOfAnInterruptedRewrite) {
    journal.check();  // no journal: nothing happens
    ScratchFolder::write(file, {1, 2, 3, 4});
    journal.backup();
    EXPECT_TRUE(journal.exists());
    EXPECT_FALSE(journal.existsTemp());
    const Bytes header = {static_cast<std::uint8_t>(file.size()), 0, 0, 0};
    EXPECT_EQ(ScratchFolder::read(journalPath), concat(concat(header, Bytes(file.begin(), file.end())), {1, 2, 3, 4}));

    ScratchFolder::write(file, {9, 9});  // the rewrite, cut short
    journal.check();
    EXPECT_EQ(ScratchFolder::read(file), Bytes({1, 2, 3, 4}));
    EXPECT_FALSE(journal.exists());

    journal.backup();
    ScratchFolder::write(file, {5});  // the rewrite, done
    journal.remove();
    journal.check();
    EXPECT_EQ(ScratchFolder::read(file), Bytes({5}));
}

// Smaller than a stream's buffer, larger than the limit: a copy that only
// fails when its last block is written at the end must fail all the same.
TEST_F(JournalFixture, ACopyThatCannotBeWrittenWholeIsNeverTakenAsComplete) {
    Bytes content(3000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    ScratchFolder::write(file, content);
    {
        FileSizeLimit limit(1024);
        EXPECT_THROW(journal.backup(), IOException);
    }
    EXPECT_FALSE(journal.exists());
    EXPECT_FALSE(journal.existsTemp());
    journal.check();  // no journal: nothing is put back
    EXPECT_EQ(ScratchFolder::read(file), content);

    // Putting it back cannot finish: the file stays as it is, and so does
    // the journal, for the next check().
    journal.backup();
    ScratchFolder::write(file, {9});
    {
        FileSizeLimit limit(1024);
        try {
            journal.restore();
            FAIL() << "no error";
        } catch (const IOException& e) {
            EXPECT_STREQ(e.what(), "write error");
        }
    }
    EXPECT_EQ(ScratchFolder::read(file), Bytes({9}));
    EXPECT_TRUE(journal.exists());
    journal.check();
    EXPECT_EQ(ScratchFolder::read(file), content);
    EXPECT_FALSE(journal.exists());
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

// Putting the content back is a save like the storage's: through a link,
// with the file's mode.
TEST_F(JournalFixture, PutsTheContentBackThroughALinkWithTheFilesMode) {
    const std::string real = dir / "real.bin";
    ScratchFolder::write(real, {1, 2, 3});
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("real.bin", file.c_str()), 0);
    journal.backup();
    ScratchFolder::write(file, {9});
    journal.check();
    EXPECT_TRUE(isLink(file));
    EXPECT_EQ(ScratchFolder::read(real), Bytes({1, 2, 3}));
    EXPECT_EQ(statOf(real).st_mode & 07777, 0600u);
    EXPECT_EQ(entries(dir.path()), 2u);  // the link and its file
}

// A new journal takes the old one's owner, group and mode together, or
// none of them: a user who may not give it the old owner leaves it as a
// stream makes it, not another user's mode on this user's file.
TEST_F(JournalFixture, ANewJournalTakesAllOfTheOldOnesOwnerAndModeOrNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may make a journal another user cannot take over";
    using zu::durable_test::Outcome;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ScratchFolder::write(file, {1, 2, 3});
    ScratchFolder::write(journalPath, {9});
    ASSERT_EQ(::chmod(journalPath.c_str(), 0640), 0);
    zu::durable_test::SaveInChild child(
        [&] {
            ::umask(002);
            journal.backup();
        },
        zu::durable_test::otherUid(), zu::durable_test::otherGid());
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), Outcome::Saved);
    const struct stat st = statOf(journalPath);
    EXPECT_EQ(st.st_uid, zu::durable_test::otherUid());
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    ScratchFolder::write(file, {9});
    journal.check();
    EXPECT_EQ(ScratchFolder::read(file), Bytes({1, 2, 3}));
}

// A journal names its file as the backup spelled it; another spelling of
// the same file, or of its path once the file is gone, takes it back.
TEST_F(JournalFixture, PutsTheContentBackUnderAnySpellingOfTheSamePath) {
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "via").c_str()), 0);
    boost::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string backupAs, checkAs;
        bool fileGone;
    };
    const Case cases[] = {
        {dir.path() + "/./config.bin", file, false},
        {file, dir.path() + "//config.bin", false},
        {dir / "via/config.bin", file, false},
        {file, dir / "sub/../config.bin", false},
        {dir.path() + "/./config.bin", file, true},
        {file, dir / "via/config.bin", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backupAs + " then " + c.checkAs + (c.fileGone ? ", file gone" : ""));
        ScratchFolder::write(file, {1, 2, 3});
        FileJournal(c.backupAs, journalPath, temp).backup();
        if (c.fileGone)
            boost::filesystem::remove(file);
        else
            ScratchFolder::write(file, {9});
        FileJournal(c.checkAs, journalPath, temp).check();
        EXPECT_EQ(ScratchFolder::read(file), Bytes({1, 2, 3}));
        EXPECT_FALSE(journal.exists());
    }
}

TEST_F(JournalFixture, RefusesAJournalForAnotherFile) {
    const std::string other = dir / "other.bin";
    ScratchFolder::write(other, {7});
    FileJournal foreign(other, journalPath, temp);
    foreign.backup();
    ScratchFolder::write(file, {1});
    EXPECT_THROW(journal.restore(), IOException);
    EXPECT_EQ(ScratchFolder::read(file), Bytes({1}));
    EXPECT_EQ(ScratchFolder::read(other), Bytes({7}));
}

TEST_F(JournalFixture, RemovesFilesAndALeftoverTemporary) {
    try {
        journal.removeFile(temp);
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't remove file " + temp + ". File not exists!");
    }
    try {
        journal.backup();
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "open error. file: " + file);  // no protected file
    }
    EXPECT_FALSE(journal.exists());
    journal.checkTemp();
    EXPECT_FALSE(journal.existsTemp());
    ScratchFolder::write(temp, {1});
    journal.checkTemp();
    EXPECT_FALSE(journal.existsTemp());
    ScratchFolder::write(temp, {1});
    EXPECT_TRUE(journal.removeFile(temp));
}

}  // namespace
