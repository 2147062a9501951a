// The main screen's four modes, drawn under the shipped style sheet and
// grabbed to images: each widget is where it belongs and painted in its
// class's colours, and the QR codes read back to their payloads.
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QVariant>
#include <QPushButton>
#include <QTest>

#include <boost/filesystem.hpp>

#include "demo_screen.h"
#include "gui_fixture.h"
#include "main_screen_window.h"
#include "qr_widget.h"

namespace {

using guitest::fromServer;
using guitest::gui;
using guitest::shareOf;

MainScreenWindow& screen() { return gui().mainScreen(); }

QRect in(QWidget* w) { return w->geometry().adjusted(8, 8, -8, -8); }

const QColor kWhite("#ffffff");

// Text pixels: something in the label that is not its background.
bool drawsText(const QImage& image, QLabel* label, QColor background) {
    return shareOf(image, in(label), background) < 0.995;
}

TEST(MainScreen, WaitCardModeShowsItsButtonsAndAQrCodeWhereAsked) {
    const zu::tq::QrCodeScreenCoord where{150, 85, 150};
    ASSERT_TRUE(fromServer([&] {
        return gui().setGuiStateWaitCard(true, "Card info", true, "SBP", "https://pay.example/t/42", "big  \tbright",
                                         where);
    }));
    ASSERT_EQ(screen().mode(), MainScreenWindow::WaitCard);
    ASSERT_TRUE(screen().isVisible());
    EXPECT_EQ(screen().property("cssClass").toString(), "mainScreenInWaitCardMode big bright");
    EXPECT_EQ(screen().label()->text(), "Present your card");
    EXPECT_EQ(screen().waitCardQrWidget()->geometry(), QRect(85, 150, 150, 150));

    const QImage image = guitest::grab(&screen());
    EXPECT_EQ(QColor(image.pixel(2, 2)), QColor("#0b3d91"));
    EXPECT_TRUE(drawsText(image, screen().label(), QColor("#0b3d91")));
    EXPECT_GT(shareOf(image, in(screen().firstButton()), QColor("#ffb300")), 0.3);
    EXPECT_GT(shareOf(image, in(screen().secondButton()), QColor("#00a651")), 0.3);
    EXPECT_GT(screen().firstButton()->geometry().top(), screen().secondButton()->geometry().top());
    EXPECT_EQ(guitest::decodeQr(image.copy(85, 150, 150, 150)), "https://pay.example/t/42");

    // Without a QR text the code is gone.
    fromServer([&] { return gui().setGuiStateWaitCard(false, "", false, "", "", "", where); });
    EXPECT_TRUE(screen().waitCardQrWidget()->isHidden());
    EXPECT_TRUE(screen().firstButton()->isHidden());
}

// The bounding box of the pixels in rect that have the colour (that lack
// it, with `other`); empty when there are none.
QRect box(const QImage& image, const QRect& rect, QColor colour, bool other = false) {
    QRect found;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if ((QColor(image.pixel(x, y)) == colour) != other) found |= QRect(x, y, 1, 1);
    return found;
}

// The wait-card screen of the demo host: its QR code lies clear of the text
// and of both buttons, which are drawn whole.
TEST(MainScreen, TheDemoHostsQrCodeLeavesTheTextAndTheButtonsClear) {
    const auto show = [](const std::string& qrText) {
        return fromServer([&] {
            return gui().setGuiStateWaitCard(true, demo::kCardInfoCaption, true, demo::kSbpPayCaption, qrText, "",
                                             demo::kWaitCardQr);
        });
    };
    ASSERT_TRUE(show(""));
    const QImage bare = guitest::grab(&screen());
    ASSERT_TRUE(show(demo::kWaitCardQrText));
    const QImage shown = guitest::grab(&screen());
    const QRect qr(demo::kWaitCardQr.x, demo::kWaitCardQr.y, demo::kWaitCardQr.size, demo::kWaitCardQr.size);
    ASSERT_EQ(screen().waitCardQrWidget()->geometry(), qr);
    EXPECT_EQ(guitest::decodeQr(shown.copy(qr)), demo::kWaitCardQrText);

    const QColor background("#0b3d91");
    const QRect text = box(bare, screen().label()->geometry(), background, true);
    ASSERT_FALSE(text.isEmpty());
    EXPECT_FALSE(text.intersects(qr)) << "the text";
    const struct {
        const char* what;
        QWidget* button;
        QColor colour;
    } buttons[] = {{"card info", screen().firstButton(), QColor("#ffb300")},
                   {"SBP pay", screen().secondButton(), QColor("#00a651")}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.what);
        const QRect drawn = box(bare, b.button->geometry(), b.colour);
        ASSERT_FALSE(drawn.isEmpty());
        EXPECT_FALSE(drawn.intersects(qr));
        EXPECT_EQ(box(shown, b.button->geometry(), b.colour), drawn) << "drawn whole";
    }
}

