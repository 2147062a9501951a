// What the Qt GUI decides before any window is touched: the cssClass check,
// the colour classes and the sounds of coloured messages; and how a host's
// long text is fitted into a screen that never grows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>
#include <QLabel>
#include <QPushButton>
#include <QVariant>

#include "application.h"
#include "dialog_windows.h"
#include "gui_fixture.h"
#include "main_screen_window.h"
#include "post_exec_to_main_thread.h"
#include "text_registry_access.h"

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

// Called on its own, the normalisation keeps a blank at either end.
TEST(CssClass, NormalisingCollapsesEveryRunOfWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {" big", " big"}, {"big \t", "big "}, {"\ta\n\n b ", " a b "}, {" \t\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(zu::tq::normalizeCssClass(c.first), c.second);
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

// Counts the windows shown or hidden while it lives.
class ShowsAndHides : public QObject {
public:
    explicit ShowsAndHides(std::vector<QWidget*> windows) : windows_(std::move(windows)) {
        for (QWidget* w : windows_) w->installEventFilter(this);
    }
    ~ShowsAndHides() override {
        for (QWidget* w : windows_) w->removeEventFilter(this);
    }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) ++count_;
        return false;
    }

private:
    std::vector<QWidget*> windows_;
    int count_ = 0;
};

// Every operation that takes a class refuses an invalid one before it
// touches a window or asks for a sound: the screen stays as it was, and no
// dialog opens (each is asked with a short time-out, so one that opened by
// mistake would end by itself and still be seen).
TEST(CommonQt5GUI, AnInvalidClassChangesNothing) {
    struct Case {
        const char* what;
        std::function<bool()> operation;
    };
    const Case cases[] = {
        {"wait card",
         [] { return gui().setGuiStateWaitCard(true, "Card", true, "SBP", "qr", "bad-class", {}); }},
        {"text", [] { return gui().setGuiStateTextWithoutButton("x", zu::ui::red, "bad-class"); }},
        {"text with a button",
         [] { return gui().setGuiStateTextWithSingleButton("x", "ok", zu::ui::red, "1bad"); }},
        {"QR code with a button",
         [] { return gui().setGuiStateQrCodeWithSingleButton("x", "qr", "ok", "a,b"); }},
        {"coloured message", [] { return gui().showGuiColoredMessage("x", zu::ui::green, 50, 1, " lead"); }},
        {"yes/no", [] { return gui().showYesNoDialog("x", zu::ui::green, true, 50, 1, "a-b"); }},
        {"input", [] {
             const auto entered = gui().showInputDialog(50, "x", "1bad");
             return entered.accepted || !entered.text.empty();
         }},
    };
    fromServer([] { return gui().setGuiStateTimeSync(); });
    gui().sounds();
    MainScreenWindow& screen = gui().mainScreen();
    const QString shown = screen.label()->text();
    const QString shownClass = screen.label()->property("cssClass").toString();
    const MainScreenWindow::Mode mode = screen.mode();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShowsAndHides windows({&screen, &gui().messageDialog(), &gui().yesNoDialog(), &gui().inputDialog()});
        EXPECT_FALSE(fromServer(c.operation));
        EXPECT_EQ(windows.count(), 0);
        EXPECT_EQ(screen.mode(), mode);
        EXPECT_EQ(screen.label()->text(), shown);
        EXPECT_EQ(screen.label()->property("cssClass").toString(), shownClass);
        EXPECT_TRUE(screen.isVisible());
        EXPECT_TRUE(gui().sounds().empty());
    }
}

// The sound is asked for on the asking thread once the main screen is
// hidden, before the message is shown.
TEST(CommonQt5GUI, ColouredMessagesAskForTheirSoundsFirst) {
    gui().sounds();
    ShowsAndHides message({&gui().messageDialog()});
    std::vector<std::string> when;
    gui().onSound = [&] {
        post_exec_to_main_thread::exec(&gui().application(), [&] {
            when.push_back(std::string(gui().mainScreen().isVisible() ? "screen shown" : "screen hidden") +
                           ", message shown or hidden " + std::to_string(message.count()) + " times");
        });
    };
    fromServer([] { return gui().showGuiColoredMessage("ok", zu::ui::green, 30, 42, ""); });
    fromServer([] { return gui().showGuiColoredMessage("no", zu::ui::red, 30, 42, ""); });
    gui().onSound = nullptr;
    // The second sound comes after the first message came and went only.
    EXPECT_THAT(when, ElementsAre("screen hidden, message shown or hidden 0 times",
                                  "screen hidden, message shown or hidden 2 times"));
    fromServer([] { return gui().showGuiColoredMessage("hm", zu::ui::blue, 30, 42, ""); });
    fromServer([] { return gui().showGuiColoredMessage("ok", zu::ui::green, 30, 7, ""); });
    fromServer([] { return gui().showGuiColoredMessage("no", zu::ui::red, 30, 7, ""); });  // hex without a leading zero
    EXPECT_THAT(gui().sounds(), ElementsAre("pay 0042", "error 2A", "pay 0007", "error 7"));
}

