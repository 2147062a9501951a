/*
 * Checks that the system commands hand the exact shell string to the shell and turn its result
 * into a success flag. While it exists, a RecordingShell captures each command and returns the
 * result set by setResult.
 */
#include "zu/tq/system_commands.h"

#include <zu/utilkit/system.h>

#include <gtest/gtest.h>

namespace zu {
namespace tq {
namespace {

using zu::utilkit::RecordingShell;
using Commands = std::vector<std::string>;

TEST(SystemCommands, RebootRunsTheBackgroundCommand) {
    RecordingShell shell;
    EXPECT_TRUE(rebootSystemCommon());
    EXPECT_EQ(shell.commands(), Commands{"( sync; sleep 10; /sbin/reboot ) & "});
    // Any result but 0 is a failure: the runner's -1 and a shell's exit status.
    for (int status : {-1, 256}) {
        shell.setResult(status);
        EXPECT_FALSE(rebootSystemCommon()) << status;
    }
}

TEST(SystemCommands, SetCurrTimeRunsDateWithTheDecimalTime) {
    struct Case {
        std::uint64_t time;
        int status;
        const char* command;
        bool result;
    };
    const Case cases[] = {
        {0, 0, "date -s @0 > /dev/null 2>&1", true},
        {1700000000, 256, "date -s @1700000000 > /dev/null 2>&1", false},
        {18446744073709551615ull, 0, "date -s @18446744073709551615 > /dev/null 2>&1", true},
    };
    for (const auto& c : cases) {
        RecordingShell shell;
        shell.setResult(c.status);
        EXPECT_EQ(setCurrTime(c.time), c.result) << c.command;
        EXPECT_EQ(shell.commands(), Commands{c.command});
    }
}

}  // namespace
}  // namespace tq
}  // namespace zu