TEST(MainScreen, TextWithButtonQrWithButtonAndTextModes) {
    ASSERT_TRUE(fromServer(
        [] { return gui().setGuiStateTextWithSingleButton("Take your change", "Done", zu::ui::red, "x"); }));
    EXPECT_EQ(screen().mode(), MainScreenWindow::TextWithSingleBtn);
    EXPECT_EQ(screen().label()->property("cssClass").toString(), "mainScreenInTextWithSingleBtnModeLabel bkgndRed");
    QImage image = guitest::grab(&screen());
    EXPECT_GT(shareOf(image, in(screen().label()), QColor("#c62828")), 0.8);
    EXPECT_TRUE(drawsText(image, screen().label(), QColor("#c62828")));
    EXPECT_GT(shareOf(image, in(screen().firstButton()), QColor("#6a1b9a")), 0.3);
    EXPECT_TRUE(screen().secondButton()->isHidden());

    ASSERT_TRUE(fromServer(
        [] { return gui().setGuiStateQrCodeWithSingleButton("Scan to pay", "SBP:0042:250", "Cancel", ""); }));
    EXPECT_EQ(screen().mode(), MainScreenWindow::QrWithSingleBtn);
    image = guitest::grab(&screen());
    QrWidget* qr = screen().modeQrWidget();
    ASSERT_FALSE(qr->isHidden());
    EXPECT_GT(qr->geometry().height(), screen().label()->geometry().height());  // 21 of 33 parts
    EXPECT_EQ(guitest::decodeQr(image.copy(qr->geometry())), "SBP:0042:250");
    EXPECT_GT(shareOf(image, in(screen().firstButton()), QColor("#00838f")), 0.3);

    ASSERT_TRUE(fromServer([] { return gui().setGuiStatePaymentSuccess(); }));
    EXPECT_EQ(screen().mode(), MainScreenWindow::Text);
    EXPECT_EQ(screen().label()->text(), "Payment successful");
    EXPECT_EQ(screen().label()->property("cssClass").toString(), "mainScreenInTextModeLabel green");
    image = guitest::grab(&screen());
    EXPECT_GT(shareOf(image, in(screen().label()), QColor("#2e7d32")), 0.8);
    EXPECT_TRUE(drawsText(image, screen().label(), QColor("#2e7d32")));
    EXPECT_TRUE(screen().firstButton()->isHidden());
    EXPECT_TRUE(screen().modeQrWidget()->isHidden());
    EXPECT_GT(screen().label()->geometry().height(), 400);  // the whole screen: nothing else is shown
}