TEST(CommonQt5GUI, FixedScreensShowTheirTextsInTheirColours) {
    struct Case {
        bool (zu::tq::CommonQt5GUI::*screen)();
        const char* text;
        const char* colour;
    };
    const Case cases[] = {
        {&zu::tq::CommonQt5GUI::setGuiStatePaymentSuccess, "Payment successful", "green"},
        {&zu::tq::CommonQt5GUI::setGuiStatePaymentError, "Payment failed", "red"},
        {&zu::tq::CommonQt5GUI::setGuiStatePaymentUnavailable, "Payment unavailable", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateError, "Terminal out of order", "red"},
        {&zu::tq::CommonQt5GUI::setGuiStateWaitingConnection, "Waiting for connection", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateNoNsi, "No reference data", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateNsiReceiving, "Loading reference data", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateNeedToStartDuty, "Open a shift to start", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateCasBlocked, "Till blocked", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateDutyOver, "Shift closed", "white"},
        {&zu::tq::CommonQt5GUI::setGuiStateTimeSync, "Synchronising time", "white"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(fromServer([&] { return (gui().*c.screen)(); }));
        const QLabel* label = gui().mainScreen().label();
        EXPECT_EQ(label->text().toStdString(), c.text);
        EXPECT_EQ(label->property("cssClass").toString().toStdString(),
                  std::string("mainScreenInTextModeLabel ") + c.colour);
    }
}

// A start in a folder without the style sheet, with fonts: one journal
// line, and the fonts folder's own files registered (not those of its
// sub-folders, nor a file that is no font). It needs an application of its
// own, so it runs in a child process, which prints what it found.
TEST(CommonQt5GUIDeathTest, StartsWithoutAStyleSheetAndRegistersTheFontsFolder) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            namespace fs = boost::filesystem;
            const fs::path folder = fs::temp_directory_path() / fs::unique_path("tqd-gui-start-%%%%-%%%%");
            const fs::path system = "/usr/share/fonts/truetype/dejavu";
            fs::create_directories(folder / "fonts/sub");
            fs::create_directories(folder / "qss");  // the folder without the sheet: read, never made
            fs::copy_file(system / "DejaVuSans.ttf", folder / "fonts/DejaVuSans.ttf");
            fs::copy_file(system / "DejaVuSansMono.ttf", folder / "fonts/sub/DejaVuSansMono.ttf");
            std::ofstream((folder / "fonts/notes.txt").string()) << "not a font";
            if (::chdir(folder.c_str()) != 0) std::_Exit(2);
            zu::tq::loadTextRegistry("en", "tqd.json");  // as the daemon's start-up does first
            std::string journalText;
            {
                zu::FileJournal journal((folder / "journal").string(), 1 << 20);
                static const char* argv[] = {"tarvi_reader_gui_tests"};
                zu::tq::CommonQt5GUI started(zu::FileJournalPtr(&journal), 1, argv, zu::tq::Qt5GuiSettings());
                std::ifstream in((folder / "journal").string());
                // Each line without its "[ticks] date time " head.
                for (std::string line; std::getline(in, line);) {
                    const std::size_t date = line.find("] ") + 2;
                    journalText += line.substr(line.find(' ', line.find(' ', date) + 1) + 1) + ";";
                }
                QStringList families;
                for (int id = 0; id < 8; ++id) families += QFontDatabase::applicationFontFamilies(id);
                std::cerr << "journal: " << journalText << "\nfonts: " << families.join(",").toStdString()
                          << "\n";
            }
            fs::remove_all(folder);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "journal: failed to open CSS file qss/style.css;\nfonts: DejaVu Sans\n");
}

// The style sheet ends at its first NUL byte: what follows is not read as
// rules. Its own application, so a child process, which prints the sheet.
TEST(CommonQt5GUIDeathTest, TakesTheStyleSheetUpToItsFirstNul) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            namespace fs = boost::filesystem;
            const fs::path folder = fs::temp_directory_path() / fs::unique_path("tqd-gui-qss-%%%%-%%%%");
            fs::create_directories(folder / "qss");
            const char sheet[] = "QLabel { color: red; }\0QLabel { color: blue; }";
            std::ofstream((folder / "qss/style.css").string(), std::ios::binary).write(sheet, sizeof sheet - 1);
            if (::chdir(folder.c_str()) != 0) std::_Exit(2);
            zu::tq::loadTextRegistry("en", "tqd.json");
            {
                zu::FileJournal journal((folder / "journal").string(), 1 << 20);
                static const char* argv[] = {"tarvi_reader_gui_tests"};
                zu::tq::CommonQt5GUI started(zu::FileJournalPtr(&journal), 1, argv, zu::tq::Qt5GuiSettings());
                std::cerr << "sheet: [" << started.application().styleSheet().toStdString() << "]\n";
            }
            fs::remove_all(folder);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "sheet: \\[QLabel \\{ color: red; \\}\\]\n");
}

