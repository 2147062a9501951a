#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {

// The one door to the shell for the whole system: reboots, clock settings,
// volume and sound commands all pass through exec().
//
// Tests replace what exec() runs so that no real device command ever starts:
//
//     zu::utilkit::RecordingShell shell;            // installs itself
//     shell.setResult(0);
//     daemon.reboot();
//     EXPECT_EQ(shell.commands(), (std::vector<std::string>{"/sbin/reboot"}));
//     // the destructor puts the previous runner back
//
// or, by hand, System::setRunner([](const std::string& cmd) { ...; return 0; }).
class ZU_UTILKIT_EXPORT System {
public:
    // Takes a command line, returns what system() would: the shell's wait
    // status (exit 3 gives 768), or -1 when no shell could be started.
    using Runner = std::function<int(const std::string& command)>;

    // Runs the command through the current runner (by default the C
    // library's system()) and returns its result unchanged. Blocks until the
    // command ends; no time-out, no journal line.
    static int exec(const std::string& command);

    // Installs the process-wide runner and returns the one it replaces. An
    // empty runner restores the real shell. Safe to call from any thread;
    // a command already running finishes with the runner it started with.
    static Runner setRunner(Runner runner);

    // The real runner: std::system.
    static int runShell(const std::string& command);
};

// A test fake for System::exec: while it lives, every command line is
// recorded (in order, from any thread) instead of run, and exec() returns
// the configured result (0 by default: the command "succeeded").
class RecordingShell {
public:
    RecordingShell()
        : previous_(System::setRunner([this](const std::string& command) {
              std::lock_guard<std::mutex> lock(mutex_);
              commands_.push_back(command);
              return result_;
          })) {}
    ~RecordingShell() { System::setRunner(std::move(previous_)); }
    RecordingShell(const RecordingShell&) = delete;
    RecordingShell& operator=(const RecordingShell&) = delete;

    // The value exec() returns from now on (a wait status, e.g. 256 for exit 1).
    void setResult(int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = result;
    }
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    int result_ = 0;
    System::Runner previous_;
};

}  // namespace utilkit
}  // namespace zu

// The standard output of `/bin/uname -a` (with its line feed), or "" when
// the pipe or the child cannot be made.
ZU_UTILKIT_EXPORT std::string getOsVersion();
