#pragma once
// The external vending terminal's screen: every GUI operation becomes whole
// screens (widget trees), LED, buzzer, input-dialog and touch-poll commands
// over the link the terminal's reader, SAM and buzzer share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>
#include <zu/tq/abstract_gui.h>

namespace reader {
class SundalExchanger;
}

namespace sundal {
namespace commands {
class Gui;
}
namespace misc {
namespace buzzer {
class MakeSound;
}
}  // namespace misc
}  // namespace sundal

namespace zu {
namespace tq {

class SundalGUI : public AbstractGUI {
public:
    // Screen colours, 24-bit RGB.
    static constexpr std::uint32_t kWhite = 0xFFFFFF;
    static constexpr std::uint32_t kGreen = 0x00FF00;
    static constexpr std::uint32_t kRed = 0xFF0000;
    static constexpr std::uint32_t kBlack = 0x000000;
    static constexpr std::uint32_t kButtonColour = 0x7F7F7F;
    static constexpr std::uint32_t kSecondButtonColour = 0x6F6F6F;

    // Touch identifiers of the touchable widgets.
    static constexpr int kCardInfoId = 0;
    static constexpr int kSbpPayId = 1;
    static constexpr int kFirstButtonId = 2;
    static constexpr int kSecondButtonId = 3;

    // Text layout: characters a line, lines a screen.
    static constexpr std::size_t kLineWidth = 21;
    static constexpr std::size_t kQrCaptionWidth = 18;
    static constexpr std::size_t kCaptionWidth = 18;
    static constexpr std::size_t kTextScreenLines = 15;
    static constexpr std::size_t kButtonScreenLines = 10;
    static constexpr std::size_t kQrCaptionLines = 2;
    static constexpr std::size_t kYesNoLines = 13;

    // An input dialog without a time-out keeps the terminal's dialog open
    // until the customer answers: wait that long for it rather than drop
    // the answer after a moment.
    static constexpr std::uint32_t kUntimedInputWaitMs = 300000;

    SundalGUI(boost::shared_ptr<::reader::SundalExchanger> exchanger, bool silent, zu::FileJournalPtr journal);
    ~SundalGUI() override;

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

    // ---- text layout (code points of UTF-8 text; malformed bytes dropped) ----

    // Lines of the text split at every "\n", each word-wrapped to `width`.
    static std::vector<std::string> wrapWords(const std::string& text, std::size_t width);
    // Lines of the text split at every "\n", each cut into pieces of `width`.
    static std::vector<std::string> splitIntoChunks(const std::string& text, std::size_t width);
    // The first `count` code points of the text.
    static std::string cutToChars(const std::string& text, std::size_t count);
    // The yes/no dialog's 13 lines: wrapped, cut, then centred with empty lines.
    static std::vector<std::string> yesNoLines(const std::string& message);

    // ---- commands ----

    bool setLeds(bool blue, bool green, bool red, bool yellow);
    bool setLedsForState(zu::ui::LedState state);
    static std::uint32_t colorForLedState(zu::ui::LedState state);
    bool playPayTune(const std::string& codeText);
    bool playErrorTune(const std::string& codeText);
    bool playTuneForLedState(zu::ui::LedState state, std::uint16_t code);
    // The pay or error tune for a code text, whether the GUI is silent or
    // not (the terminal's sound player plays it too): the tones of
    // "sounds/paySound" or "sounds/errorSound", one note a tone; the error
    // tune after a short wait. True when the terminal took it.
    static bool playTune(::reader::SundalExchanger& exchanger, bool error, const std::string& codeText);
    // The tune command.
    static bool sendSound(::reader::SundalExchanger& exchanger, const sundal::misc::buzzer::MakeSound& sound);

    // How the terminal's tunes and messages wait (the error tune's pause, a
    // coloured message's time): the thread sleeps, unless a test has set
    // another wait; an empty one sleeps again.
    using Wait = std::function<void(std::chrono::milliseconds)>;
    static void setWait(Wait wait);

    struct TouchResult {
        bool valid = false;
        GuiStateHolder holder;
    };
    TouchResult pollTouchscreen();
    static bool touchCodeToEvent(int id, GuiStateEventVariant& event);

    // ---- screens; each true when the terminal showed it ----

    bool showPictureScreen(const std::string& picture, std::uint32_t colour);
    bool showTwoPictureScreen(const std::string& picture1, const std::string& picture2, int id2,
                              std::uint32_t colour);
    bool showThreePictureScreen(const std::string& picture1, const std::string& picture2, int id2,
                                const std::string& picture3, int id3, std::uint32_t colour);
    bool showTextScreen(const std::string& text, std::uint32_t colour);
    bool showTextWithButtonScreen(const std::string& text, const std::string& caption, int id, std::uint32_t colour);
    bool showTextWithTwoButtonsScreen(const std::string& text, const std::string& caption1, int id1,
                                      const std::string& caption2, int id2, std::uint32_t colour);
    bool showQrScreen(const std::string& text, const std::string& qrText);
    bool showQrWithButtonScreen(const std::string& text, const std::string& qrText, const std::string& caption,
                                int id);

    // The yes/no dialog's screen: the message's lines, then "yes" (id 2)
    // and "no" (id 3) side by side.
    static sundal::commands::Gui yesNoScreen(const std::string& message, const std::string& yes,
                                             const std::string& no);

private:
    // A status screen: the LED, the picture or else the registry text.
    bool statusScreen(zu::ui::LedState led, const char* picture, const char* textKey, std::uint32_t colour);
    bool sendScreen(const sundal::commands::Gui& screen, std::uint32_t timeoutMs);

    boost::shared_ptr<::reader::SundalExchanger> exchanger_;
    bool silent_;
    zu::FileJournalPtr journal_;
};

}  // namespace tq
}  // namespace zu