// A host text too long for the screen, in each place a host text is shown:
// the window keeps the screen's size, and the text is wrapped (inside the
// word when it has no break) and cut to the lines that fit, its end marked.
TEST(CommonQt5GUI, LongTextsAreWrappedAndCutWithinTheScreen) {
    std::string lines;
    for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + (i < 300 ? "\n" : "");
    const std::string texts[] = {std::string(6144, 'W'), lines};
    const zu::tq::QrCodeScreenCoord qr{0, 0, 100};
    using Show = std::function<void(const std::string&)>;
    struct Case {
        const char* what;
        Show show;
        std::function<QDialog*()> window;
        std::function<QWidget*()> widget;  // the label or button showing the text
    };
    MainScreenWindow& main = gui().mainScreen();
    const Case cases[] = {
        {"text", [](const std::string& t) { gui().setGuiStateTextWithoutButton(t, zu::ui::none, ""); },
         [&] { return &main; }, [&]() -> QWidget* { return main.label(); }},
        {"text of a button screen",
         [](const std::string& t) { gui().setGuiStateTextWithSingleButton(t, "OK", zu::ui::none, ""); },
         [&] { return &main; }, [&]() -> QWidget* { return main.label(); }},
        {"button caption",
         [](const std::string& t) { gui().setGuiStateTextWithSingleButton("Pay?", t, zu::ui::none, ""); },
         [&] { return &main; }, [&]() -> QWidget* { return main.firstButton(); }},
        {"QR caption", [](const std::string& t) { gui().setGuiStateQrCodeWithSingleButton(t, "qr", "OK", ""); },
         [&] { return &main; }, [&]() -> QWidget* { return main.label(); }},
        {"QR screen's button",
         [](const std::string& t) { gui().setGuiStateQrCodeWithSingleButton("Scan", "qr", t, ""); },
         [&] { return &main; }, [&]() -> QWidget* { return main.firstButton(); }},
        {"card info caption", [&](const std::string& t) { gui().setGuiStateWaitCard(true, t, true, "SBP", "", "", qr); },
         [&] { return &main; }, [&]() -> QWidget* { return main.firstButton(); }},
        {"SBP caption", [&](const std::string& t) { gui().setGuiStateWaitCard(true, "Info", true, t, "", "", qr); },
         [&] { return &main; }, [&]() -> QWidget* { return main.secondButton(); }},
        {"coloured message", [](const std::string& t) { gui().showGuiColoredMessage(t, zu::ui::green, 150, 0, ""); },
         [] { return &gui().messageDialog(); }, []() -> QWidget* { return gui().messageDialog().label(); }},
        {"question", [](const std::string& t) { gui().showYesNoDialog(t, zu::ui::blue, false, 150, 0, ""); },
         [] { return &gui().yesNoDialog(); }, []() -> QWidget* { return gui().yesNoDialog().label(); }},
        {"input prompt", [](const std::string& t) { gui().showInputDialog(150, t, ""); },
         [] { return &gui().inputDialog(); }, []() -> QWidget* { return gui().inputDialog().messageLabel(); }},
    };
    for (const auto& c : cases) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(c.what) + (text == lines ? ", 300 lines" : ", 6 KB without a break"));
            bool checked = false;
            const auto check = [&] {
                checked = true;
                QDialog* window = c.window();
                QWidget* widget = c.widget();
                EXPECT_EQ(window->width(), 320);
                EXPECT_EQ(window->height(), 480);
                const auto* label = qobject_cast<QLabel*>(widget);
                const QString shown = label ? label->text() : static_cast<QPushButton*>(widget)->text();
                EXPECT_TRUE(shown.startsWith(QString::fromStdString(text.substr(0, 6))));
                EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
                const QRect box = label ? label->contentsRect() : QRect(QPoint(), widget->size());
                const QRect used =
                    QFontMetrics(widget->font()).boundingRect(box, Qt::AlignCenter | Qt::TextWordWrap, shown);
                EXPECT_LE(used.width(), box.width());
                if (label) {
                    EXPECT_LE(used.height(), box.height());
                }
                EXPECT_TRUE(window->rect().contains(widget->geometry()));
            };
            QDialog* window = c.window();
            if (window != &main) guitest::whenShown(window, check);
            fromServer([&] {
                c.show(text);
                return true;
            });
            if (window == &main) check();
            EXPECT_TRUE(checked);
        }
    }
}

}  // namespace
