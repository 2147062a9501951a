#include "zu/process/proc.h"
#include "zu/process/process.h"
#include "zu/process/process_pipes.h"
#include "zu/process/waitable_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "scratch.h"

namespace zp = zu::process;
using zu::process::testing::Scratch;
using Clock = std::chrono::steady_clock;

namespace {

TEST(Exec, GivesTheExitStatusAndNeverSuccessForAKilledCommand) {
    struct Case { const char* command; int want; };
    const Case cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"/nonexistent/program", 127}};
    for (const auto& c : cases) EXPECT_EQ(zp::exec(c.command), c.want) << c.command;
    // A null command only asks whether a shell exists.
    EXPECT_EQ(zp::exec(nullptr), (std::system(nullptr) >> 8) & 0xFF);
    if (::access("/bin/sh", X_OK) == 0) {
        EXPECT_EQ(zp::exec(nullptr), 0);
    }
}

// The write end stays with this program; the read end is inherited by the
// programs it runs.
TEST(ProcessPipes, ClosesOnlyTheWriteEndOnExec) {
    zp::ProcessPipes pipes;
    ASSERT_TRUE(pipes.isOpen());
    EXPECT_EQ(::fcntl(pipes.readFd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(pipes.writeFd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(pipes.write("ab", 2), 2);
    char buffer[4];
    EXPECT_EQ(pipes.read(buffer, sizeof buffer), 2);
    EXPECT_EQ(pipes.close(), 0);
    EXPECT_FALSE(pipes.isOpen());
    EXPECT_EQ(pipes.close(), 0);  // nothing open
}

// Closing gives the result of closing the write end: -1 when only the read
// end was open.
TEST(ProcessPipes, ClosingGivesTheWriteEndsResult) {
    struct Case {
        const char* what;
        bool keepRead, keepWrite;
        int want;
    };
    const Case cases[] = {{"both", true, true, 0}, {"read end only", true, false, -1}, {"write end only", false, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        if (!c.keepRead) ::close(ends[0]);
        if (!c.keepWrite) ::close(ends[1]);
        zp::ProcessPipes pipes(c.keepRead ? ends[0] : -1, c.keepWrite ? ends[1] : -1, false);
        EXPECT_EQ(pipes.close(), c.want);
        EXPECT_FALSE(pipes.isOpen());
    }
}

TEST(SearchPath, FindsTheFirstExecutableInTheFolders) {
    Scratch dir;
    boost::filesystem::create_directories(dir / "a");
    boost::filesystem::create_directories(dir / "b");
    std::ofstream(dir / "a/tool") << "not executable";
    dir.copyProgram("true", "b/tool");
    EXPECT_EQ(zp::searchPath("tool", {dir / "a", dir / "b"}), dir / "b/tool");
    EXPECT_EQ(zp::searchPath("tool", {dir / "a"}), "");
    EXPECT_EQ(zp::searchPath("tool", {}), "");
}

TEST(Proc, ListsAndKillsTheProcessesOfOneName) {
    Scratch dir;
    // Copies of sleep under names nobody else uses.
    const std::string name = "zu-proc-" + std::to_string(::getpid());
    dir.copyProgram("sleep", name);
    dir.copyProgram("sleep", name + "x");
    const zp::WaitableSystem byPath(dir / name + " 30", 0, zp::Priority::Normal);
    const zp::WaitableSystem byName("cd " + dir.path() + " && exec ./" + name + " 31", 0, zp::Priority::Normal);
    const zp::WaitableSystem longer(dir / (name + "x") + " 32", 0, zp::Priority::Normal);

    std::vector<zu::ProcDescr> found, longerFound;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // All three must run before the kills below, or a late one outlives them.
    while ((found.size() < 2 || longerFound.empty()) && Clock::now() < deadline) {
        found.clear();
        longerFound.clear();
        zu::Proc::getProcessCollectionByName(name, found);
        zu::Proc::getProcessCollectionByName(name + "x", longerFound);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(longerFound.size(), 1u);
    std::vector<std::string> lines;
    for (const auto& p : found) {
        EXPECT_EQ(p.name, name);
        EXPECT_GT(p.pid, 0);
        lines.push_back(p.commandLine);
    }
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), dir / name + " 30 ") != lines.end());
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "./" + name + " 31 ") != lines.end());

    found.clear();
    zu::Proc::getProcessCollectionByName(name, found);  // appends
    zu::Proc::getProcessCollectionByName(name, found);
    EXPECT_EQ(found.size(), 4u);

    zu::Proc::killAllByName(name);
    zu::Proc::killAllByName(name + "x");
    const auto gone = Clock::now() + std::chrono::seconds(10);
    do {
        found.clear();
        zu::Proc::getProcessCollectionByName(name, found);
        zu::Proc::getProcessCollectionByName(name + "x", found);
    } while (!found.empty() && Clock::now() < gone);
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(zu::ProcDescr("any", 0, "").kill());  // signals nobody
    // A process that has ended and been reaped: no signal is delivered.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(zu::ProcDescr("gone", child, "").kill());
}