// The class words of each mode with a host's class: where it goes, where
// the colour's word goes, and where neither does.
TEST(MainScreen, EachModeCarriesItsClassWords) {
    const zu::tq::QrCodeScreenCoord none{};
    struct Case {
        const char* what;
        std::function<bool()> show;
        const char* window;
        const char* label;
        const char* firstButton;
    };
    const Case cases[] = {
        {"wait card", [&] { return gui().setGuiStateWaitCard(true, "Info", false, "", "", "x  y", none); },
         "mainScreenInWaitCardMode x y", "mainScreenInWaitCardModeLabel x y",
         "mainScreenInWaitCardModeCardInfoButton"},
        {"text with a button: the colour on the label, the class on the window",
         [] { return gui().setGuiStateTextWithSingleButton("t", "b", zu::ui::red, "x y"); },
         "mainScreenInTextWithSingleBtnMode x y", "mainScreenInTextWithSingleBtnModeLabel bkgndRed",
         "mainScreenInTextWithSingleBtnModeButton"},
        {"QR with a button", [] { return gui().setGuiStateQrCodeWithSingleButton("c", "qr", "b", "x y"); },
         "mainScreenInQrWithSingleBtnMode x y", "mainScreenInQrWithSingleBtnModeLabel x y",
         "mainScreenInQrWithSingleBtnModeButton"},
        {"text: the colour, then the class, on the label; never on the window",
         [] { return gui().setGuiStateTextWithoutButton("t", zu::ui::yellow, "x y"); }, "mainScreenInTextMode",
         "mainScreenInTextModeLabel bkgndYellow x y", nullptr},
        {"text of a colour without a word", [] {
             return gui().setGuiStateTextWithoutButton("t", static_cast<zu::ui::LedState>(7), "x");
         }, "mainScreenInTextMode", "mainScreenInTextModeLabel x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(fromServer(c.show));
        EXPECT_EQ(screen().property("cssClass").toString().toStdString(), c.window);
        EXPECT_EQ(screen().label()->property("cssClass").toString().toStdString(), c.label);
        if (c.firstButton)
            EXPECT_EQ(screen().firstButton()->property("cssClass").toString().toStdString(), c.firstButton);
        else
            EXPECT_FALSE(screen().firstButton()->property("cssClass").isValid());
    }
}

TEST(MainScreen, PressesAreKeptUntilReadOrRedrawn) {
    const zu::tq::QrCodeScreenCoord none{};
    auto waitCard = [&] { return gui().setGuiStateWaitCard(true, "Info", true, "SBP", "", "", none); };
    fromServer(waitCard);
    QTest::mouseClick(screen().firstButton(), Qt::LeftButton);
    QTest::mouseClick(screen().secondButton(), Qt::LeftButton);
    fromServer(waitCard);  // the same screen again: not redrawn, presses kept
    auto poll = [] { return fromServer([] { return gui().getGuiState(); }).event.which(); };
    EXPECT_EQ(poll(), 1);  // card info first,
    EXPECT_EQ(poll(), 2);  // SBP at the next poll,
    EXPECT_EQ(poll(), 0);  // then nothing

    fromServer([] { return gui().setGuiStateTextWithSingleButton("Ready?", "Go", zu::ui::none, ""); });
    QTest::mouseClick(screen().firstButton(), Qt::LeftButton);
    fromServer([] { return gui().setGuiStateDutyOver(); });
    EXPECT_EQ(poll(), 0);  // a button press does not count in text mode
    fromServer([] { return gui().setGuiStateTextWithSingleButton("Ready?", "Go", zu::ui::none, ""); });
    QTest::mouseClick(screen().firstButton(), Qt::LeftButton);
    EXPECT_EQ(poll(), 3);

    // A screen of the same mode with another text is redrawn: the presses
    // made on the old one are gone.
    const std::function<bool(const char*)> screens[] = {
        [](const char* text) { return gui().setGuiStateTextWithSingleButton(text, "Go", zu::ui::none, ""); },
        [](const char* text) { return gui().setGuiStateQrCodeWithSingleButton(text, "qr", "Go", ""); },
        [&none](const char* text) {
            return gui().setGuiStateWaitCard(true, text, true, "SBP", "", "", none);
        },
    };
    for (const auto& show : screens) {
        fromServer([&] { return show("one"); });
        QTest::mouseClick(screen().firstButton(), Qt::LeftButton);
        if (screen().secondButton()->isVisible()) QTest::mouseClick(screen().secondButton(), Qt::LeftButton);
        fromServer([&] { return show("two"); });
        EXPECT_EQ(poll(), 0) << screen().mode();
    }
}

TEST(MainScreen, ShowingAVisibleWindowKeepsThePresses) {
    fromServer([] { return gui().setGuiStateTextWithSingleButton("Ready?", "Go", zu::ui::none, ""); });
    QTest::mouseClick(screen().firstButton(), Qt::LeftButton);
    screen().showWindow();
    EXPECT_TRUE(screen().takeFirstButtonPressed());
    QTest::mouseClick(screen().firstButton(), Qt::LeftButton);
    screen().hideWindow();
    screen().showWindow();
    EXPECT_FALSE(screen().takeFirstButtonPressed());
    // Hiding a window already hidden keeps them too.
    screen().hideWindow();
    screen().firstButton()->click();
    screen().hideWindow();
    EXPECT_TRUE(screen().takeFirstButtonPressed());
    screen().showWindow();
}

TEST(QrWidget, CentresTheCodeAndPaintsATooLongTextRed) {
    guitest::gui();
    QrWidget wide(nullptr, "wide", 0, 0);
    wide.resize(300, 100);
    QImage image = guitest::grab(&wide);
    EXPECT_EQ(QColor(image.pixel(10, 50)), kWhite);   // left of the code
    EXPECT_EQ(QColor(image.pixel(290, 50)), kWhite);  // right of it
    EXPECT_EQ(guitest::decodeQr(image), "wide");

    QrWidget tall(nullptr, "tall", 0, 0);
    tall.resize(100, 300);
    image = guitest::grab(&tall);
    EXPECT_EQ(QColor(image.pixel(50, 10)), kWhite);
    EXPECT_EQ(guitest::decodeQr(image), "tall");

    QrWidget tooLong(nullptr, QString(3000, 'x'), 0, 0);
    tooLong.resize(100, 100);
    EXPECT_EQ(shareOf(guitest::grab(&tooLong), QRect(0, 0, 100, 100), QColor("red")), 1.0);

    // Margins that leave no drawing height: the module size is 0, no code.
    QrWidget flat(nullptr, "flat", 20, 20);
    flat.resize(40, 40);
    EXPECT_EQ(shareOf(guitest::grab(&flat), QRect(0, 0, 40, 40), kWhite), 1.0);
}

// Even a short text is drawn as a code of version 6 (41 modules a side),
// its modules starting below the top margin. With a drawing height of 410
// pixels each module is 10 pixels: the finder patterns fill columns 0-6 and
// 34-40 of the first row, the columns between are light.
TEST(QrWidget, DrawsAtLeastVersion6BelowItsTopMargin) {
    guitest::gui();
    QrWidget code(nullptr, "hi", 20, 20);
    code.resize(410, 450);
    const QImage image = guitest::grab(&code);
    const auto dark = [&](int column, int y) { return QColor(image.pixel(column * 10 + 5, y)) != kWhite; };
    EXPECT_FALSE(dark(0, 15));  // the top margin
    for (int column : {0, 6, 34, 40}) EXPECT_TRUE(dark(column, 25)) << column;
    for (int column : {7, 20, 33}) EXPECT_FALSE(dark(column, 25)) << column;
    EXPECT_TRUE(dark(0, 425));   // the last row of modules,
    EXPECT_FALSE(dark(0, 435));  // then the bottom margin
    EXPECT_EQ(guitest::decodeQr(image), "hi");
}

// A new text on a QR code already on the screen gets it painted again.
TEST(QrWidget, ANewTextIsPaintedAgain) {
    guitest::gui();
    QrWidget code(nullptr, "first", 0, 0);
    code.resize(100, 100);
    int paints = 0;
    struct Paints : QObject {
        int* count;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++*count;
            return false;
        }
    } counter;
    counter.count = &paints;
    code.installEventFilter(&counter);
    code.show();
    const auto paintedWithin = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (paints == 0 && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return paints > 0;
    };
    ASSERT_TRUE(paintedWithin(5000));
    paints = 0;
    code.setText("second");
    EXPECT_TRUE(paintedWithin(5000));
    code.removeEventFilter(&counter);
}

