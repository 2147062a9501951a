/*
 * Drives the daemon's main screen and three dialogs for callers on another thread. Each operation
 * first checks its CSS class argument on the calling thread, then hands closures to onMain, which
 * posts them to the Qt application and waits for them. The closures capture the caller's locals by
 * reference, which relies on that wait. Dialog operations hide the main screen, run the dialog and
 * show the main screen again as separate posted calls. Settings come from the environment or the
 * caller, and when a screenshot folder is set each screen is also saved as a numbered PNG.
 */
#include "common_qt5_gui.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QMetaType>
#include <QPixmap>
#include <QTimer>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <zu/i18n/text_registry.h>
#include <zu/tq/abstract_platform.h>

#include "application.h"
#include "dialog_windows.h"
#include "main_screen_window.h"
#include "post_exec_to_main_thread.h"

// Lets std::string travel through Qt's meta type system; the constructor also registers it by
// name.
Q_DECLARE_METATYPE(std::string)

namespace zu {
namespace tq {

namespace {

std::string registryText(const char* key) { return textRegistry().msg(key); }

void loadStyleSheet(Application& app, zu::FileJournalPtr journal) {
    // The path is relative to the working directory, and a missing file is only logged, so the
    // application runs without a style sheet.
    const char* const fileName = "qss/style.css";
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        journal.write("failed to open CSS file %s", fileName);
        return;
    }
    const QByteArray bytes = file.readAll();
    // Only the bytes before the first NUL are decoded as UTF-8, and a file without a NUL is used
    // whole.
    const int end = bytes.indexOf('\0');
    app.setStyleSheet(QString::fromUtf8(end < 0 ? bytes : bytes.left(end)));
}

void addFonts() {
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    if (!fs::is_directory("fonts", ec)) return;
    // Each non-folder entry directly inside the relative fonts folder is offered to Qt; the
    // error_code overloads keep a missing or unreadable folder from throwing, and an iteration
    // error ends the loop.
    for (fs::directory_iterator it("fonts", ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::is_directory(it->path(), ec)) continue;
        QFontDatabase::addApplicationFont(QString::fromUtf8(it->path().string().c_str()));
    }
}

}  // namespace

Qt5GuiSettings Qt5GuiSettings::fromEnvironment() {
    Qt5GuiSettings s;
    if (const char* ms = std::getenv("TQD_UNTIMED_MESSAGE_MS")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(ms, &end, 10);
        // Only a whole decimal number from 1 to 3600000 replaces the default: "5000" gives 5000
        // ms, while "0", "5s" or "-5" (which strtoul wraps to a huge value) leave 10000.
        if (end != ms && *end == '\0' && value > 0 && value <= 3600000) s.untimedMessageMs = static_cast<unsigned>(value);
    }
    // Any set value is used as given, and an empty one turns screenshots off.
    if (const char* folder = std::getenv("TQD_SCREENSHOT_DIR")) s.screenshotFolder = folder;
    return s;
}

bool isValidCssClass(const std::string& cssClass) {
    // Built once, on first use. The whole text must be identifiers joined by white space, so "main
    // big" passes while "1x", " main" or "main;" fail.
    static const boost::regex pattern("([a-zA-Z_][a-zA-Z0-9_]*)(\\s+[a-zA-Z_][a-zA-Z0-9_]*)*");
    // An empty class means no extra class and is accepted without matching.
    if (cssClass.empty()) return true;
    try {
        return boost::regex_match(cssClass, pattern);
    } catch (const std::runtime_error&) {
        return false;  // a text too complex to match is no class: never an exception from host input
    }
}

std::string normalizeCssClass(const std::string& cssClass) {
    // Every run of white space becomes one blank, without a regular expression;
    // a text of white space only becomes empty.
    std::string out;
    bool blank = false;
    for (char c : cssClass) {
        // The cast keeps negative char values away from isspace, where they are undefined.
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    // Trailing white space leaves one trailing blank, and leading white space likewise leaves one
    // leading blank; text accepted by isValidCssClass has neither.
    if (blank && !out.empty()) out += ' ';
    return out;
}

std::string backgroundClassName(zu::ui::LedState colour) {
    switch (static_cast<std::uint32_t>(colour)) {
    case 0: return "bkgndNothing";
    case 1: return "bkgndBlue";
    case 2: return "bkgndGreen";
    case 3: return "bkgndRed";
    case 4: return "bkgndYellow";
    default: return std::string();
    }
}

CommonQt5GUI::CommonQt5GUI(zu::FileJournalPtr journal, int argc, const char* const argv[])
    : CommonQt5GUI(std::move(journal), argc, argv, Qt5GuiSettings::fromEnvironment()) {}

CommonQt5GUI::CommonQt5GUI(zu::FileJournalPtr journal, int argc, const char* const argv[], Qt5GuiSettings settings)
    : journal_(journal), settings_(std::move(settings)) {
    // The application must exist before any widget is made, and it holds the argument copies for
    // its whole life because Qt goes on using argc and argv.
    app_ = std::make_unique<Application>(AplicationArgHolder(argc, argv), journal);
    loadStyleSheet(*app_, journal_);
    addFonts();
    mainScreen_ = std::make_unique<MainScreenWindow>();
    messageDialog_ = std::make_unique<MessageDialogWindow>();
    yesNoDialog_ = std::make_unique<YesNoDialogWindow>();
    inputDialog_ = std::make_unique<InputDialogWindow>();
    qRegisterMetaType<std::uint32_t>("uint32_t");
    qRegisterMetaType<std::string>("std::string");
    // With this off, Qt does not quit when its last visible window closes, as happens when a
    // dialog closes while the main screen is hidden.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    mainScreen_->showWindow();
    if (!settings_.screenshotFolder.empty()) QDir().mkpath(QString::fromStdString(settings_.screenshotFolder));
}

CommonQt5GUI::~CommonQt5GUI() {
    // Widgets are destroyed in reverse order of creation, all before the QApplication they depend
    // on.
    inputDialog_.reset();
    yesNoDialog_.reset();
    messageDialog_.reset();
    mainScreen_.reset();
    app_.reset();
}

// The callers' by-reference captures need this to return only after work has run on the main
// thread.
void CommonQt5GUI::onMain(const std::function<void()>& work) { post_exec_to_main_thread::exec(app_.get(), work); }

void CommonQt5GUI::screenshot(QWidget* window, const std::string& what) {
    if (settings_.screenshotFolder.empty()) return;
    char name[32];
    // The counter gives each image a three-digit prefix: if the third shot taken is of a text
    // screen, it is saved as <folder>/003-text.png. Past 999 the prefix simply grows.
    std::snprintf(name, sizeof name, "%03u-", ++screenshots_);
    const std::string path = settings_.screenshotFolder + "/" + name + what + ".png";
    window->grab().save(QString::fromStdString(path), "PNG");
}

// A dialog is drawn only once its modal loop runs: the grab waits for it.
void CommonQt5GUI::screenshotWhenShown(QWidget* dialog, const std::string& what) {
    if (settings_.screenshotFolder.empty()) return;
    // Called just before the dialog is run in the same posted call, so the zero-delay timer fires
    // on the first event loop pass after that. With the dialog as context, the timer is dropped if
    // the dialog is destroyed first.
    QTimer::singleShot(0, dialog, [this, dialog, what] { screenshot(dialog, what); });
}

void CommonQt5GUI::run() { app_->exec(); }

bool CommonQt5GUI::setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                                       bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                                       const std::string& qrCodeTxt, const std::string& cssClass,
                                       const QrCodeScreenCoord& qr) {
    // An invalid class returns false before anything is posted, so the screen stays as it was.
    if (!isValidCssClass(cssClass)) return false;
    const std::string css = normalizeCssClass(cssClass);
    // The message is looked up on the calling thread, and only the finished text goes to the main
    // thread.
    const std::string text = registryText("WAIT_CARD_MSG");
    onMain([&] {
        mainScreen_->setWaitCardMode(css, text, sbpPayButtonTxt, isSbpPayButtonToShow, cardInfoButtonTxt,
                                     isCardInfoButtonToShow, qrCodeTxt, qr);
        mainScreen_->showWindow();
        screenshot(mainScreen_.get(), "wait-card");
    });
    return true;
}

bool CommonQt5GUI::fixedScreen(const char* key, const char* colour, const char* what) {
    const std::string text = registryText(key);
    // Fixed screens use no CSS class and a literal colour word, and they always report success.
    onMain([&] {
        mainScreen_->setTextMode(std::string(), text, colour);
        mainScreen_->showWindow();
        screenshot(mainScreen_.get(), what);
    });
    return true;
}

bool CommonQt5GUI::setGuiStatePaymentSuccess() { return fixedScreen("PAYMENT_SUCCESS_MSG", "green", "payment-success"); }
bool CommonQt5GUI::setGuiStatePaymentError() { return fixedScreen("PAYMENT_ERROR_MSG", "red", "payment-error"); }
bool CommonQt5GUI::setGuiStatePaymentUnavailable() {
    return fixedScreen("PAYMENT_UNAVAILABLE_MSG", "white", "payment-unavailable");
}
bool CommonQt5GUI::setGuiStateError() { return fixedScreen("FATAL_ERROR_MSG", "red", "error"); }
bool CommonQt5GUI::setGuiStateWaitingConnection() {
    return fixedScreen("WAITING_CONNECTION_MSG", "white", "waiting-connection");
}
bool CommonQt5GUI::setGuiStateNoNsi() { return fixedScreen("NO_NSI", "white", "no-nsi"); }
bool CommonQt5GUI::setGuiStateNsiReceiving() { return fixedScreen("NSI_RECEIVING", "white", "nsi-receiving"); }
bool CommonQt5GUI::setGuiStateNeedToStartDuty() {
    return fixedScreen("NEED_TO_START_DUTY", "white", "need-to-start-duty");
}
bool CommonQt5GUI::setGuiStateCasBlocked() { return fixedScreen("CAS_BLOCKED", "white", "cas-blocked"); }
bool CommonQt5GUI::setGuiStateDutyOver() { return fixedScreen("DUTY_OVER", "white", "duty-over"); }
bool CommonQt5GUI::setGuiStateTimeSync() { return fixedScreen("TIME_SYNC", "white", "time-sync"); }

bool CommonQt5GUI::setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState,
                                                 const std::string& cssClass) {
    if (!isValidCssClass(cssClass)) return false;
    const std::string css = normalizeCssClass(cssClass);
    onMain([&] {
        // The LED state only picks the background class, and an unknown state gives none.
        mainScreen_->setTextMode(css, txt, backgroundClassName(ledState));
        mainScreen_->showWindow();
        screenshot(mainScreen_.get(), "text");
    });
    return true;
}

