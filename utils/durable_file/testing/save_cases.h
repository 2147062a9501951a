#pragma once
// The files a durable save must leave as what they are: FIFOs, devices,
// files with a second name, other users' files and files in folders the
// saver may not write. Each saver of the utility libraries runs them all.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <cstddef>
#include <string>
#include <vector>

namespace zu {
namespace durable_test {

using Bytes = std::vector<std::uint8_t>;

// One way to save a file: save(path) writes `content` there and throws when
// it cannot; saveLarge(path) writes some 100,000 bytes; load(path) reads the
// file back, true when it holds `content` whole; openFailure(path) is the
// text of what a save that cannot open its file throws.
struct Saver {
    std::function<void(const std::string& path)> save;
    Bytes content;
    std::function<void(const std::string& path)> saveLarge = nullptr;
    std::function<bool(const std::string& path)> load = nullptr;
    std::function<std::string(const std::string& path)> openFailure = nullptr;
};

enum class Outcome { Saved, Failed, Died, Hung, NotStarted };
void PrintTo(Outcome outcome, std::ostream* out);

// A save run in a child process, as the given user (the test itself runs as
// root where it may switch users), so a save that hangs or kills its
// process cannot take the test with it.
class SaveInChild {
public:
    SaveInChild(const std::function<void()>& save, uid_t uid, gid_t gid);
    // Killed and Hung when it has not ended within the bound.
    Outcome wait(std::chrono::milliseconds bound);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A file system mounted for as long as it lives (root only).
class Mount {
public:
    Mount(const std::string& source, const std::string& at, const char* type, unsigned long flags,
          const char* options);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

// The names in a folder, so a test sees that no temporary file is left.
std::size_t entries(const std::string& folder);

// The other user: nobody.
uid_t otherUid();
gid_t otherGid();

// How long a save or a load waits for a file's lock, set for the processes
// a test starts while it lives.
class LockWait {
public:
    explicit LockWait(std::chrono::milliseconds wait);
    ~LockWait();
    LockWait(const LockWait&) = delete;
    LockWait& operator=(const LockWait&) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

// True once the process waits for the lock of the file at path: it holds
// the file open and sits in a pause between tries; false when it ends
// first or the bound passes.
bool waitsForALock(pid_t pid, const std::string& path, std::chrono::milliseconds bound);

// Every case, each in a fresh folder; the cases that need root to be set up
// are left out when the test does not run as root, and the test is then
// reported skipped, naming them.
void expectSaveKeepsWhatTheFileIs(const Saver& saver);

// A new file has the mode a file stream gives it, whatever the umask.
void expectNewFileHasTheStreamsMode(const Saver& saver);

// Names as long as the system takes, and a chain of as many links as it
// follows, are saved; one link more is refused, as the system refuses it.
void expectSaveTakesWhatTheSystemTakes(const Saver& saver);

// On a full disk, a save that fails leaves the old content, wherever it
// writes (root only: the disk is a small file system mounted for the test).
void expectFullDiskLeavesTheOldContent(const Saver& saver);

// A load never reads a save in place midway, and a save in place waits for
// a load that is reading.
void expectSavesAndLoadsNeverOverlap(const Saver& saver);

// Locks that another process takes on its own descriptor and never lets
// go. Those a reader may take (shared or exclusive, on its read-only
// descriptor): a save in place fails in time with its open failure and
// leaves the file as it was, a save that replaces the file is not held by
// them at all, and a load fails in time. The record lock of a process that
// may write the file fails a save that replaces it in time, at its end,
// leaving the file as it was.
void expectALockHeldForEverFailsInTime(const Saver& saver);

// A save killed midway leaves its new file beside the path; the next save
// of the path removes it, and any other such file whose save has ended,
// but never the new file of a save still running in another process, be it
// writing or just making that file. Names that only look like such files
// stay, and so do a user's regular files under the very names a save gives
// its new file.
void expectTheNextSaveRemovesWhatKilledSavesLeft(const Saver& saver);

// What is not a regular file holds no stored data: a FIFO without a writer
// or with one, a device as /dev/zero is, a link to such a device. A load of
// it fails at once, as for a file that cannot be opened: it neither opens
// it nor reads it, and removes nothing. `refused(path)` loads the path and
// tells whether the load failed that way. Each load runs in a child that is
// killed when it has not ended in time, so a load that waits or reads
// without end fails the case instead of hanging the test.
void expectALoadLeavesWhatIsNotARegularFile(const std::function<bool(const std::string& path)>& refused);

}  // namespace durable_test
}  // namespace zu
