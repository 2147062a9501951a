#pragma once
// Runs the Python stand-in daemon on loopback for one test and reads back
// what it decoded from each request.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zu {
namespace tqc {
namespace testing {

class PythonDaemon {
public:
    // port 0: any free port.
    explicit PythonDaemon(int port = 0);
    ~PythonDaemon();
    PythonDaemon(const PythonDaemon&) = delete;
    PythonDaemon& operator=(const PythonDaemon&) = delete;

    int port() const { return port_; }
    // One JSON line per request received, in order.
    std::vector<std::string> requests() const;
    std::string lastRequest() const;
    // Ends the process at once (closing every connection) and waits for it.
    void kill();

private:
    std::string logPath_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
};

// Ends the daemon when the calls the test's own thread makes while it
// lives have not ended within the bound, which ends their exchanges: a call
// that would wait for ever, or one of many that each wait out their limit,
// then fails the test instead of holding it until ctest kills the program.
class DaemonWatchdog {
public:
    DaemonWatchdog(std::chrono::seconds bound, PythonDaemon& daemon);
    ~DaemonWatchdog();
    DaemonWatchdog(const DaemonWatchdog&) = delete;
    DaemonWatchdog& operator=(const DaemonWatchdog&) = delete;

    // Ends the watch; true when the bound had passed and the daemon was ended.
    bool fired();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool over_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace testing
}  // namespace tqc
}  // namespace zu
