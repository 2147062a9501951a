#include "zu/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include "scratch.h"

namespace zp = zu::process;
using zu::process::testing::Scratch;
using Clock = std::chrono::steady_clock;

namespace {

bool endsWithin(zp::Child& child, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (child.isRunning()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

zp::Child child(const char* program, const std::string& arguments, bool pipes = false, bool detached = false,
                bool nonBlocking = false) {
    return zp::Child(program, arguments, nullptr, pipes, detached, false, nonBlocking);
}

TEST(Child, TalksToAProgramThroughItsPipes) {
    boost::asio::io_context io;  // told of the fork
    zp::Child cat("/bin/cat", "", &io, true, false, false, true);
    ASSERT_TRUE(cat.isRunning());
    char buf[64];
    EXPECT_EQ(cat.read(buf, sizeof buf), 0);  // nothing yet, and no wait
    EXPECT_EQ(cat.write("hello\n", 6), 6);
    std::string echoed;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (echoed.size() < 6 && Clock::now() < deadline) {
        const int n = cat.read(buf, sizeof buf);
        if (n > 0) echoed.append(buf, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(echoed, "hello\n");
    zp::Child plain = child("/bin/true", "");
    EXPECT_EQ(plain.write("x", 1), 0);  // no pipes
    EXPECT_EQ(plain.read(buf, 1), 0);
}

TEST(Child, ReportsTheExitCodeOnceTheEndWasSeen) {
    // The child ends when told through its pipe, not after a time a busy
    // machine may pass before the first look.
    zp::Child c = child("/bin/sh", "-c 'read line; exit 5'", true);
    ASSERT_TRUE(c.isRunning());
    int code = 0;
    EXPECT_FALSE(c.getExitCode(code));
    EXPECT_EQ(code, zp::kNoExitStatus);
    try {
        c.getExitCode();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "process is not terminated");
    }
    ASSERT_EQ(c.write("go\n", 3), 3);
    ASSERT_TRUE(endsWithin(c, std::chrono::seconds(10)));
    EXPECT_EQ(c.getExitCode(), 5);
    EXPECT_TRUE(c.getExitCode(code));
    EXPECT_EQ(code, 5);
}

TEST(Child, GivesTheMissingStatusForSignalsAndProgramsThatCannotRun) {
    struct Case { const char* what; const char* program; const char* arguments; };
    const Case cases[] = {
        {"killed by a signal", "/bin/sh", "-c 'kill -9 $$'"},
        {"no such program", "/nonexistent/program", ""},
        {"not a program", "/etc/hostname", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zp::Child ch = child(c.program, c.arguments);
        ASSERT_TRUE(endsWithin(ch, std::chrono::seconds(10)));
        EXPECT_EQ(ch.getExitCode(), zp::kNoExitStatus);
    }
}

// The state letter of /proc/<pid>/stat ('T' when stopped, 'Z' when ended, '?' when gone).
char stateOf(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t at = all.rfind(')');
    return at != std::string::npos && at + 2 < all.size() ? all[at + 2] : '?';
}

TEST(Child, IsKilledAndReapedWithItsObjectUnlessDetached) {
    int pid = -1;
    {
        zp::Child sleeper = child("/bin/sleep", "30");
        ASSERT_TRUE(sleeper.isRunning());
        pid = sleeper.pid();
    }
    // Gone, and reaped: no zombie answers a signal probe.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    zp::Child detached = child("/bin/true", "", false, true);
    ASSERT_GT(detached.pid(), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (std::string("Z?").find(stateOf(detached.pid())) == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(std::string("Z?").find(stateOf(detached.pid())), std::string::npos) << "the program has not ended";
    EXPECT_TRUE(detached.isRunning());  // never looked at
    int code = -5;
    EXPECT_FALSE(detached.getExitCode(code));
    EXPECT_EQ(code, -5);  // left untouched
}

// What each descriptor of a process refers to ("pipe:[inode]" for a pipe).
std::set<std::string> descriptorsOf(int pid) {
    std::set<std::string> out;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        out.insert(boost::filesystem::read_symlink(it->path(), ec).string());
    return out;
}

std::string descriptorOf(int pid, int fd) {
    boost::system::error_code ec;
    return boost::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec)
        .string();
}

// True once the process runs the program (its own descriptors are then set).
bool runsWithin(int pid, const std::string& program, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::string first;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/cmdline"), first, '\0');
        if (first == program) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A later child must not keep the ends of an earlier child's pipes, or that
// child never sees the end of its input.
TEST(Child, ThePipesOfOneChildStayOutOfTheNext) {
    zp::Child cat("/bin/cat", "", nullptr, true, false, false, true);
    ASSERT_TRUE(cat.isRunning());
    ASSERT_TRUE(runsWithin(cat.pid(), "/bin/cat", std::chrono::seconds(10)));
    const std::string input = descriptorOf(cat.pid(), 0), output = descriptorOf(cat.pid(), 1);
    ASSERT_EQ(input.compare(0, 5, "pipe:"), 0);
    zp::Child next = child("/bin/sleep", "30");
    ASSERT_TRUE(runsWithin(next.pid(), "/bin/sleep", std::chrono::seconds(10)));
    const std::set<std::string> held = descriptorsOf(next.pid());
    EXPECT_EQ(held.count(input), 0u) << "the first child's input";
    EXPECT_EQ(held.count(output), 0u) << "the first child's output";
}

// The program's standard error joins the output pipe; without pipes it
// stays where the program's own goes.
TEST(Child, SendsStandardErrorIntoTheOutputPipeOnly) {
    zp::Child piped("/bin/sh", "-c 'echo oops >&2'", nullptr, true, false, true, false);
    std::string read;
    char buf[64];
    for (int n; (n = piped.read(buf, sizeof buf)) > 0;) read.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(read, "oops\n");

    Scratch dir;
    const std::string out = dir / "out", err = dir / "err";
    {
        // The program inherits this program's descriptors 1 and 2 for the while.
        std::fflush(nullptr);
        const int savedOut = ::dup(1), savedErr = ::dup(2);
        const int toOut = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int toErr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(toOut, 1);
        ::dup2(toErr, 2);
        zp::Child plain("/bin/sh", "-c 'echo oops >&2'", nullptr, false, false, true, false);
        const bool ended = endsWithin(plain, std::chrono::seconds(10));
        ::dup2(savedOut, 1);
        ::dup2(savedErr, 2);
        for (int fd : {savedOut, savedErr, toOut, toErr}) ::close(fd);
        ASSERT_TRUE(ended);
    }
    std::ifstream outFile(out), errFile(err);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errFile), {}), "oops\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outFile), {}), "");
}

// Detached children are reaped without touching SIGCHLD, so every other
// child of the program is still waited for while one lives.
TEST(Child, LeavesTheProgramsChildSignalAlone) {
    struct sigaction before {};
    ::sigaction(SIGCHLD, nullptr, &before);
    zp::Child detached = child("/bin/sleep", "30", false, true);
    ASSERT_GT(detached.pid(), 0);
    struct sigaction during {};
    ::sigaction(SIGCHLD, nullptr, &during);
    EXPECT_EQ(during.sa_handler, before.sa_handler);
    EXPECT_EQ(zp::exec("exit 3"), 3);
    zp::Child waited = child("/bin/sh", "-c 'exit 5'");
    ASSERT_TRUE(endsWithin(waited, std::chrono::seconds(10)));
    EXPECT_EQ(waited.getExitCode(), 5);
    ::kill(detached.pid(), SIGKILL);
}

// Stopped is not ended: the child still runs, and its object kills it.
TEST(Child, AStoppedChildStillRunsAndIsKilledWithItsObject) {
    int pid = -1;
    {
        zp::Child sleeper = child("/bin/sleep", "30");
        ASSERT_TRUE(sleeper.isRunning());
        pid = sleeper.pid();
        ::kill(pid, SIGSTOP);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (stateOf(pid) != 'T' && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(stateOf(pid), 'T');
        EXPECT_TRUE(sleeper.isRunning());
    }
    const bool gone = ::kill(pid, 0) == -1 && errno == ESRCH;
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(gone) << "left stopped";
}

TEST(Child, ChangesTheNicenessOfARunningChild) {
    zp::Child c = child("/bin/sleep", "30");
    ASSERT_TRUE(c.isRunning());
    EXPECT_EQ(c.getPriority(), zp::Priority::Normal);
    EXPECT_TRUE(c.setPriority(zp::Priority::Low));
    EXPECT_EQ(c.getPriority(), zp::Priority::Low);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(c.pid())), 15);
    zp::Child done = child("/bin/true", "");
    ASSERT_TRUE(endsWithin(done, std::chrono::seconds(10)));
    EXPECT_FALSE(done.setPriority(zp::Priority::Low));
    // A detached child always reads as running, also one that never started
    // (an escape at the end of the arguments cannot be split).
    zp::Child unstarted = child("/bin/sleep", "30\\", false, true);
    ASSERT_EQ(unstarted.pid(), -1);
    EXPECT_TRUE(unstarted.setPriority(zp::Priority::Low));
}

// One thread polls while another talks through the pipes: the object's
// lock keeps them apart.
TEST(Child, MayBePolledAndReadFromTwoThreads) {
    zp::Child cat("/bin/cat", "", nullptr, true, false, false, true);
    std::thread poller([&] {
        for (int i = 0; i < 200; ++i) cat.isRunning();
    });
    std::string echoed;
    cat.write("ping\n", 5);
    char buf[16];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (echoed.size() < 5 && Clock::now() < deadline) {
        const int n = cat.read(buf, sizeof buf);
        if (n > 0) echoed.append(buf, static_cast<std::size_t>(n));
    }
    poller.join();
    EXPECT_EQ(echoed, "ping\n");
}

}  // namespace
