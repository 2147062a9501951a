#include "zu/process/waitable_system.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "wait_child.h"
#include "zu/process/proc.h"

namespace zu {
namespace process {

namespace {

int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kNoExitStatus;
}

// After fork, in the child: only calls that are safe there.
[[noreturn]] void runShell(const char* line) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", line, static_cast<char*>(nullptr));
    ::_exit(127);
}

}  // namespace

WaitableSystem::WaitableSystem(const std::string& processName, const std::string& command, int timeout,
                               Priority priority)
    : timeout_(timeout), processName_(processName), command_(command), priority_(priority) {
    run();
}

WaitableSystem::WaitableSystem(const std::string& command, int timeout, Priority priority)
    : WaitableSystem(std::string(), command, timeout, priority) {}

WaitableSystem::~WaitableSystem() = default;

void WaitableSystem::run() {
    const std::string line = priority_ == Priority::Low ? "nice -n 19 " + command_ : command_;
    if (timeout_ <= 0) {
        // Not waited for: started through an intermediate process that ends
        // at once, so the system reaps the command and no zombie is left.
        const pid_t middle = ::fork();
        if (middle == 0) {
            if (::fork() == 0) runShell(line.c_str());
            ::_exit(0);
        }
        int status = 0;
        if (middle > 0) waitFor(middle, status, 0);
        killByName();
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) runShell(line.c_str());
    if (pid < 0) return;
    ::setpgid(pid, pid);  // also here, so the kill below never misses the group
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    int status = 0;
    for (;;) {
        const pid_t r = waitFor(pid, status, WNOHANG);
        if (r == pid) {
            retCode_ = statusCode(status);
            return;
        }
        if (r < 0) return;  // somebody else reaped it: no status to give
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    if (waitFor(pid, status, 0) == pid && WIFEXITED(status)) retCode_ = statusCode(status);  // ended just in time
    // The group holds this run only: an earlier run, or a process the
    // command moved out of its group, is found by name.
    killByName();
}

// Every process of the name whose command line holds the command text: an
// earlier run of the command still going, and this one where it got that
// far. Each is given a moment to go.
void WaitableSystem::killByName() const {
    if (processName_.empty()) return;
    std::vector<ProcDescr> found;
    Proc::getProcessCollectionByName(processName_, found);
    for (const ProcDescr& p : found) {
        if (p.commandLine.find(command_) == std::string::npos) continue;
        p.kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

int WaitableSystem::getRetCode() const { return retCode_; }

}  // namespace process
}  // namespace zu
