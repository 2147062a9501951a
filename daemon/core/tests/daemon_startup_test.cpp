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
