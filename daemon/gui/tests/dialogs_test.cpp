// The three dialogs driven as a customer would: touches on their buttons and
// keys, and their time-outs; each also grabbed in its colours.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QVariant>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "dialog_windows.h"
#include "gui_fixture.h"
#include "main_screen_window.h"
#include "text_registry_access.h"

namespace {

using guitest::fromServer;
using guitest::gui;
using guitest::whenShown;

bool ask(bool answerOnTimeout, unsigned timeoutMs) {
    return fromServer([=] {
        return gui().showYesNoDialog("Print a receipt?", zu::ui::blue, answerOnTimeout, timeoutMs, 0, "");
    });
}

TEST(YesNoDialog, AnsweredByTouch) {
    YesNoDialogWindow& dialog = gui().yesNoDialog();
    EXPECT_EQ(dialog.yesButton()->text(), "Yes");
    bool mainHidden = false;
    whenShown(&dialog, [&] {
        mainHidden = !gui().mainScreen().isVisible();
        const QImage image = guitest::grab(&dialog);
        EXPECT_GT(guitest::shareOf(image, dialog.label()->geometry(), QColor("#1565c0")), 0.5);
        QTest::mouseClick(dialog.yesButton(), Qt::LeftButton);
    });
    EXPECT_TRUE(ask(false, 0));  // no time-out: it waits for the touch
    EXPECT_TRUE(mainHidden);
    EXPECT_TRUE(gui().mainScreen().isVisible());
    whenShown(&dialog, [&] { QTest::mouseClick(dialog.noButton(), Qt::LeftButton); });
    EXPECT_FALSE(ask(true, 5000));
}

// The captions come from the locale's texts when the dialog is made.
TEST(YesNoDialog, TakesItsCaptionsFromTheLocale) {
    gui();  // the application the dialog needs
    ASSERT_EQ(zu::tq::loadTextRegistry("ru", "tqd.json"), 1);
    const auto russian = std::make_unique<YesNoDialogWindow>();
    ASSERT_EQ(zu::tq::loadTextRegistry("en", "tqd.json"), 1);
    EXPECT_EQ(russian->yesButton()->text().toStdString(), "Да");
    EXPECT_EQ(russian->noButton()->text().toStdString(), "Нет");
    EXPECT_EQ(gui().yesNoDialog().noButton()->text(), "No");
}

// A question gives its yes button the key A.
TEST(YesNoDialog, TheYesButtonAnswersTheKeyA) {
    gui();
    YesNoDialogWindow dialog;
    EXPECT_EQ(dialog.yesButton()->shortcut(), QKeySequence());
    int answer = -1;
    dialog.ask(&answer, "", "Sure?", "bkgndBlue", true, 20);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(dialog.yesButton()->shortcut(), QKeySequence(Qt::Key_A));
    EXPECT_EQ(dialog.noButton()->shortcut(), QKeySequence());
}

// Without a time-out the question stays until it is answered, however late.
TEST(YesNoDialog, WithoutATimeOutItWaitsForALateTouch) {
    YesNoDialogWindow& dialog = gui().yesNoDialog();
    whenShown(&dialog, [&] {
        QTimer::singleShot(300, &dialog, [&dialog] { QTest::mouseClick(dialog.yesButton(), Qt::LeftButton); });
    });
    EXPECT_TRUE(ask(false, 0));
}

TEST(YesNoDialog, EachQuestionAnswersItsOwnTimeOut) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask(true, 100));
    EXPECT_FALSE(ask(false, 100));  // the first question's choice is gone
    EXPECT_TRUE(ask(true, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(InputDialog, KeypadEntryStartsEmptyEveryTime) {
    InputDialogWindow& dialog = gui().inputDialog();
    auto type = [&dialog](std::vector<const char*> keys) {
        whenShown(&dialog, [&dialog, keys] {
            for (const char* k : keys) QTest::mouseClick(dialog.key(k), Qt::LeftButton);
        });
    };
    type({"pushButton_4", "pushButton_2", "pushButtonBackspace", "pushButton_7", "pushButtonOk"});
    auto entered = fromServer([] { return gui().showInputDialog(5000, "Enter your code", "pin"); });
    EXPECT_TRUE(entered.accepted);
    EXPECT_EQ(entered.text, "47");
    EXPECT_EQ(dialog.messageLabel()->text(), "Enter your code");

    // Timed out: not accepted, with what the field holds; the earlier entry never shows.
    std::string atOpening = "unset";
    whenShown(&dialog, [&] {
        atOpening = dialog.entry()->text().toStdString();
        QTest::mouseClick(dialog.key("pushButton_9"), Qt::LeftButton);
    });
    entered = fromServer([] { return gui().showInputDialog(150, "Enter your code", ""); });
    EXPECT_EQ(atOpening, "");
    EXPECT_FALSE(entered.accepted);
    EXPECT_EQ(entered.text, "9");
}

// A digit goes at the end of the entry, wherever the cursor is and whatever
// is selected.
TEST(InputDialog, AKeypadDigitAppendsToTheEntry) {
    InputDialogWindow& dialog = gui().inputDialog();
    std::vector<std::string> seen;
    whenShown(&dialog, [&dialog, &seen] {
        QLineEdit* entry = dialog.entry();
        entry->setText("12");
        entry->setCursorPosition(0);
        QTest::mouseClick(dialog.key("pushButton_4"), Qt::LeftButton);
        seen.push_back(entry->text().toStdString());
        entry->selectAll();
        QTest::mouseClick(dialog.key("pushButton_7"), Qt::LeftButton);
        seen.push_back(entry->text().toStdString());
        QTest::mouseClick(dialog.key("pushButtonOk"), Qt::LeftButton);
    });
    const auto entered = fromServer([] { return gui().showInputDialog(5000, "Enter your code", ""); });
    EXPECT_THAT(seen, ::testing::ElementsAre("124", "1247"));
    EXPECT_EQ(entered.text, "1247");
}

// A dialog's class is its word, a blank and the host's class; with no word
// the blank still leads, and the style sheet's rules still match the words.
TEST(MessageDialog, ItsClassIsTheWordABlankAndTheHostsClass) {
    MessageDialogWindow& dialog = gui().messageDialog();
    const struct {
        const char* word;
        const char* cssClass;
        const char* property;
    } cases[] = {
        {"bkgndGreen", "promo", "bkgndGreen promo"},
        {"bkgndGreen", "", "bkgndGreen"},
        {"", "bkgndGreen", " bkgndGreen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        QString property;
        double green = 0;
        whenShown(&dialog, [&] {
            property = dialog.property("cssClass").toString();
            green = guitest::shareOf(guitest::grab(&dialog), QRect(0, 0, 320, 40), QColor("#2e7d32"));
            QTest::keyClick(&dialog, Qt::Key_Escape);
        });
        int result = -1;
        dialog.showMessage(&result, c.cssClass, "x", c.word, 0);
        EXPECT_EQ(property.toStdString(), c.property);
        EXPECT_GT(green, 0.9);
    }
}

TEST(MessageDialog, ClosesAtItsTimeOutAndNeverCutsTheNextShort) {
    MessageDialogWindow& dialog = gui().messageDialog();
    whenShown(&dialog, [&] {
        const QImage image = guitest::grab(&dialog);
        EXPECT_GT(guitest::shareOf(image, QRect(0, 0, 320, 40), QColor("#2e7d32")), 0.9);
        EXPECT_EQ(dialog.label()->text(), "Thank you");
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fromServer([] { return gui().showGuiColoredMessage("Thank you", zu::ui::green, 200, 7, ""); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    // A longer time-out is kept whole too: 2 s is not cut short.
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fromServer([] { return gui().showGuiColoredMessage("Thank you", zu::ui::green, 2000, 7, ""); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1990));

    // Closed early by Escape: its 400 ms timer must not close the next
    // message, not even one that starts no timer of its own.
    whenShown(&dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
    fromServer([] { return gui().showGuiColoredMessage("first", zu::ui::none, 400, 0, ""); });
    const auto escaped = std::make_shared<bool>(false);
    whenShown(&dialog, [&dialog, escaped] {
        QTimer::singleShot(700, &dialog, [&dialog, escaped] {
            *escaped = true;
            QTest::keyClick(&dialog, Qt::Key_Escape);
        });
    });
    int result = -1;
    dialog.showMessage(&result, "", "second", "", 0);  // its own modal loop, here on the main thread
    EXPECT_TRUE(*escaped) << "closed by the first message's timer";
    EXPECT_EQ(result, 0);
}

TEST(MessageDialog, WithoutATimeOutItStillEndsAfterTheConfiguredBound) {
    const auto start = std::chrono::steady_clock::now();
    fromServer([] { return gui().showGuiColoredMessage("Out of order", zu::ui::red, 0, 0, ""); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));  // the test GUI's bound: 300 ms
    EXPECT_LT(took, std::chrono::seconds(30));  // bounded, however slow the machine
}

}  // namespace
