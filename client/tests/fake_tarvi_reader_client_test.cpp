#include <zu/tqc/fake_tarvi_reader_client.h>

#include <functional>
#include <utility>
#include <vector>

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

    EXPECT_EQ(cas.exchangeApdu({0x00, 0xA4}), std::make_pair(0, Bytes()));
    EXPECT_EQ(cas.mifAuth(4, zuMifareKeyB, {}), 0);
    boost::array<std::uint8_t, 16> block{};
    block.fill(0xFF);
    EXPECT_EQ(cas.mifWriteBlock(4, block), 0);
    EXPECT_EQ(cas.mifDebit(4, 10), 0);
    EXPECT_EQ(cas.mifBackup(4, 5), 0);
    EXPECT_EQ(cas.samOpen(1), 0);
    EXPECT_EQ(cas.samWriteRead(1, {0x00, 0xB0}), std::make_pair(0, Bytes()));
    EXPECT_EQ(cas.samGetCardSlotCount(), 0);
    cas.exchangeApduSessionOutro();
    cas.deactivateField();
    cas.samClose(1);
    EXPECT_EQ(hw.second.system_version, "unknown");
    EXPECT_EQ(hw.second.serial_number, "unknown");
    EXPECT_EQ(cas.getGuiState().second.event.which(), 0);  // no event
    EXPECT_TRUE(cas.playSound(zu::tq::SoundOk{}));
    EXPECT_TRUE(cas.playSoundAsync("beep.mp3"));
    EXPECT_TRUE(cas.showGuiColoredMessage("m", zu::ui::red, 10, 7, ""));
    // Every GUI state, whatever its arguments.
    const std::vector<std::pair<const char*, std::function<bool()>>> states = {
        {"PaymentSuccess", [&] { return cas.setGuiStatePaymentSuccess(); }},
        {"PaymentError", [&] { return cas.setGuiStatePaymentError(); }},
        {"PaymentUnavailable", [&] { return cas.setGuiStatePaymentUnavailable(); }},
        {"Error", [&] { return cas.setGuiStateError(); }},
        {"WaitingConnection", [&] { return cas.setGuiStateWaitingConnection(); }},
        {"NoNsi", [&] { return cas.setGuiStateNoNsi(); }},
        {"NsiReceiving", [&] { return cas.setGuiStateNsiReceiving(); }},
        {"NeedToStartDuty", [&] { return cas.setGuiStateNeedToStartDuty(); }},
        {"DutyOver", [&] { return cas.setGuiStateDutyOver(); }},
        {"CasBlocked", [&] { return cas.setGuiStateCasBlocked(); }},
        {"TimeSync", [&] { return cas.setGuiStateTimeSync(); }},
        {"TextWithoutButton", [&] { return cas.setGuiStateTextWithoutButton("t", zu::ui::red, "c"); }},
        {"TextWithSingleButton", [&] { return cas.setGuiStateTextWithSingleButton("t", "b", zu::ui::green, "c"); }},
        {"QrCodeWithSingleButton", [&] { return cas.setGuiStateQrCodeWithSingleButton("c", "qr", "b", "c"); }},
    };
    for (const auto& state : states) EXPECT_TRUE(state.second()) << state.first;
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
