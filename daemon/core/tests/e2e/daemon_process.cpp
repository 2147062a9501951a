/*
 * Starts the daemon program as a child process in a fresh temporary folder, with the setup's files
 * copied in, its environment and its arguments, on a loopback port found free just before.
 * Start-up is tried up to five times, since a child that exits before it accepts lost its port to
 * another process. Once started, the process is probed by non-blocking waitpid, by /proc files and
 * by reading the journal from its folder. The destructor ends the process, escalating from SIGTERM
 * to SIGKILL, and then removes the folder. runCommand runs a shell line in a process group of its
 * own, gathers its standard output until a time bound, and kills the whole group if the command
 * outlives that bound.
 */
#include "daemon_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;

namespace zu {
namespace tq {
namespace testing {

namespace {

// Binding port 0 makes the kernel choose an unused port, which getsockname reads back; 0 comes
// back when either call fails. The port is only free at this moment and is released again on
// close.
int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// True when a connect succeeds, that is, when something already listens on the port.
bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

namespace {
// Only the files and arguments are set, so the environment keeps DaemonSetup's three test
// variables.
DaemonSetup withTestDump(const std::string& testDump, const std::vector<std::string>& extraArgs) {
    DaemonSetup setup;
    setup.files.emplace_back(testDump, "testdump.json");
    setup.arguments = extraArgs;
    return setup;
}
}  // namespace

DaemonProcess::DaemonProcess(const std::string& program, const std::string& testDump,
                             const std::vector<std::string>& extraArgs)
    : DaemonProcess(program, withTestDump(testDump, extraArgs)) {}

// Each target's parent folders are made first, so a relative name such as "a/b.json" can be
// copied. If all five attempts fail, pid_ stays -1 and running() is false.
DaemonProcess::DaemonProcess(const std::string& program, const DaemonSetup& setup)
    : setup_(setup), folder_((fs::temp_directory_path() / fs::unique_path("tqd-e2e-%%%%-%%%%")).string()) {
    fs::create_directories(folder_);
    for (const auto& file : setup_.files) {
        const fs::path target = fs::path(folder_) / file.second;
        fs::create_directories(target.parent_path());
        fs::copy_file(file.first, target);
    }
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) startOnce(program);
}

bool DaemonProcess::startOnce(const std::string& program) {
    port_ = freePort();
    const std::string portText = std::to_string(port_);
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env = setup_.environment;
    // The match is on the "NAME=" prefix. For example, a setup entry "ASAN_OPTIONS=x" keeps the
    // test's own ASAN_OPTIONS from being appended, while "ASAN_OPTIONSX=1" does not.
    const auto setByTest = [this](const std::string& name) {
        for (const auto& e : setup_.environment)
            if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
        return false;
    };
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LD_LIBRARY_PATH"})
        if (const char* v = std::getenv(keep); v && !setByTest(keep)) env.push_back(std::string(keep) + "=" + v);
    // The pointers refer to strings in env and args, which outlive the fork, so the child calls
    // execve without allocating.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {program, "--ip_addr", "127.0.0.1", "--tcp_port", portText};
    args.insert(args.end(), setup_.arguments.begin(), setup_.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string log = folder_ + "/daemon.out";
    // O_CLOEXEC keeps this descriptor out of the exec'd program. The dup2 copy on descriptor 1
    // does not carry the flag. If the open fails, the child keeps the test's standard output.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit status 127 from any setup step makes the parent's waitpid see an early end, and the
        // attempt is repeated.
        if (::chdir(folder_.c_str()) != 0) ::_exit(127);
        if (out >= 0) ::dup2(out, 1);
        // The daemon starts with the standard descriptors only, so every
        // other one it holds is its own.
        ::close_range(3, ~0U, 0);
        if (setup_.maxDescriptors > 0) {
            // Soft and hard limits are set alike, so the daemon cannot raise the soft limit again.
            const rlimit limit{setup_.maxDescriptors, setup_.maxDescriptors};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    // Generous: a loaded machine with sanitizers starts slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms. A child that is still alive at the deadline is killed and reaped, and
    // false is returned.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended: the port was taken
        if (accepts(port_)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// waitpid gives 0 while the child runs. Once it has ended and been reaped here, later calls get -1
// and still return false.
bool DaemonProcess::alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// With no process this counts as stopped. On time-out pid_ is kept, so the destructor can still
// kill the process.
bool DaemonProcess::stop(int signal, int withinMs) {
    if (pid_ <= 0) return true;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            endedBySignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            pid_ = -1;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// atol skips the spaces after the tag. For example, "VmRSS:   10240 kB" gives 10240. A missing
// file, such as for pid -1, gives 0.
long DaemonProcess::residentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// fdinfo gives "flags:" in octal, hence std::oct. Descriptors 0 to 2 are skipped. An unreadable
// folder gives an empty list.
std::vector<std::string> DaemonProcess::descriptorsKeptOnExec() const {
    std::vector<std::string> kept;
    const std::string proc = "/proc/" + std::to_string(pid_);
    boost::system::error_code ec;
    for (fs::directory_iterator it(proc + "/fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string fd = it->path().filename().string();
        if (std::atoi(fd.c_str()) <= 2) continue;
        std::ifstream in(it->path().string());
        std::string key;
        unsigned long flags = 0;
        while (in >> key)
            if (key == "flags:") {
                in >> std::oct >> flags;
                break;
            }
        // A vanished descriptor gives an empty target rather than an error.
        if (flags & O_CLOEXEC) continue;
        boost::system::error_code gone;
        kept.push_back(fd + " -> " + fs::read_symlink(proc + "/fd/" + fd, gone).string());
    }
    return kept;
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !stop(SIGTERM, 5000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    boost::system::error_code ec;
    fs::remove_all(folder_, ec);
}

// A journal not yet written gives no lines.
std::vector<std::string> DaemonProcess::journalLines() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ + "/journals/tqd.journal");
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

int runCommand(const std::string& command, std::string& output, std::chrono::seconds bound) {
    output.clear();
    int fromCommand[2];
    // The read end must not reach the shell's children. Otherwise end of stream would wait for
    // them too.
    if (::pipe2(fromCommand, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fromCommand[0]);
        ::close(fromCommand[1]);
        return -1;
    }
    // setpgid is called in both the child and the parent, so the group exists before kill(-pid)
    // whichever process runs first.
    if (pid == 0) {
        // A process group of its own, so that a command outliving its bound
        // is ended with everything it started.
        ::setpgid(0, 0);
        ::dup2(fromCommand[1], 1);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fromCommand[1]);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    // Rounding up keeps 0.3 ms left from counting as 0, which would end the loop early.
    const auto msLeft = [&deadline] {
        return std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    std::array<char, 4096> buffer;
    for (;;) {
        pollfd readable{fromCommand[0], POLLIN, 0};
        // Each poll waits at most 60 s. A return of 0 with time still left goes round again.
        const int ready = ::poll(&readable, 1, static_cast<int>(std::min<long long>(msLeft(), 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (ready == 0 && msLeft() == 0)) break;
        if (ready == 0) continue;
        const ssize_t n = ::read(fromCommand[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of stream, meaning every writer has closed.
        if (n <= 0) break;
        output.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fromCommand[0]);
    // It may have closed its output and still run.
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && msLeft() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended < 0) return -1;
    if (ended == 0) {
        ADD_FAILURE() << "\"" << command << "\" still ran after " << bound.count() << " s; it was killed";
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return kKilledAtBound;
    }
    // A command ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing
}  // namespace tq
}  // namespace zu