bool CommonQt5GUI::setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                                    zu::ui::LedState ledState, const std::string& cssClass) {
    if (!isValidCssClass(cssClass)) return false;
    const std::string css = normalizeCssClass(cssClass);
    onMain([&] {
        mainScreen_->setTextWithSingleBtnMode(css, txt, buttonTxt, backgroundClassName(ledState));
        mainScreen_->showWindow();
        screenshot(mainScreen_.get(), "text-with-button");
    });
    return true;
}

bool CommonQt5GUI::setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                                      const std::string& buttonTxt, const std::string& cssClass) {
    if (!isValidCssClass(cssClass)) return false;
    const std::string css = normalizeCssClass(cssClass);
    onMain([&] {
        mainScreen_->setQrWithSingleBtnMode(css, captionTxt, qrCodeTxt, buttonTxt);
        mainScreen_->showWindow();
        screenshot(mainScreen_.get(), "qr-with-button");
    });
    return true;
}

bool CommonQt5GUI::showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState, std::uint32_t timeMs,
                                         std::uint16_t code, const std::string& cssClass) {
    if (!isValidCssClass(cssClass)) return false;
    const std::string css = normalizeCssClass(cssClass);
    char decimal[8];
    // Code 42 gives "0042" for the pay sound and "2A" for the error sound; eight bytes fit any
    // 16-bit value in either form.
    std::snprintf(decimal, sizeof decimal, "%04u", static_cast<unsigned>(code));
    char hexadecimal[8];
    std::snprintf(hexadecimal, sizeof hexadecimal, "%X", static_cast<unsigned>(code));
    const std::string background = backgroundClassName(ledState);
    // The main screen is hidden first, in a call of its own, and the sound plays on the calling
    // thread before the dialog opens.
    onMain([&] { mainScreen_->hideWindow(); });
    if (ledState == zu::ui::LedState::green) playPaySound(std::string(decimal));
    if (ledState == zu::ui::LedState::red) playErrorSound(std::string(hexadecimal));
    // A zero time means untimed, which is bounded by untimedMessageMs (10000 ms unless set
    // otherwise).
    const unsigned timeout = timeMs != 0 ? timeMs : settings_.untimedMessageMs;
    int result = 0;
    onMain([&] {
        screenshotWhenShown(messageDialog_.get(), "message");
        messageDialog_->showMessage(&result, css, message, background, timeout);
    });
    int code2 = 0;
    // The dialog's result is read in a later posted call, after the call that ran the dialog has
    // returned, and any nonzero result counts as true.
    onMain([&] {
        code2 = messageDialog_->result();
        mainScreen_->showWindow();
    });
    return code2 != 0;
}

