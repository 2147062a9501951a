#pragma once
// Saving a file so that a power cut leaves either the old content or the new
// one, wherever that can be done without changing what the file is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace zu {

// One save of a file, opened as a file stream opens it for writing: a file
// this process may not write is refused, and a new file gets the mode a
// stream gives it (0666 less the umask). Where the path (its links followed)
// names a regular file with one name, or nothing yet, in a folder this
// process may write, and the new file can take the old one's owner, group
// and mode, the content goes into a new file beside it, which commit() syncs
// and renames over it: until then the old file is untouched, and a save
// that is not committed removes its new file. The rename waits only for a
// load that is removing the old file as damaged, under a lock that only a
// process that may write the file can hold (not had in time, the save
// fails): a process that may only read it cannot make such a save fail.
// The new file is locked for as long as its save lives, from before it has
// a name, and named by its own inode number, so the next save of the path
// can tell the new files that saves killed midway left from those still
// being written, and from anyone's file of the same name shape: it removes
// only the first. Anywhere else the file itself is written as it stands,
// so a FIFO or a device stays what it is, a second hard link sees the new
// content, and another user's file keeps its owner; such a save holds the
// file's lock (see FileToLoad) until it ends, and is not opened when that
// lock cannot be had in time (any reader of the file may hold it).
// Whatever a load in another process removes meanwhile, a save ends with
// its data under the name or fails: once it holds the file it opened, that
// file must still have a name and the path must name it, else the save
// starts again.
class DurableFile {
public:
    explicit DurableFile(const std::string& path);
    // The given temporary file, made anew, for a path the caller makes and
    // removes itself; it is always renamed over the path (a link there
    // included), taking the owner, group and mode of what it replaces where
    // it can have all three, else keeping those a stream gives it.
    DurableFile(const std::string& path, const std::string& temporary);
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;

    // False when the file could not be opened: among others a FIFO that no
    // process reads, which is refused at once rather than waited on.
    bool isOpen() const { return fd_ >= 0; }
    // Room on the disk for the whole new content, taken before a byte of
    // the file changes: false, with the file as it was, when it cannot be had.
    bool reserve(std::uint64_t length);
    // All of the bytes, or false.
    bool write(const void* data, std::size_t length);
    bool commit();

private:
    enum class Opened { Yes, No, Again };
    Opened open(const std::string& path, bool first);
    bool makeTemporary();
    bool makeNamedTemporary();
    void discard();

    std::string path_;
    std::string temporary_;  // empty when writing in place
    int fd_ = -1;
    bool regular_ = false;
    std::uint64_t written_ = 0;
};

// A stored file opened for a load. Only a regular file is read: a FIFO or
// a device holds no stored data, and is refused without being opened (its
// name is looked up as a path only), so it is neither waited on nor read
// and a writer waiting on a FIFO is not woken. The name is looked up once;
// the regular file found is opened through that lookup, and every check is
// made on it once its lock is held, so what was checked is what is read.
// The lock keeps a save in place from writing while the file is read, and
// a load from reading a save in place midway; a save by rename does not
// wait for it (the load reads the file it opened, whatever the name holds
// by then). Any reader of a file may hold that lock, so the wait is
// bounded: 5 s, or the milliseconds that ZU_FILE_LOCK_WAIT_MS gives, 30 s
// at most. Reads stop at the size the file had once the lock was held.
class FileToLoad {
public:
    // The most a load holds in memory: no stored file of this system comes
    // near it, and a device with little memory must not give all of it to
    // one file.
    static constexpr std::uint64_t kMostHeld = std::uint64_t(64) << 20;

    explicit FileToLoad(const std::string& path);
    ~FileToLoad();
    FileToLoad(const FileToLoad&) = delete;
    FileToLoad& operator=(const FileToLoad&) = delete;

    // False when the path names no regular file, or its lock was not had
    // in time: the load fails, and nothing was read.
    bool isOpen() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }
    // All of the bytes, or false.
    bool read(void* data, std::size_t length);
    // Everything not read yet; false, with the text as it was, where that
    // is more than kMostHeld or memory runs out.
    bool readRest(std::string& text);
    bool readRest(std::vector<std::uint8_t>& bytes);
    // Removes the file that was read, only where the path still names this
    // very file itself, under a lock that keeps any save from renaming its
    // new file over the name meanwhile. That lock is taken only where this
    // process may write the file, and only when it is free at once: else
    // the file stays. A link is neither followed nor removed. True when it
    // was removed.
    bool removeIfStillNamed(const std::string& path);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t read_ = 0;
};

// Where a test sets it, called once a save's new file has its name (and
// its lock).
extern void (*afterTemporaryMadeForTests)(const std::string& temporary);
// Where a test sets it, saves make their new files as on a file system
// that cannot make a file without a name.
extern bool namedFromTheStartForTests;

// The file a path finally names, its links followed (a relative one from
// the link's own folder); a dangling link names the file it would make.
// `exists` tells whether that file is there, and `st` is then what it is.
// False for a loop of links, or one too long.
bool followLinks(const std::string& path, std::string& target, struct stat& st, bool& exists);

}  // namespace zu
