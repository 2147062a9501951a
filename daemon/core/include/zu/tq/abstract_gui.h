/*
 * Declares the interface every screen implementation provides, sharing the GuiStateHolder,
 * QrCodeScreenCoord and LedState types from the protocol. Setters and dialogs report success as a
 * bool. showInputDialog returns its own result, getGuiState reports the current state, run starts
 * the screen, and processEvents handles pending work. Copying is forbidden.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>

#include <zu/tq/protocol_types.h>

namespace zu {
namespace tq {

// The terminal's screen. Every operation but run, showInputDialog,
// getGuiState and processEvents returns true when the screen was shown.
class AbstractGUI : private boost::noncopyable {
public:
    // Both fields default to a declined, empty answer, which is what a value-initialised result
    // such as {} gives back.
    struct InputResult {
        bool accepted = false;
        std::string text;
    };

    virtual ~AbstractGUI() = default;

    virtual void run() = 0;
    // Each flag turns its button on or off. The text arguments are the button captions, the QR
    // code content and a CSS class, and the coordinates place the QR code on the screen.
    virtual bool setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                                     bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                                     const std::string& qrCodeTxt, const std::string& cssClass,
                                     const QrCodeScreenCoord& qrCodeScreenCoord) = 0;
    virtual bool setGuiStatePaymentSuccess() = 0;
    virtual bool setGuiStatePaymentError() = 0;
    virtual bool setGuiStatePaymentUnavailable() = 0;
    virtual bool setGuiStateError() = 0;
    virtual bool setGuiStateWaitingConnection() = 0;
    virtual bool setGuiStateNoNsi() = 0;
    virtual bool setGuiStateNsiReceiving() = 0;
    virtual bool setGuiStateNeedToStartDuty() = 0;
    virtual bool setGuiStateCasBlocked() = 0;
    virtual bool setGuiStateDutyOver() = 0;
    virtual bool setGuiStateTimeSync() = 0;
    virtual bool setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState,
                                              const std::string& cssClass) = 0;
    virtual bool setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                                 zu::ui::LedState ledState, const std::string& cssClass) = 0;
    virtual bool setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                                   const std::string& buttonTxt, const std::string& cssClass) = 0;
    // Shows the message for timeMs milliseconds with the given LED state, tagged by code.
    virtual bool showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState,
                                       std::uint32_t timeMs, std::uint16_t code,
                                       const std::string& cssClass) = 0;
    // The timeoutAnswer argument is the answer given when the dialog times out after timeoutMs.
    virtual bool showYesNoDialog(const std::string& message, zu::ui::LedState ledState, bool timeoutAnswer,
                                 std::uint32_t timeoutMs, std::uint16_t code, const std::string& cssClass) = 0;
    virtual InputResult showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                        const std::string& cssClass) = 0;
    // Returns the screen's current state as a holder.
    virtual GuiStateHolder getGuiState() = 0;
    virtual void processEvents() = 0;
};

}  // namespace tq
}  // namespace zu