// The first button answers the key A in the three modes that show it; a
// fresh window each time, so no earlier mode left it behind.
TEST(MainScreen, TheFirstButtonAnswersTheKeyAInItsModes) {
    guitest::gui();
    struct Case {
        const char* what;
        std::function<void(MainScreenWindow&)> show;
        bool shortcut;
    };
    const Case cases[] = {
        {"wait card", [](MainScreenWindow& w) { w.setWaitCardMode("", "Card", "SBP", true, "Info", true, "", {}); }, true},
        {"text with a button", [](MainScreenWindow& w) { w.setTextWithSingleBtnMode("", "Ready?", "Go", ""); }, true},
        {"QR code with a button", [](MainScreenWindow& w) { w.setQrWithSingleBtnMode("", "Pay", "qr", "Go"); }, true},
        {"text", [](MainScreenWindow& w) { w.setTextMode("", "Wait", ""); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MainScreenWindow window;
        c.show(window);
        EXPECT_EQ(window.firstButton()->shortcut(), c.shortcut ? QKeySequence(Qt::Key_A) : QKeySequence());
    }
}

TEST(MainScreen, WithThePictureTheWaitCardScreenShowsNoText) {
    guitest::gui();
    QDir().mkpath("images");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save("images/mode1.jpg", "JPG"));
    MainScreenWindow withPicture;
    QDir("images").removeRecursively();
    ASSERT_TRUE(withPicture.hasPicture());
    withPicture.setWaitCardMode("", "Present a card", "", false, "", false, "", {});
    EXPECT_EQ(withPicture.label()->text(), "");
    EXPECT_FALSE(withPicture.label()->property("cssClass").isValid());
    EXPECT_FALSE(screen().hasPicture());
}

}  // namespace
