/*
 * Implements the GUI for the external terminal by sending protobuf commands over the shared
 * exchanger. Each state method first sets the LEDs with a Miscellaneous command, then tries a
 * picture screen and falls back to a text screen. Tunes are built from the tone sequences in the
 * sound files. Touches come from one touchscreen poll, and the yes/no dialog loops on those polls
 * until it gets an answer. Every wait goes through one process-wide Wait that tests can replace
 * through setWait, so a change there affects all instances.
 */
#include "sundal_gui.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <sundal/commands.pb.h>
#include <sundal/gui/input_dialog.pb.h>
#include <sundal/touchscreen/event.pb.h>

#include <zu/i18n/text_registry.h>
#include <zu/reader/sundal_exchanger.h>
#include <zu/sound_signals/sound_signals.h>
#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {

namespace {

using Module = ::reader::SundalExchanger::MsgModule;
// Any other result from the exchanger counts as failure. Answers are otherwise ignored unless they
// are parsed.
constexpr int kSuccess = ::reader::SundalExchanger::kResultSuccess;

constexpr std::uint32_t kLedTimeoutMs = 200;
constexpr std::uint32_t kScreenTimeoutMs = 300;
constexpr std::uint32_t kTouchTimeoutMs = 200;
// Added both to the time-out given to the terminal's input dialog and to the daemon's wait for its
// answer.
constexpr std::uint32_t kDialogMarginMs = 300;
constexpr std::uint32_t kTuneTimeoutMs = 300;
constexpr auto kErrorTuneDelay = std::chrono::milliseconds(100);
// processEvents only sleeps this long; this GUI has no event loop of its own, and run returns at
// once.
constexpr auto kProcessEventsSleep = std::chrono::milliseconds(100);

std::string text(const char* key) { return textRegistry().msg(key); }

// A function-local static shared by every SundalGUI. It is empty until setWait fills it.
SundalGUI::Wait& waitSet() {
    static SundalGUI::Wait wait;
    return wait;
}

void pauseFor(std::chrono::milliseconds time) {
    if (waitSet())
        waitSet()(time);
    else
        std::this_thread::sleep_for(time);
}

// In 64 bits: a time-out near the top of the range must not wrap.
std::uint32_t plusMargin(std::uint32_t timeoutMs) {
    // Example: 5000 gives 5300. 4294967040 gives 4294967340 in 64 bits, which is clamped to
    // 4294967295.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{timeoutMs} + kDialogMarginMs,
                                                              std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

SundalGUI::SundalGUI(boost::shared_ptr<::reader::SundalExchanger> exchanger, bool silent, zu::FileJournalPtr journal)
    : exchanger_(std::move(exchanger)), silent_(silent), journal_(journal) {}

SundalGUI::~SundalGUI() = default;

void SundalGUI::run() {}

void SundalGUI::processEvents() { std::this_thread::sleep_for(kProcessEventsSleep); }

// ---- LEDs and tunes ----

bool SundalGUI::setLeds(bool blue, bool green, bool red, bool yellow) {
    // One command carries all four states, so every LED not asked for is switched off.
    sundal::commands::Miscellaneous command;
    auto* leds = command.mutable_set_leds_state();
    leds->set_blue(blue);
    leds->set_green(green);
    leds->set_red(red);
    leds->set_yellow(yellow);
    std::string answer;
    return exchanger_->sendMessage(Module::Miscellaneous, command, answer, kLedTimeoutMs) == kSuccess;
}

bool SundalGUI::setLedsForState(zu::ui::LedState state) {
    // Exactly one LED is lit for blue, green, red or yellow; any other state turns them all off.
    return setLeds(state == zu::ui::blue, state == zu::ui::green, state == zu::ui::red, state == zu::ui::yellow);
}

std::uint32_t SundalGUI::colorForLedState(zu::ui::LedState state) {
    if (state == zu::ui::green) return kGreen;
    if (state == zu::ui::red) return kRed;
    // Yellow, blue and any other state give white text.
    return kWhite;
}

void SundalGUI::setWait(Wait wait) { waitSet() = std::move(wait); }

bool SundalGUI::sendSound(::reader::SundalExchanger& exchanger, const sundal::misc::buzzer::MakeSound& sound) {
    sundal::commands::Miscellaneous command;
    *command.mutable_make_sound() = sound;
    std::string answer;
    return exchanger.sendMessage(Module::Miscellaneous, command, answer, kTuneTimeoutMs) == kSuccess;
}

bool SundalGUI::playTune(::reader::SundalExchanger& exchanger, bool error, const std::string& codeText) {
    // The pause goes through pauseFor, so a test's Wait replaces the real 100 ms sleep.
    if (error) pauseFor(kErrorTuneDelay);
    sundal::misc::buzzer::MakeSound tune;
    // Each (first, second) pair of the sequence becomes one note's frequency and duration. An
    // empty sequence still sends a tune with no notes.
    for (const auto& tone : sound::getBeepingSequence(error ? "sounds/errorSound" : "sounds/paySound", codeText)) {
        auto* note = tune.add_notes();
        // A negative value in a sound file would wrap to a huge one.
        note->set_frequency(static_cast<std::uint32_t>(std::max(0, tone.first)));
        note->set_duration(static_cast<std::uint32_t>(std::max(0, tone.second)));
    }
    return sendSound(exchanger, tune);
}

// A silent GUI reports success without sending anything.
bool SundalGUI::playPayTune(const std::string& codeText) { return silent_ || playTune(*exchanger_, false, codeText); }

bool SundalGUI::playErrorTune(const std::string& codeText) { return silent_ || playTune(*exchanger_, true, codeText); }

bool SundalGUI::playTuneForLedState(zu::ui::LedState state, std::uint16_t code) {
    // Example: green with code 5 plays the pay tune for getCodeAsText(5, false). States other than
    // green and red play nothing and return true.
    if (state == zu::ui::green) return playPayTune(sound::getCodeAsText(code, false));
    if (state == zu::ui::red) return playErrorTune(sound::getCodeAsText(code, true));
    return true;
}

// ---- touches ----

bool SundalGUI::touchCodeToEvent(int id, GuiStateEventVariant& event) {
    switch (id) {
    case kCardInfoId: event = GuiStateCardInfoButtonPressedEvent{}; return true;
    case kSbpPayId: event = GuiStateSbpPayButtonPressedEvent{}; return true;
    case kFirstButtonId: event = GuiStateFirstButtonPressedEvent{}; return true;
    case kSecondButtonId: event = GuiStateSecondButtonPressedEvent{}; return true;
    // Unknown ids give false and leave the event unchanged.
    default: return false;
    }
}

SundalGUI::TouchResult SundalGUI::pollTouchscreen() {
    TouchResult result;
    sundal::commands::Touchscreen command;
    auto* poll = command.mutable_poll_touchscreen();
    // The same 200 ms bounds both the terminal's poll and the exchange that carries it.
    poll->set_event_type(0);
    poll->set_timeout(kTouchTimeoutMs);
    std::string answer;
    sundal::touchscreen::event::TouchscreenEvent event;
    // A failed exchange or an unparsable answer gives valid false with a default holder.
    if (exchanger_->sendMessage(Module::Touchscreen, command, answer, kTouchTimeoutMs) != kSuccess ||
        !event.ParseFromString(answer))
        return result;
    if (event.has_touch() && event.touch().has_id()) {
        result.valid = touchCodeToEvent(event.touch().id(), result.holder.event);
        // A touch on an unknown id is reported as invalid and explicitly carries NoEvent.
        if (!result.valid) result.holder.event = GuiStateNoEvent{};
        return result;
    }
    // A parsed answer with no touch is valid and keeps the default holder.
    result.valid = true;  // nothing touched
    return result;
}

// Validity is dropped, so a failed poll and an empty one look the same to the caller.
GuiStateHolder SundalGUI::getGuiState() { return pollTouchscreen().holder; }

// ---- screens ----

bool SundalGUI::setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                                    bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                                    const std::string& qrCodeTxt, const std::string&, const QrCodeScreenCoord&) {
    // The LED result is ignored here, unlike in statusScreen.
    setLedsForState(zu::ui::blue);
    // A QR text takes precedence, so the payment button is never shown next to a QR code.
    if (!qrCodeTxt.empty()) {
        const std::string caption = text("WAIT_CARD_MSG");
        return isCardInfoButtonToShow ? showQrWithButtonScreen(caption, qrCodeTxt, cardInfoButtonTxt, kCardInfoId)
                                      : showQrScreen(caption, qrCodeTxt);
    }
    if (isCardInfoButtonToShow && isSbpPayButtonToShow) {
        // Example: with both buttons, the three pictures are wait_card, sbp_pay (id 1) and
        // card_info (id 0). Text buttons are used only if the terminal refuses the pictures.
        return showThreePictureScreen("wait_card.bmp", "sbp_pay.bmp", kSbpPayId, "card_info.bmp", kCardInfoId,
                                      kWhite) ||
               showTextWithTwoButtonsScreen(text("WAIT_CARD_MSG"), sbpPayButtonTxt, kSbpPayId, cardInfoButtonTxt,
                                            kCardInfoId, kWhite);
    }
    if (isCardInfoButtonToShow) {
        return showTwoPictureScreen("wait_card.bmp", "card_info.bmp", kCardInfoId, kWhite) ||
               showTextWithButtonScreen(text("WAIT_CARD_MSG"), cardInfoButtonTxt, kCardInfoId, kWhite);
    }
    if (isSbpPayButtonToShow) {
        return showTwoPictureScreen("wait_card.bmp", "sbp_pay.bmp", kSbpPayId, kWhite) ||
               showTextWithButtonScreen(text("WAIT_CARD_MSG"), sbpPayButtonTxt, kSbpPayId, kWhite);
    }
    return showPictureScreen("wait_card.bmp", kWhite) || showTextScreen(text("WAIT_CARD_MSG"), kWhite);
}

// True only when the LED was set and one of the two screens was shown: a
// screen the terminal could not show is not reported as shown.
bool SundalGUI::statusScreen(zu::ui::LedState led, const char* picture, const char* textKey, std::uint32_t colour) {
    // The LED and the screen are computed separately, so the screen is still tried after an LED
    // failure.
    const bool lit = setLedsForState(led);
    const bool shown = showPictureScreen(picture, colour) || showTextScreen(text(textKey), colour);
    return lit && shown;
}

bool SundalGUI::setGuiStatePaymentSuccess() {
    const bool result = statusScreen(zu::ui::green, "payment_success.bmp", "PAYMENT_SUCCESS", kGreen);
    // The tune plays after the screen with code 0, and its result does not affect the return
    // value.
    playPayTune(sound::getCodeAsText(0, false));
    return result;
}

bool SundalGUI::setGuiStatePaymentError() {
    const bool result = statusScreen(zu::ui::red, "payment_error.bmp", "PAYMENT_ERROR_MSG", kRed);
    playErrorTune(sound::getCodeAsText(0, true));
    return result;
}

bool SundalGUI::setGuiStatePaymentUnavailable() {
    // Every remaining status uses the yellow LED with white text.
    return statusScreen(zu::ui::yellow, "payment_unavailable.bmp", "PAYMENT_UNAVAILABLE_MSG", kWhite);
}

bool SundalGUI::setGuiStateError() { return statusScreen(zu::ui::yellow, "error.bmp", "FATAL_ERROR_MSG", kWhite); }

bool SundalGUI::setGuiStateWaitingConnection() {
    return statusScreen(zu::ui::yellow, "waiting_connection.bmp", "WAITING_CONNECTION_MSG", kWhite);
}

bool SundalGUI::setGuiStateNoNsi() { return statusScreen(zu::ui::yellow, "no_nsi.bmp", "NO_NSI", kWhite); }

bool SundalGUI::setGuiStateNsiReceiving() {
    return statusScreen(zu::ui::yellow, "nsi_receiving.bmp", "NSI_RECEIVING", kWhite);
}

bool SundalGUI::setGuiStateNeedToStartDuty() {
    return statusScreen(zu::ui::yellow, "need_to_start_duty.bmp", "NEED_TO_START_DUTY", kWhite);
}

bool SundalGUI::setGuiStateCasBlocked() {
    return statusScreen(zu::ui::yellow, "cas_blocked.bmp", "CAS_BLOCKED", kWhite);
}

bool SundalGUI::setGuiStateDutyOver() { return statusScreen(zu::ui::yellow, "duty_over.bmp", "DUTY_OVER", kWhite); }

bool SundalGUI::setGuiStateTimeSync() { return statusScreen(zu::ui::yellow, "time_sync.bmp", "TIME_SYNC", kWhite); }

bool SundalGUI::setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState, const std::string&) {
    // Here an LED failure stops before any screen is shown.
    if (!setLedsForState(ledState)) return false;
    return showTextScreen(txt, colorForLedState(ledState));
}

