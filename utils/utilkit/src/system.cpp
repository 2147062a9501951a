/*
 * exec runs a shell command through a runner that can be replaced for the whole process, falling
 * back to std::system when none is set. setRunner swaps the runner under a mutex and returns the
 * previous one, so a caller can restore it later. getOsVersion forks a child that runs /bin/uname
 * -a with its stdout on a pipe and returns what it printed, or an empty string when the pipe or
 * the fork fails.
 */
#include "zu/utilkit/system.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zu {
namespace utilkit {

namespace {

std::mutex& runnerMutex() {
    static std::mutex mutex;
    return mutex;
}

System::Runner& currentRunner() {
    static System::Runner runner;
    return runner;
}

}  // namespace

int System::runShell(const std::string& command) {
    return std::system(command.c_str());
}

int System::exec(const std::string& command) {
    Runner runner;
    {
        std::lock_guard<std::mutex> lock(runnerMutex());
        // The runner is copied under the lock, so a setRunner during the command does not affect
        // it.
        runner = currentRunner();
    }
    // Called outside the lock: a command may take long, and a runner may
    // itself call exec().
    if (!runner) return runShell(command);
    return runner(command);
}

System::Runner System::setRunner(Runner runner) {
    std::lock_guard<std::mutex> lock(runnerMutex());
    Runner previous = std::move(currentRunner());
    currentRunner() = std::move(runner);
    return previous;
}

}  // namespace utilkit
}  // namespace zu

std::string getOsVersion() {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other programs; the copy dup2 makes on stdout does not carry
    // the flag, so uname still inherits it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string();
    }
    if (pid == 0) {
        while (::dup2(fds[1], STDOUT_FILENO) < 0 && errno == EINTR) {
        }
        ::close(fds[0]);
        ::close(fds[1]);
        char* const argv[] = {const_cast<char*>("uname"), const_cast<char*>("-a"), nullptr};
        ::execv("/bin/uname", argv);
        ::_exit(1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means end of file, which arrives once the child exits, since the parent
        // closed its own write end first; a read error also ends the loop with the text gathered
        // so far.
        break;
    }
    ::close(fds[0]);
    // Our own child only: another child's status is not ours to take.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return out;
}
