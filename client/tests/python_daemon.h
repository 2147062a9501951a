#pragma once
// Runs the Python stand-in daemon on loopback for one test and reads back
// what it decoded from each request.

#include <string>
#include <sys/types.h>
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

}  // namespace testing
}  // namespace tqc
}  // namespace zu
