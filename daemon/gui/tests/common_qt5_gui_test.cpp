// What the Qt GUI decides before any window is touched: the cssClass check,
// the colour classes and the sounds of coloured messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QVariant>

#include "gui_fixture.h"
#include "main_screen_window.h"

namespace {

using guitest::fromServer;
using guitest::gui;
using ::testing::ElementsAre;

TEST(CssClass, ValidTextsAreIdentifiersSeparatedByWhiteSpace) {
    struct Case {
        const char* text;
        bool valid;
        const char* normalized;
    };
    const Case cases[] = {
        {"", true, ""},
        {"big", true, "big"},
        {"a  b\tc_1", true, "a b c_1"},
        {" big", false, ""},
        {"big ", false, ""},
        {"1big", false, ""},
        {"big-red", false, ""},
        {"big,red", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zu::tq::isValidCssClass(c.text), c.valid);
        if (c.valid) {
            EXPECT_EQ(zu::tq::normalizeCssClass(c.text), c.normalized);
        }
    }
}

TEST(CssClass, ColoursHaveTheirBackgroundClass) {
    EXPECT_EQ(zu::tq::backgroundClassName(zu::ui::none), "bkgndNothing");
    EXPECT_EQ(zu::tq::backgroundClassName(zu::ui::blue), "bkgndBlue");
    EXPECT_EQ(zu::tq::backgroundClassName(zu::ui::green), "bkgndGreen");
    EXPECT_EQ(zu::tq::backgroundClassName(zu::ui::red), "bkgndRed");
    EXPECT_EQ(zu::tq::backgroundClassName(zu::ui::yellow), "bkgndYellow");
    EXPECT_EQ(zu::tq::backgroundClassName(static_cast<zu::ui::LedState>(9)), "");
}

TEST(CommonQt5GUI, AnInvalidClassChangesNothing) {
    fromServer([] { return gui().setGuiStateTimeSync(); });
    gui().sounds();
    const QString shown = gui().mainScreen().label()->text();
    EXPECT_FALSE(fromServer([] { return gui().setGuiStateTextWithoutButton("x", zu::ui::red, "bad-class"); }));
    EXPECT_FALSE(fromServer([] { return gui().showGuiColoredMessage("x", zu::ui::green, 50, 1, " lead"); }));
    EXPECT_FALSE(fromServer([] { return gui().showYesNoDialog("x", zu::ui::green, true, 50, 1, "a-b"); }));
    EXPECT_EQ(gui().mainScreen().label()->text(), shown);
    EXPECT_TRUE(gui().sounds().empty());
}

TEST(CommonQt5GUI, ColouredMessagesAskForTheirSoundsFirst) {
    gui().sounds();
    fromServer([] { return gui().showGuiColoredMessage("ok", zu::ui::green, 30, 42, ""); });
    fromServer([] { return gui().showGuiColoredMessage("no", zu::ui::red, 30, 42, ""); });
    fromServer([] { return gui().showGuiColoredMessage("hm", zu::ui::blue, 30, 42, ""); });
    fromServer([] { return gui().showGuiColoredMessage("ok", zu::ui::green, 30, 7, ""); });
    EXPECT_THAT(gui().sounds(), ElementsAre("pay 0042", "error 2A", "pay 0007"));
}

TEST(CommonQt5GUI, FixedScreensShowTheirTextsInTheirColours) {
    struct Case {
        bool (zu::tq::CommonQt5GUI::*screen)();
        const char* text;
        const char* colour;
    };
    const Case cases[] = {
        {&zu::tq::CommonQt5GUI::setGuiStatePaymentError, "Payment failed", "red"},
        {&zu::tq::CommonQt5GUI::setGuiStateWaitingConnection, "Waiting for connection", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateCasBlocked, "", "white"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colour);
        EXPECT_TRUE(fromServer([&] { return (gui().*c.screen)(); }));
        const QLabel* label = gui().mainScreen().label();
        if (*c.text) {
            EXPECT_EQ(label->text().toStdString(), c.text);
        }
        EXPECT_EQ(label->property("cssClass").toString().toStdString(),
                  std::string("mainScreenInTextModeLabel ") + c.colour);
    }
}

}  // namespace
