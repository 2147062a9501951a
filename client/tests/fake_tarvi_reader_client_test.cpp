#include <zu/tqc/fake_tarvi_reader_client.h>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

namespace zu {
namespace tqc {
namespace {

TEST(FakeTarviReaderClient, AnswersWithoutADaemon) {
    FakeTarviReaderClient client;
    CasInterface& cas = client;
    EXPECT_EQ(cas.waitCard(100).first, 0);
    EXPECT_FALSE(cas.waitCard(100).second);
    EXPECT_TRUE(cas.exchangeApduSessionIntro());
    EXPECT_EQ(cas.mifReadBlock(7), std::make_pair(0, boost::array<std::uint8_t, 16>{}));
    EXPECT_EQ(cas.mpsInit("x"), 1);
    EXPECT_EQ(cas.mpsMakeTransaction({1}), std::make_tuple(0, 106, Bytes()));
    EXPECT_TRUE(cas.setGuiStateWaitCard(false, "", false, "", "", "", {}));
    EXPECT_TRUE(cas.showYesNoDialog("", zu::ui::none, true, 0, 0, ""));
    EXPECT_FALSE(cas.showYesNoDialog("", zu::ui::none, false, 0, 0, ""));
    EXPECT_EQ(cas.showInputDialog(0, "", ""), std::make_pair(false, std::string()));
    const auto hw = cas.getHwInfo();
    EXPECT_TRUE(hw.first);
    EXPECT_EQ(hw.second.device_manufacturer, "IBM");
    EXPECT_EQ(hw.second.device_model, "PC");
    EXPECT_EQ(hw.second.home_dir, "/tmp/ovk");
    EXPECT_EQ(hw.second.platform, "");
    EXPECT_EQ(hw.second.reader_connection, "");
    EXPECT_EQ(cas.setSystemDateTime(5), std::uint64_t(0));
    EXPECT_FALSE(cas.getGuiState().first);
    EXPECT_EQ(cas.setMasterVolume(5), std::make_pair(false, std::uint16_t(0)));
    EXPECT_TRUE(cas.playSound(zu::tq::SoundRepeatPay{}));
    EXPECT_TRUE(cas.stopPlaySoundAsync());
}

TEST(FakeTarviReaderClientDeathTest, RebootEndsTheHostProcessWithStatusZero) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            FakeTarviReaderClient client;
            client.rebootSystem();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tqc
}  // namespace zu
