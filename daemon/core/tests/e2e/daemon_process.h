#pragma once

// Runs the real daemon program in test mode from a temporary working folder
// laid out as start-up expects, on a free loopback port.

#include <string>
#include <vector>

namespace zu {
namespace tq {
namespace testing {

class DaemonProcess {
public:
    // program: the tarvi_reader binary; testDump: the file copied in as
    // testdump.json. Every shell command of the daemon is journaled, not run.
    // extraArgs: further command-line options, after the address and port.
    DaemonProcess(const std::string& program, const std::string& testDump,
                  const std::vector<std::string>& extraArgs = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }
    std::vector<std::string> journalLines() const;

    // Whether the process is still alive (not ended by a request).
    bool alive();
    // Resident memory of the process in KiB, 0 when it cannot be read.
    long residentKiB() const;

private:
    bool startOnce(const std::string& program, const std::vector<std::string>& extraArgs);

    std::string folder_;
    int pid_ = -1;
    int port_ = 0;
};

// Runs a command line and returns its exit status and its standard output.
int runCommand(const std::string& command, std::string& output);

}  // namespace testing
}  // namespace tq
}  // namespace zu
