#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_startup.h"

namespace po = boost::program_options;
using zu::tq::DaemonOptions;

namespace {

DaemonOptions parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tarvi_reader");
    return zu::tq::parseOptions(static_cast<int>(args.size()), args.data(), nullptr);
}

TEST(DaemonOptions, DefaultsMatchTheTable) {
    const DaemonOptions o = parse({});
    EXPECT_FALSE(o.help);
    EXPECT_FALSE(o.version);
    EXPECT_FALSE(o.profiling);
    EXPECT_EQ(o.lang, "ru");
    EXPECT_EQ(o.hwType, "native");
    EXPECT_EQ(o.ipAddr, "0.0.0.0");
    EXPECT_EQ(o.tcpPort, 12345u);
    EXPECT_EQ(o.pcscReaderName, "ACS ACR128U 00 01");
    EXPECT_EQ(o.pcscSamName, "Gemalto PC Twin Reader 00 00");
    EXPECT_EQ(o.readerSerial, "/dev/ttyUSB3");
    EXPECT_EQ(o.readerIpAddr, "");
    EXPECT_EQ(o.readerTcpPort, 42616u);
    EXPECT_EQ(o.readerTimeout, 0u);
}

TEST(DaemonOptions, ShortNamesAndTwins) {
    const DaemonOptions o = parse({"-l", "en", "-p", "--tcp_port=4000", "--reader_serial", "/dev/a",
                                   "--sundal_serial", "/dev/b", "--sundal_ip_addr", "10.0.0.1",
                                   "--reader_tcp_port", "70000", "-h", "-v"});
    EXPECT_EQ(o.lang, "en");
    EXPECT_TRUE(o.profiling);
    EXPECT_TRUE(o.help);
    EXPECT_TRUE(o.version);
    EXPECT_EQ(o.tcpPort, 4000u);
    EXPECT_EQ(o.readerSerial, "/dev/b");  // the "sundal_" twin wins
    EXPECT_EQ(o.readerIpAddr, "10.0.0.1");
    EXPECT_EQ(o.readerTcpPort, 70000u);
    // Each twin alone fills the same value.
    EXPECT_EQ(parse({"--sundal_tcp_port", "70001"}).readerTcpPort, 70001u);
    EXPECT_EQ(parse({"--reader_ip_addr", "10.0.0.2"}).readerIpAddr, "10.0.0.2");
    EXPECT_EQ(parse({"--sundal_serial", "/dev/c"}).readerSerial, "/dev/c");
}

TEST(DaemonOptions, RefusesUnknownOptionsAndBadNumbers) {
    EXPECT_THROW(parse({"--no_such_option"}), po::error);
    EXPECT_THROW(parse({"--tcp_port", "many"}), po::error);
}

TEST(DaemonOptions, HelpShowsDeclaredDefaultsOnly) {
    DaemonOptions o;
    std::ostringstream text;
    text << zu::tq::optionsDescription(o);
    const std::string help = text.str();
    EXPECT_THAT(help, ::testing::StartsWith("Options:\n"));
    EXPECT_THAT(help, ::testing::HasSubstr("--tcp_port arg (=12345)"));
    EXPECT_THAT(help, ::testing::HasSubstr("--hw_type arg (=native)"));
    EXPECT_THAT(help, ::testing::HasSubstr("--reader_serial arg"));
    EXPECT_THAT(help, ::testing::Not(::testing::HasSubstr("--reader_serial arg (=")));
    EXPECT_THAT(help, ::testing::HasSubstr("-l [ --lang ] arg (=ru)"));
}

TEST(DaemonVersion, IsSevenZeroZeroThirtyThree) { EXPECT_EQ(zu::tq::buildVersionText(), "7.0.033"); }

}  // namespace

#include <zu/i18n/text_registry.h>
#include <zu/tq/abstract_platform.h>

#include "text_registry_access.h"

