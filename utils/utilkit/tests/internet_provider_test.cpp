/*
 * Tests the bookkeeping InternetProvider keeps around its two hooks, using a fake that counts
 * calls and chooses their outcome. It also tests Escaper's force flag and subclass hook, and
 * getOsVersion, both against the output of uname and in how it leaves the program's other child
 * processes.
 */
#include "zu/utilkit/escaper.h"
#include "zu/utilkit/internet_provider.h"
#include "zu/utilkit/system.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace zu {
namespace thread {
// Only passed through by the provider; any definition serves here.
class Breaker {};
}  // namespace thread
}  // namespace zu

namespace {

struct FakeProvider : zu::InternetProvider {
    bool succeed = true;
    bool disconnectThrows = false;
    int connects = 0;
    int disconnects = 0;
    // Keeps the address of the Breaker last passed to connect, so a test can check it is the
    // caller's own object.
    const zu::thread::Breaker* seen = nullptr;
    bool connectToInternet(const zu::thread::Breaker& b) override {
        ++connects;
        seen = &b;
        return succeed;
    }
    void disconnectInternet(const zu::thread::Breaker&) override {
        ++disconnects;
        if (disconnectThrows) throw std::runtime_error("line busy");
    }
};

struct StopAfterTwo : zu::utilkit::Escaper {
    int asked = 0;
    // The hook answers false on the first two calls and true from the third on, because asked
    // counts calls.
    bool isChildNeedToEscape() override { return ++asked > 2; }
};

}  // namespace

TEST(InternetProvider, ConnectsOncePerHolder) {
    FakeProvider p;
    zu::thread::Breaker breaker;
    p.aquireConnectionToInternet("sync", breaker);
    EXPECT_EQ(p.seen, &breaker);
    // A second acquire under a held name must not reach connectToInternet again.
    p.aquireConnectionToInternet("sync", breaker);
    EXPECT_EQ(p.connects, 1);
    EXPECT_TRUE(p.getAquiredConnectionInfo("sync"));
    // Names are tracked one by one: "other" was never acquired.
    EXPECT_FALSE(p.getAquiredConnectionInfo("other"));
}

TEST(InternetProvider, FailedConnectThrowsAndLeavesTheNameUnheld) {
    FakeProvider p;
    p.succeed = false;
    zu::thread::Breaker breaker;
    try {
        p.aquireConnectionToInternet("sync", breaker);
        FAIL() << "no exception";
    } catch (const zu::utilkit::exception::Exception& e) {
        EXPECT_STREQ(e.what(), "failed to connect to internet");
        EXPECT_EQ(e.getErrMsg(), "failed to connect to internet");
    }
    EXPECT_FALSE(p.getAquiredConnectionInfo("sync"));
    // The failed name stays unheld, so this acquire calls connect again, fails again and throws.
    EXPECT_THROW(p.aquireConnectionToInternet("sync", breaker), zu::NoInternetConnection);
}

TEST(InternetProvider, DisconnectsEvenANameNeverHeld) {
    FakeProvider p;
    zu::thread::Breaker breaker;
    // A disconnect reaches disconnectInternet even for a name that was never acquired.
    p.disconnectFromInternet("ghost", breaker);
    EXPECT_EQ(p.disconnects, 1);
    EXPECT_FALSE(p.getAquiredConnectionInfo("ghost"));
    // A held name is let go: the next acquire connects again.
    p.aquireConnectionToInternet("sync", breaker);
    p.disconnectFromInternet("sync", breaker);
    EXPECT_FALSE(p.getAquiredConnectionInfo("sync"));
    p.aquireConnectionToInternet("sync", breaker);
    EXPECT_EQ(p.connects, 2);
    // The flag is cleared after the call: a disconnect that throws leaves the name held.
    p.disconnectThrows = true;
    EXPECT_THROW(p.disconnectFromInternet("sync", breaker), std::runtime_error);
    EXPECT_TRUE(p.getAquiredConnectionInfo("sync"));
}

TEST(Escaper, ForcedFlagAndSubclassHook) {
    zu::utilkit::Escaper e;
    EXPECT_FALSE(e.isNeedToEscape());
    e.enableForceEscape();
    EXPECT_TRUE(e.isNeedToEscape());
    EXPECT_TRUE(e.getForceEscapeEnabled());
    e.disableForceEscape();
    EXPECT_FALSE(e.isNeedToEscape());

    StopAfterTwo s;
    // The hook is asked on every call, so the answer changes on the third call.
    EXPECT_FALSE(s.isNeedToEscape());
    EXPECT_FALSE(s.isNeedToEscape());
    EXPECT_TRUE(s.isNeedToEscape());
}

TEST(System, OsVersionIsTheOutputOfUname) {
    std::string want;
    FILE* f = ::popen("/bin/uname -a", "r");
    ASSERT_NE(f, nullptr);
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) want.append(buf, n);
    ::pclose(f);
    EXPECT_EQ(getOsVersion(), want);
    // The trailing newline of uname's output is kept, not stripped.
    EXPECT_EQ(getOsVersion().back(), '\n');
}

// The program's other children keep their exit status for their own wait:
// one that has already ended is still there to be collected afterwards.
TEST(System, OsVersionCollectsOnlyItsOwnChild) {
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) ::_exit(5);
    siginfo_t ended{};
    // WNOWAIT waits until the child has ended but leaves its status to be collected.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(getOsVersion().empty());
    int status = 0;
    // With WNOHANG this returns the pid only if no other wait has collected the child, for example
    // one made inside getOsVersion.
    ASSERT_EQ(::waitpid(other, &status, WNOHANG), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}