bool SundalGUI::setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                                zu::ui::LedState ledState, const std::string&) {
    if (!setLedsForState(ledState)) return false;
    return showTextWithButtonScreen(txt, buttonTxt, kFirstButtonId, colorForLedState(ledState));
}

bool SundalGUI::setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                                  const std::string& buttonTxt, const std::string&) {
    // A QR screen with a button always lights yellow.
    if (!setLedsForState(zu::ui::yellow)) return false;
    return showQrWithButtonScreen(captionTxt, qrCodeTxt, buttonTxt, kFirstButtonId);
}

// ---- dialogs ----

bool SundalGUI::showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState, std::uint32_t timeMs,
                                      std::uint16_t code, const std::string&) {
    if (!setLedsForState(ledState)) return false;
    // The tune's result is ignored. The order is LED, then tune, then text.
    playTuneForLedState(ledState, code);
    const bool shown = showTextScreen(message, colorForLedState(ledState));
    // This blocks the caller for timeMs even when the screen failed. For example, 2000 waits 2 s.
    pauseFor(std::chrono::milliseconds(timeMs));
    return shown;
}

bool SundalGUI::showYesNoDialog(const std::string& message, zu::ui::LedState, bool, std::uint32_t timeoutMs,
                                std::uint16_t, const std::string&) {
    std::string screen;
    // The screen is serialized once and resent on each round.
    if (!yesNoScreen(message, text("GUI_MSG_YES"), text("GUI_MSG_NO")).SerializeToString(&screen)) return false;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A timeoutMs of 0 returns false at once without showing anything.
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) return false;
        std::string answer;
        // A send failure answers "no", the same as a time-out.
        if (exchanger_->sendCommand(Module::Gui, screen, answer, kScreenTimeoutMs) != kSuccess) return false;
        const TouchResult touch = pollTouchscreen();
        // Failed polls, empty polls and other buttons all lead to another round: the screen is
        // resent, then polled again.
        if (!touch.valid) continue;
        // The first button (id 2) is "yes" and the second (id 3) is "no", matching yesNoScreen.
        if (boost::get<GuiStateFirstButtonPressedEvent>(&touch.holder.event)) return true;
        if (boost::get<GuiStateSecondButtonPressedEvent>(&touch.holder.event)) return false;
    }
}