bool CommonQt5GUI::showYesNoDialog(const std::string& message, zu::ui::LedState ledState, bool timeoutAnswer,
                                   std::uint32_t timeoutMs, std::uint16_t, const std::string& cssClass) {
    if (!isValidCssClass(cssClass)) return false;
    const std::string css = normalizeCssClass(cssClass);
    const std::string background = backgroundClassName(ledState);
    int answer = 0;
    // Hiding, asking and showing again are three separate posted calls, so the main screen comes
    // back whatever answer the dialog gives.
    onMain([&] { mainScreen_->hideWindow(); });
    onMain([&] {
        screenshotWhenShown(yesNoDialog_.get(), "yes-no");
        yesNoDialog_->ask(&answer, css, message, background, timeoutAnswer, timeoutMs);
    });
    onMain([&] { mainScreen_->showWindow(); });
    return answer != 0;
}

AbstractGUI::InputResult CommonQt5GUI::showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                                      const std::string& cssClass) {
    // An invalid class yields a default-constructed result without opening the dialog, which
    // otherwise starts with empty text.
    if (!isValidCssClass(cssClass)) return {};
    const std::string css = normalizeCssClass(cssClass);
    InputDialogWindow::InputDialogResult result;
    onMain([&] { mainScreen_->hideWindow(); });
    onMain([&] {
        screenshotWhenShown(inputDialog_.get(), "input");
        inputDialog_->ask(&result, css, message, std::string(), timeoutMs);
    });
    onMain([&] { mainScreen_->showWindow(); });
    return {result.accepted, result.text};
}

GuiStateHolder CommonQt5GUI::getGuiState() {
    // Buttons are checked in a fixed order, each in its own posted call: card info, then SBP pay,
    // then the first button. The first one found pressed is the only event this call returns.
    bool pressed = false;
    onMain([&] { pressed = mainScreen_->takeCardInfoPressed(); });
    if (pressed) return GuiStateHolder(GuiStateCardInfoButtonPressedEvent());
    onMain([&] { pressed = mainScreen_->takeSbpPayPressed(); });
    if (pressed) return GuiStateHolder(GuiStateSbpPayButtonPressedEvent());
    onMain([&] { pressed = mainScreen_->takeFirstButtonPressed(); });
    if (pressed) return GuiStateHolder(GuiStateFirstButtonPressedEvent());
    return GuiStateHolder(GuiStateNoEvent());
}

void CommonQt5GUI::processEvents() {
    // Runs on the calling thread: a 100 ms pause, then one pass over pending Qt events.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// These are silent defaults; showGuiColoredMessage calls them virtually, so a subclass can supply
// the sounds.
void CommonQt5GUI::playPaySound(const boost::optional<std::string>&) {}
void CommonQt5GUI::playErrorSound(const boost::optional<std::string>&) {}

}  // namespace tq
}  // namespace zu
