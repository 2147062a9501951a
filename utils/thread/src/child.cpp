#include "zu/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "wait_child.h"

#include <boost/asio/io_context.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/thread/lock_guard.hpp>

namespace zu {
namespace process {

namespace {

using Guard = boost::lock_guard<boost::recursive_mutex>;

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

// After fork, in the child: only calls that are safe there, and the
// argument vector made before the fork.
[[noreturn]] void becomeProgram(const int in[2], const int out[2], bool pipes, bool stderrToStdout,
                                char* const argv[]) {
    if (pipes) {
        if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0) ::_exit(kNoExitStatus);
        closeAll({in[0], in[1], out[0], out[1]});
        // Only into the output pipe: without pipes the program keeps the
        // standard error it inherits.
        if (stderrToStdout && ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(kNoExitStatus);
    }
    ::execv(argv[0], argv);
    ::_exit(kNoExitStatus);
}

}  // namespace

Child::Child(boost::filesystem::path program, const std::string& arguments, boost::asio::io_context* ioContext,
             bool pipes, bool detached, bool stderrToStdout, bool nonBlockingRead)
    : program_(std::move(program)), arguments_(arguments), pipes_(pipes), detached_(detached),
      stderrToStdout_(stderrToStdout), nonBlockingRead_(nonBlockingRead) {
    try {
        startChild(ioContext);
    } catch (...) {
        pid_ = -1;  // the object stays without a child
    }
}

void Child::startChild(boost::asio::io_context* ioContext) {
    argumentList_ = boost::program_options::split_unix(arguments_, " \t", "'\"", "\\");
    std::vector<std::string> texts;
    texts.push_back(program_.string());
    texts.insert(texts.end(), argumentList_.begin(), argumentList_.end());
    std::vector<char*> argv;
    for (auto& t : texts) argv.push_back(&t[0]);
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, report[2] = {-1, -1};
    if (pipes_ && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
        closeAll({in[0], in[1], out[0], out[1]});
        return;
    }
    if (detached_ && ::pipe2(report, O_CLOEXEC) != 0) {
        closeAll({in[0], in[1], out[0], out[1]});
        return;
    }
    if (ioContext) ioContext->notify_fork(boost::asio::execution_context::fork_prepare);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (detached_) {
            // The intermediate process names the program's pid and ends, so
            // the program is reaped by the system, not by us.
            const pid_t program = ::fork();
            if (program != 0) {
                const ssize_t ignored = ::write(report[1], &program, sizeof program);
                (void)ignored;
                ::_exit(0);
            }
        }
        becomeProgram(in, out, pipes_, stderrToStdout_, argv.data());
    }
    if (ioContext) ioContext->notify_fork(boost::asio::execution_context::fork_parent);
    closeAll({in[0], out[1], report[1]});
    if (pipes_) parentPipes_ = std::make_unique<ProcessPipes>(out[0], in[1], nonBlockingRead_);
    if (pid < 0) {
        closeAll({report[0]});
        return;
    }
    if (!detached_) {
        pid_ = pid;
        return;
    }
    int status = 0;
    waitFor(pid, status, 0);
    pid_t program = -1;
    if (::read(report[0], &program, sizeof program) != static_cast<ssize_t>(sizeof program)) program = -1;
    ::close(report[0]);
    pid_ = program;
}

Child::~Child() {
    Guard guard(lock_);
    if (!detached_ && !terminated_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitFor(pid_, status, 0);  // reaped, so no zombie is left
    }
}

bool Child::isRunning() {
    Guard guard(lock_);
    if (detached_) return true;
    if (terminated_ || pid_ <= 0) return false;
    int status = 0;
    // A stopped child still runs: it is neither ended nor to be left unkilled.
    const pid_t r = waitFor(pid_, status, WNOHANG);
    if (r == 0) return true;
    terminated_ = true;
    exitCode_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : kNoExitStatus;
    return false;
}

int Child::getExitCode() const {
    Guard guard(lock_);
    if (!terminated_) throw std::runtime_error("process is not terminated");
    return exitCode_;
}

bool Child::getExitCode(int& code) const {
    if (detached_) return false;
    Guard guard(lock_);
    code = terminated_ ? exitCode_ : kNoExitStatus;
    return terminated_;
}

Priority Child::getPriority() const {
    if (pid_ <= 0) return Priority::Unavailable;  // 0 would ask about this process
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
    if (nice == -1) return Priority::Unavailable;
    return nice > 0 ? Priority::Low : Priority::Normal;
}

bool Child::setPriority(Priority priority) {
    if (!isRunning()) return false;
    // A detached child reads as running even without a pid; a failed
    // change is not reported either way.
    if (pid_ > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), priority == Priority::Low ? 15 : 0);
    return true;
}

int Child::write(const char* data, int length) const {
    Guard guard(lock_);
    return parentPipes_ ? parentPipes_->write(data, length) : 0;
}

int Child::read(char* buffer, int size) const {
    Guard guard(lock_);
    return parentPipes_ ? parentPipes_->read(buffer, size) : 0;
}

}  // namespace process
}  // namespace zu
