#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_gui.h>

class Application;
class InputDialogWindow;
class MainScreenWindow;
class MessageDialogWindow;
class QWidget;
class YesNoDialogWindow;

namespace zu {
namespace tq {

// Settings of the Qt screens beyond the Parts' fixed behaviour.
struct Qt5GuiSettings {
    // A coloured message asked for without a time-out closes after this long:
    // unbounded, it would hold the server thread and every client with it.
    unsigned untimedMessageMs = 10000;
    // When not empty, every screen and dialog shown is also written there as
    // NNN-what.png (the demo's screenshots).
    std::string screenshotFolder;

    // TQD_UNTIMED_MESSAGE_MS and TQD_SCREENSHOT_DIR, else the defaults.
    static Qt5GuiSettings fromEnvironment();
};

// The daemon's screens on a Qt touch screen: the main screen and three
// dialogs, owned by the main thread. Every operation but run and
// processEvents is called on the server thread and carried out on the main
// thread, which it waits for (including a dialog's whole life).
class CommonQt5GUI : public AbstractGUI {
public:
    // On the main thread: makes the Qt application from the arguments, with
    // the settings of the environment.
    CommonQt5GUI(zu::FileJournalPtr journal, int argc, const char* const argv[]);
    // The same with settings of the caller's own (tests).
    CommonQt5GUI(zu::FileJournalPtr journal, int argc, const char* const argv[], Qt5GuiSettings settings);
    ~CommonQt5GUI() override;

    void run() override;
    bool setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                             bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                             const std::string& qrCodeTxt, const std::string& cssClass,
                             const QrCodeScreenCoord& qrCodeScreenCoord) override;
    bool setGuiStatePaymentSuccess() override;
    bool setGuiStatePaymentError() override;
    bool setGuiStatePaymentUnavailable() override;
    bool setGuiStateError() override;
    bool setGuiStateWaitingConnection() override;
    bool setGuiStateNoNsi() override;
    bool setGuiStateNsiReceiving() override;
    bool setGuiStateNeedToStartDuty() override;
    bool setGuiStateCasBlocked() override;
    bool setGuiStateDutyOver() override;
    bool setGuiStateTimeSync() override;
    bool setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState,
                                      const std::string& cssClass) override;
    bool setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                         zu::ui::LedState ledState, const std::string& cssClass) override;
    bool setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                           const std::string& buttonTxt, const std::string& cssClass) override;
    bool showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState, std::uint32_t timeMs,
                               std::uint16_t code, const std::string& cssClass) override;
    bool showYesNoDialog(const std::string& message, zu::ui::LedState ledState, bool timeoutAnswer,
                         std::uint32_t timeoutMs, std::uint16_t code, const std::string& cssClass) override;
    InputResult showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                const std::string& cssClass) override;
    GuiStateHolder getGuiState() override;
    void processEvents() override;

    // Sounds that go with a green or red coloured message; silent here.
    virtual void playPaySound(const boost::optional<std::string>& category);
    virtual void playErrorSound(const boost::optional<std::string>& errorNumber);

    // For tests and the demo: the Qt objects, to be used on the main thread.
    Application& application() const { return *app_; }
    MainScreenWindow& mainScreen() const { return *mainScreen_; }
    MessageDialogWindow& messageDialog() const { return *messageDialog_; }
    YesNoDialogWindow& yesNoDialog() const { return *yesNoDialog_; }
    InputDialogWindow& inputDialog() const { return *inputDialog_; }

private:
    bool fixedScreen(const char* key, const char* colour, const char* what);
    void onMain(const std::function<void()>& work);
    void screenshot(QWidget* window, const std::string& what);
    void screenshotWhenShown(QWidget* dialog, const std::string& what);

    zu::FileJournalPtr journal_;
    Qt5GuiSettings settings_;
    unsigned screenshots_ = 0;
    std::unique_ptr<Application> app_;
    std::unique_ptr<MainScreenWindow> mainScreen_;
    std::unique_ptr<MessageDialogWindow> messageDialog_;
    std::unique_ptr<YesNoDialogWindow> yesNoDialog_;
    std::unique_ptr<InputDialogWindow> inputDialog_;
};

// A cssClass argument is empty or identifiers separated by white space.
bool isValidCssClass(const std::string& cssClass);
// Every run of white space becomes one blank.
std::string normalizeCssClass(const std::string& cssClass);
// The class word of a colour: "bkgndNothing", "bkgndBlue", "bkgndGreen",
// "bkgndRed", "bkgndYellow", or empty for any other value.
std::string backgroundClassName(zu::ui::LedState colour);

}  // namespace tq
}  // namespace zu