AbstractGUI::InputResult SundalGUI::showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                                    const std::string&) {
    sundal::commands::Gui command;
    auto* dialog = command.mutable_input_dialog();
    dialog->set_text(message);
    // The terminal takes whole seconds. For example, 5000 ms gives 5300 / 1000 = 5 s. A time-out
    // of 0 leaves the field unset.
    if (timeoutMs != 0) dialog->set_timeout(plusMargin(timeoutMs) / 1000);
    // Every keypad layout in the enum's range is offered.
    for (int layout = sundal::gui::input_dialog::KeypadLayout_MIN; layout <= sundal::gui::input_dialog::KeypadLayout_MAX;
         ++layout)
        dialog->add_layouts(static_cast<sundal::gui::input_dialog::KeypadLayout>(layout));
    std::string answer;
    sundal::gui::input_dialog::EnteredText entered;
    // Example: 5000 waits 5300 ms, while 0 waits kUntimedInputWaitMs.
    const std::uint32_t wait = timeoutMs != 0 ? plusMargin(timeoutMs) : kUntimedInputWaitMs;
    InputResult result;
    // The result is accepted only when the exchange succeeds, the answer parses and it carries a
    // text. Otherwise the result is returned as constructed.
    if (exchanger_->sendMessage(Module::Gui, command, answer, wait) == kSuccess && entered.ParseFromString(answer) &&
        entered.has_text()) {
        result.accepted = true;
        result.text = entered.text();
    }
    return result;
}

}  // namespace tq
}  // namespace zu
