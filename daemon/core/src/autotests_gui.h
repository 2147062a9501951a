/*
 * Declares the screen used in automatic test mode: every setter and message reports success
 * without showing anything, and the yes/no dialog always answers true whatever its timeoutAnswer.
 * The input dialog returns a declined, empty result and getGuiState a default holder. run does
 * nothing, so only processEvents is defined elsewhere, as a 100 ms sleep.
 */
#pragma once

#include <zu/tq/abstract_gui.h>

namespace zu {
namespace tq {

// The screen of the automatic test mode: shows nothing, answers yes.
class AutotestsGUI : public AbstractGUI {
public:
    void run() override {}
    bool setGuiStateWaitCard(bool, const std::string&, bool, const std::string&, const std::string&,
                             const std::string&, const QrCodeScreenCoord&) override { return true; }
    bool setGuiStatePaymentSuccess() override { return true; }
    bool setGuiStatePaymentError() override { return true; }
    bool setGuiStatePaymentUnavailable() override { return true; }
    bool setGuiStateError() override { return true; }
    bool setGuiStateWaitingConnection() override { return true; }
    bool setGuiStateNoNsi() override { return true; }
    bool setGuiStateNsiReceiving() override { return true; }
    bool setGuiStateNeedToStartDuty() override { return true; }
    bool setGuiStateCasBlocked() override { return true; }
    bool setGuiStateDutyOver() override { return true; }
    bool setGuiStateTimeSync() override { return true; }
    bool setGuiStateTextWithoutButton(const std::string&, zu::ui::LedState, const std::string&) override {
        return true;
    }
    bool setGuiStateTextWithSingleButton(const std::string&, const std::string&, zu::ui::LedState,
                                         const std::string&) override {
        return true;
    }
    bool setGuiStateQrCodeWithSingleButton(const std::string&, const std::string&, const std::string&,
                                           const std::string&) override {
        return true;
    }
    bool showGuiColoredMessage(const std::string&, zu::ui::LedState, std::uint32_t, std::uint16_t,
                               const std::string&) override {
        return true;
    }
    // Returns true at once, ignoring timeoutAnswer and timeoutMs, so callers see an immediate yes.
    bool showYesNoDialog(const std::string&, zu::ui::LedState, bool, std::uint32_t, std::uint16_t,
                         const std::string&) override {
        return true;
    }
    // {} yields accepted false and empty text, so every input dialog reads as declined.
    InputResult showInputDialog(std::uint32_t, const std::string&, const std::string&) override { return {}; }
    GuiStateHolder getGuiState() override { return GuiStateHolder(); }
    // Defined in abstract_platform.cpp to sleep 100 ms per call.
    void processEvents() override;
};

}  // namespace tq
}  // namespace zu
