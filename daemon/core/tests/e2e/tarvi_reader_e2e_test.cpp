#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_process.h"
#include "e2e_paths.h"

using zu::tq::testing::DaemonProcess;
using zu::tq::testing::runCommand;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string sourceFile(const std::string& relative) { return env("ZU_SOURCE_DIR") + "/" + relative; }

TEST(TarviReaderEndToEnd, ServesTheIndependentPythonClient) {
    DaemonProcess daemon(std::string(TQD_PROGRAM), sourceFile("share/testdump.json"));
    ASSERT_TRUE(daemon.running());
    std::string output;
    const int status = runCommand("/usr/bin/python3 " + sourceFile("daemon/core/tests/e2e/tq_python_client.py") + " " +
                                      std::to_string(daemon.port()) + " " + std::string(TQ_PYTHON_DIR) + " 2>&1",
                                  output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("FAIL")));
    EXPECT_TRUE(daemon.alive());
    // The shell commands reached the runner and were not executed.
    EXPECT_THAT(daemon.journalLines(),
                ::testing::Contains(::testing::HasSubstr("dry run, not executed: ( sync; sleep 10; /sbin/reboot ) & ")));
}

struct ExitCase {
    const char* what;
    std::string arguments;
    std::string printed;      // expected on standard output, when not empty
    std::string journalLast;  // last journal line's message
};

TEST(TarviReaderEndToEnd, StartUpRefusalsExitWith255AndTheirLines) {
    const std::vector<ExitCase> cases = {
        {"version", "--version", "", "TQD 7.0.033"},
        {"help before hw_type", "--help --hw_type=bogus", "--tcp_port arg (=12345)", "TQD 7.0.033"},
        {"missing locale", "-l xx", "", "Can't load locale file tqd.json 2"},
        {"hw_type in another case", "--hw_type=Native", "unknown hw_type: Native", "unknown hw_type: Native"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = ::testing::TempDir() + "tqd-exit-" + std::to_string(::getpid());
        std::string output;
        runCommand("rm -rf " + folder + " && mkdir -p " + folder, output);
        const int status = runCommand("cd " + folder + " && OVK_AUTO_TESTS_MODE=1 " + std::string(TQD_PROGRAM) + " " +
                                          c.arguments,
                                      output);
        EXPECT_EQ(status, 255);
        if (!c.printed.empty()) EXPECT_THAT(output, ::testing::HasSubstr(c.printed));
        if (c.printed.empty()) EXPECT_EQ(output, "");
        std::string journal;
        runCommand("tail -n 1 " + folder + "/journals/tqd.journal", journal);
        EXPECT_THAT(journal, ::testing::HasSubstr(c.journalLast));
        runCommand("rm -rf " + folder, output);
    }
}

}  // namespace