TEST(WaitableSystem, GivesTheStatusInTimeAndKillsTheCommandAtTheLimit) {
    Scratch dir;
    const std::string name = "zu-ws-" + std::to_string(::getpid());
    dir.copyProgram("sleep", name);

    EXPECT_EQ(zp::WaitableSystem("sleep 0.2; exit 4", 2, zp::Priority::Normal).getRetCode(), 4);

    const auto start = Clock::now();
    const zp::WaitableSystem late(name, dir / name + " 30; touch " + (dir / "after"), 1, zp::Priority::Normal);
    const auto took = Clock::now() - start;
    EXPECT_EQ(late.getRetCode(), zp::kNoExitStatus);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    // The shell is reaped at once; its killed child may take a moment to leave /proc.
    std::vector<zu::ProcDescr> left;
    const auto gone = Clock::now() + std::chrono::seconds(2);
    do {
        left.clear();
        zu::Proc::getProcessCollectionByName(name, left);
    } while (!left.empty() && Clock::now() < gone);
    EXPECT_TRUE(left.empty());  // the command was killed with its shell
    EXPECT_FALSE(boost::filesystem::exists(dir / "after"));
}

TEST(WaitableSystem, WithoutATimeLimitReturnsAtOnceAndLeavesTheCommandRunning) {
    Scratch dir;
    const zp::WaitableSystem now("sleep 2; touch " + (dir / "ran"), 0, zp::Priority::Normal);
    EXPECT_EQ(now.getRetCode(), zp::kNoExitStatus);
    // Not waited for: the command has not got that far yet, however slow
    // the machine (a time bound here failed under load).
    EXPECT_FALSE(boost::filesystem::exists(dir / "ran"));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!boost::filesystem::exists(dir / "ran") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(boost::filesystem::exists(dir / "ran"));
}

// Given a process name, a command that is not waited for, or one that
// reaches its limit, has the processes of that name whose command line holds
// the command text killed before it returns: here an earlier run of the
// command, outside the group of this one. Without a limit the command names
// no program on the path, so only the earlier run matches.
TEST(WaitableSystem, KillsTheProcessesOfItsNameWhenNotWaitedForOrAtTheLimit) {
    Scratch dir;
    const std::string name = "zu-ws0-" + std::to_string(::getpid());
    dir.copyProgram("sleep", name);
    const auto running = [&name](const std::string& argument) {
        std::vector<zu::ProcDescr> found;
        zu::Proc::getProcessCollectionByName(name, found);
        return std::count_if(found.begin(), found.end(), [&argument](const zu::ProcDescr& p) {
            return p.commandLine.find(" " + argument + " ") != std::string::npos;
        });
    };
    struct Case { const char* what; int timeout; std::string command; };
    const Case cases[] = {{"not waited for", 0, name + " 30"}, {"at the limit", 1, dir / name + " 30"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const zp::WaitableSystem earlier(dir / name + " 30", 0, zp::Priority::Normal);
        const zp::WaitableSystem other(dir / name + " 31", 0, zp::Priority::Normal);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((running("30") == 0 || running("31") == 0) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(running("30"), 1);
        ASSERT_EQ(running("31"), 1);

        const zp::WaitableSystem killer(name, c.command, c.timeout, zp::Priority::Normal);
        EXPECT_EQ(killer.getRetCode(), zp::kNoExitStatus);
        EXPECT_EQ(running("31"), 1) << "another command line of the name is left alone";
        // Killed already; it may take a moment to leave /proc.
        const auto gone = Clock::now() + std::chrono::seconds(10);
        while (running("30") > 0 && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(running("30"), 0);
        zu::Proc::killAllByName(name);
        while (running("31") > 0 && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(WaitableSystem, RunsALowPriorityCommandNiced) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    // Every priority but Low counts as normal: the command keeps this niceness.
    struct Case { zp::Priority priority; int niceness; };
    for (const Case c : {Case{zp::Priority::Low, std::min(own + 19, 19)}, Case{zp::Priority::Normal, own},
                         Case{zp::Priority::Unavailable, own}}) {
        SCOPED_TRACE(static_cast<int>(c.priority));
        Scratch dir;
        // At the lowest priority the command gets almost no time beside busy
        // processes, so its limit is far beyond what it needs when idle.
        zp::WaitableSystem("nice > " + (dir / "nice"), 120, c.priority);
        std::ifstream in(dir / "nice");
        int niceness = -100;
        in >> niceness;
        EXPECT_EQ(niceness, c.niceness);
    }
}

}  // namespace