namespace {

// The locale files ship beside the program, where the registry looks.
TEST(DaemonLocale, ShippedFilesHoldBothPaymentSuccessKeys) {
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        ASSERT_EQ(zu::tq::loadTextRegistry(language, "tqd.json"), 1);
        const auto& texts = zu::tq::textRegistry();
        EXPECT_NE(texts.msg("PAYMENT_SUCCESS"), "PAYMENT_SUCCESS");
        EXPECT_EQ(texts.msg("PAYMENT_SUCCESS"), texts.msg("PAYMENT_SUCCESS_MSG"));
        EXPECT_NE(texts.msg("WAITING_CONNECTION_MSG"), "WAITING_CONNECTION_MSG");
    }
    EXPECT_EQ(zu::tq::loadTextRegistry("xx", "tqd.json"), 2);
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "daemon_startup.h"
#include "death_test_file.h"
#include "recording_platform.h"

namespace {

// A loopback port nothing listens on when the test picks it.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::uint16_t daemonPort = 0;

bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return connected;
}

// Ends the daemon at its first screen: status 0 when no client could have
// connected yet, 1 when the daemon already listened.
class FirstScreenGUI : public zu::tq::testing::RecordingGUI {
public:
    using RecordingGUI::RecordingGUI;
    bool setGuiStateWaitingConnection() override { std::_Exit(listening(daemonPort) ? 1 : 0); }
};

// Ends the daemon at the twenty-first step of its main loop: status 0 when
// twenty steps took under a second, 1 when start-up waited between them.
class CountingStepsGUI : public zu::tq::testing::RecordingGUI {
public:
    using RecordingGUI::RecordingGUI;
    void processEvents() override {
        const auto now = std::chrono::steady_clock::now();
        if (steps_++ == 0) first_ = now;
        if (steps_ == 21) std::_Exit(now - first_ < std::chrono::seconds(1) ? 0 : 1);
    }

private:
    int steps_ = 0;
    std::chrono::steady_clock::time_point first_;
};

template <class GUI>
class PlatformWithGUI : public zu::tq::testing::RecordingPlatform {
public:
    explicit PlatformWithGUI(zu::FileJournalPtr journal) : RecordingPlatform(journal) {
        gui_ = boost::make_shared<GUI>(calls, fault);
    }
};

template <class GUI>
boost::shared_ptr<zu::tq::AbstractPlatform> makePlatformWithGUI(int, const char* const[], zu::FileJournalPtr journal,
                                                                const std::string&, const std::string&,
                                                                const std::string&, unsigned, const std::string&,
                                                                const std::string&, unsigned) {
    return boost::make_shared<PlatformWithGUI<GUI>>(journal);
}

// Runs start-up in a death test's child, in a folder of its own, on a free
// loopback port; the child's status is the one its GUI ends it with.
void expectDaemonExitsWith(int status, zu::tq::PlatformFactory makePlatform) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    zu::tq::testing::DeathTestFile folder("ZU_DAEMON_STARTUP_FOLDER");
    daemonPort = freePort();
    const std::string port = std::to_string(daemonPort);
    const char* const argv[] = {"tarvi_reader", "--ip_addr", "127.0.0.1", "--tcp_port", port.c_str()};
    EXPECT_EXIT(
        {
            // The daemon's journal goes to its working folder.
            boost::filesystem::create_directories(folder.path());
            boost::filesystem::current_path(folder.path());
            std::ostringstream out;
            zu::tq::runDaemon(5, argv, out, makePlatform);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(status), "");
    boost::system::error_code ignored;
    boost::filesystem::remove_all(folder.path(), ignored);
}

// The screen says the daemon waits for a connection before one can come.
// Its calls to the screen are then the first anywhere in the process, made
// while clients cannot yet hold every descriptor: a sanitized build checks
// an object's type the first time through a pipe, and a check that fails
// for want of descriptors ends the daemon.
TEST(DaemonStartup, ShowsTheWaitingScreenBeforeItListens) {
    expectDaemonExitsWith(0, makePlatformWithGUI<FirstScreenGUI>);
}

// The main loop is paced by the screen's step alone, so the test screen's
// 100 ms make ten steps a second: start-up waits only when it has no screen.
TEST(DaemonStartup, TheMainLoopWaitsOnlyInTheScreensStep) {
    expectDaemonExitsWith(0, makePlatformWithGUI<CountingStepsGUI>);
}

}  // namespace
