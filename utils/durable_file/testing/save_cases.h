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
// it cannot.
struct Saver {
    std::function<void(const std::string& path)> save;
    Bytes content;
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

private:
    pid_t pid_ = -1;
};

// The names in a folder, so a test sees that no temporary file is left.
std::size_t entries(const std::string& folder);

// The other user: nobody.
uid_t otherUid();
gid_t otherGid();

// Every case, each in a fresh folder; the cases that need root to be set up
// are left out when the test does not run as root.
void expectSaveKeepsWhatTheFileIs(const Saver& saver);

}  // namespace durable_test
}  // namespace zu
