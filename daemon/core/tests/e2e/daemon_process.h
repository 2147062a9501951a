#pragma once

// Runs the real daemon program in test mode from a temporary working folder
// laid out as start-up expects, on a free loopback port.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zu {
namespace tq {
namespace testing {

// How the daemon is started: its environment (beside PATH and the sanitizer
// settings of the test, which a variable of the same name here replaces),
// the files copied into its working folder and its arguments beyond the
// loopback address and port.
struct DaemonSetup {
    // Test components; every shell command is journaled, not run.
    std::vector<std::string> environment = {"OVK_AUTO_TESTS_MODE=1", "OVK_AUTO_TESTS_VIRTUAL_SAM=1",
                                            "TQD_DRY_RUN_SHELL=1"};
    // Source file, then its path relative to the working folder.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> arguments;
    // The daemon's limit of open descriptors; 0 leaves the test's.
    unsigned maxDescriptors = 0;
};

class DaemonProcess {
public:
    // program: the tarvi_reader binary; testDump: the file copied in as
    // testdump.json. Every shell command of the daemon is journaled, not run.
    // extraArgs: further command-line options, after the address and port.
    DaemonProcess(const std::string& program, const std::string& testDump,
                  const std::vector<std::string>& extraArgs = {});
    DaemonProcess(const std::string& program, const DaemonSetup& setup);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& folder() const { return folder_; }
    std::vector<std::string> journalLines() const;

    // Whether the process is still alive (not ended by a request).
    bool alive();
    // Sends the signal and waits up to the time for the process to end;
    // true when it ended.
    bool stop(int signal, int withinMs);
    // The signal that ended the process in stop, 0 when it exited.
    int endedBySignal() const { return endedBySignal_; }
    // Resident memory of the process in KiB, 0 when it cannot be read.
    long residentKiB() const;
    // The descriptors above standard error that a child of the daemon would
    // inherit (no close-on-exec), as "number -> what it is".
    std::vector<std::string> descriptorsKeptOnExec() const;

private:
    bool startOnce(const std::string& program);

    DaemonSetup setup_;
    std::string folder_;
    int pid_ = -1;
    int port_ = 0;
    int endedBySignal_ = 0;
};

// Runs a command line and returns its exit status and its standard output.
// A command still running after the bound fails the test, naming the
// command, and is killed with everything it started; it then gives
// kKilledAtBound.
constexpr int kKilledAtBound = -2;
int runCommand(const std::string& command, std::string& output,
               std::chrono::seconds bound = std::chrono::seconds(120));

}  // namespace testing
}  // namespace tq
}  // namespace zu
