/*
 * Tests System::exec, which hands a command to the current runner and returns the shell's raw wait
 * status. It also tests RecordingShell, which while alive replaces the runner, records each
 * command and returns a set result, then puts the previous runner back when it is destroyed.
 */
#include "zu/utilkit/system.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <thread>

using zu::utilkit::RecordingShell;
using zu::utilkit::System;

// Only harmless shell built-ins run for real here.
TEST(System, ReturnsTheRawWaitStatusOfTheShell) {
    EXPECT_EQ(System::exec("true"), 0);
    // The raw status keeps the exit code in the high byte: 3 << 8 = 768.
    EXPECT_EQ(System::exec("exit 3"), 768);
    EXPECT_EQ(System::exec("exit 1"), 256);
}

TEST(System, ASignalKilledCommandIsNotReadAsSuccess) {
    // $$ is the shell's own process id, so the shell dies by SIGKILL.
    const int status = System::exec("kill -9 $$");
    EXPECT_NE(status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0);
}

TEST(System, RecordingShellRecordsInsteadOfRunning) {
    RecordingShell shell;
    shell.setResult(512);
    EXPECT_EQ(System::exec("/sbin/reboot"), 512);
    EXPECT_EQ(System::exec("amixer set Master 50%"), 512);
    EXPECT_EQ(shell.commands(), (std::vector<std::string>{"/sbin/reboot", "amixer set Master 50%"}));
    shell.clear();
    EXPECT_TRUE(shell.commands().empty());
}

TEST(System, RecordingShellPutsThePreviousRunnerBack) {
    std::vector<std::string> outer;
    // setRunner returns the runner it replaces, which is restored near the end of the test.
    auto before = System::setRunner([&](const std::string& c) {
        outer.push_back(c);
        return 7;
    });
    {
        RecordingShell inner;
        // A RecordingShell with no result set returns 0.
        EXPECT_EQ(System::exec("a"), 0);
        EXPECT_EQ(inner.commands(), std::vector<std::string>{"a"});
    }
    EXPECT_EQ(System::exec("b"), 7);
    EXPECT_EQ(outer, std::vector<std::string>{"b"});
    System::setRunner(std::move(before));
    EXPECT_EQ(System::exec("exit 2"), 512);  // real shell again
}

TEST(System, RecordsCommandsFromManyThreads) {
    RecordingShell shell;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) System::exec("x");
        });
    for (auto& t : threads) t.join();
    // 4 threads each make 50 calls, and all 200 commands are recorded.
    EXPECT_EQ(shell.commands().size(), 200u);
}
