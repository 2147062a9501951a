/*
 * Runs the Python test daemon as a child through posix_spawn. The script and schema are found
 * under ZU_SOURCE_DIR, or under the current directory when that is unset. The child's stdin is a
 * pipe whose write end the parent keeps. Its stdout is read once for a "PORT n" line giving the
 * port it bound, which matters when 0 asked for any port. Each request is logged as one line in a
 * mkstemp file that requests() reads back and the destructor deletes. DaemonWatchdog's thread
 * waits on a condition variable up to the bound and kills the daemon unless fired() wakes it
 * first. fired() then joins the thread and reports which of the two happened.
 */
#include "python_daemon.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zu {
namespace tqc {
namespace testing {

PythonDaemon::PythonDaemon(int port) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    const std::string source = root ? root : ".";
    const std::string script = source + "/tools/tq_test_daemon/tq_test_daemon.py";
    const std::string schema = source + "/common/tarvi_reader/flatbuffer/tarvi_reader.fbs";
    char tmpl[] = "/tmp/tq_daemon_log_XXXXXX";
    // mkstemp fills in the X's in place and creates the file. It is closed at once so the daemon
    // can open it by name.
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");  // never the template's own name
    ::close(fd);
    logPath_ = tmpl;

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops its copies of the parent's pipe ends. Otherwise its own in[1] would keep its
    // stdin open after the parent closes stdinFd_.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/python3", script,     "--schema", schema,
                                     "--log",            logPath_, "--port",   portText};
    std::vector<char*> argv;
    // These pointers point into args, which must outlive the spawn call.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // posix_spawn, unlike posix_spawnp, does not search PATH, hence the absolute interpreter path.
    // It returns an error number rather than setting errno.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    if (rc != 0) throw std::runtime_error("posix_spawn");

    FILE* fromDaemon = ::fdopen(out[0], "r");
    char line[128] = {};
    // fgets returns null when the daemon exits before writing. Both fgets and sscanf must succeed,
    // and sscanf must match "PORT " followed by a number.
    if (!fromDaemon || !std::fgets(line, sizeof line, fromDaemon) || std::sscanf(line, "PORT %d", &port_) != 1) {
        if (fromDaemon) std::fclose(fromDaemon);
        // No destructor runs for a failed construction: a caller may try again.
        kill();
        std::remove(logPath_.c_str());
        throw std::runtime_error("the Python daemon did not start");
    }
    std::fclose(fromDaemon);
}

PythonDaemon::~PythonDaemon() {
    kill();
    std::remove(logPath_.c_str());
}

void PythonDaemon::kill() {
    // pid_ is set to -1 below, so a second kill, or the destructor after an explicit kill, does
    // nothing.
    if (pid_ <= 0) return;
    ::close(stdinFd_);  // the daemon exits when its input closes
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> PythonDaemon::requests() const {
    // A log file that is still empty yields an empty vector.
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string PythonDaemon::lastRequest() const {
    const auto lines = requests();
    return lines.empty() ? std::string() : lines.back();
}

DaemonWatchdog::DaemonWatchdog(std::chrono::seconds bound, PythonDaemon& daemon)
    : thread_([this, bound, &daemon] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate form returns true as soon as over_ is set and ignores spurious wakeups.
          // The daemon is killed only when the bound runs out, and the kill happens while holding
          // mutex_.
          if (changed_.wait_for(lock, bound, [this] { return over_; })) return;
          fired_ = true;
          daemon.kill();
      }) {}

// Joining here matters: destroying a std::thread that is still joinable calls std::terminate.
DaemonWatchdog::~DaemonWatchdog() { fired(); }

bool DaemonWatchdog::fired() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        over_ = true;
    }
    changed_.notify_all();
    // After the first join, joinable is false, so a later call only returns the stored flag.
    if (thread_.joinable()) thread_.join();
    // fired_ is read after the join, so the thread's write to it is complete.
    return fired_;
}

}  // namespace testing
}  // namespace tqc
}  // namespace zu
