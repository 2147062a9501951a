/*
 * Declares, as pure virtual calls, everything a host asks of the reader daemon: waiting for a card
 * and exchanging APDUs, Mifare block operations, the payment calls, SAM slots, screen states and
 * dialogs, and hardware, time and sound control. Callers in the benchmarks open a session with
 * exchangeApduSessionIntro before calling exchangeApdu, and call mpsInit before
 * mpsMakeTransaction.
 */
#pragma once
// What a host application uses of the reader daemon: every operation is one
// synchronous request and answer. A failed exchange, an answer that fails
// verification or the answer of another operation gives the operation's
// failure value.

#include <zu/reader/card.h>
#include <zu/tq/protocol_types.h>

#include <boost/array.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/utility/string_view.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zu {
namespace tqc {

using Bytes = std::vector<std::uint8_t>;

class CasInterface {
public:
    // Virtual, so an implementation held through a CasInterface pointer is destroyed in full.
    virtual ~CasInterface() = default;

    // {reader status, card}; failure: {0, null}.
    virtual std::pair<std::int32_t, boost::shared_ptr<zu::reader::Card>> waitCard(std::uint32_t timeoutMs) = 0;
    // {result, response APDU}; failure: {0, no bytes}.
    virtual std::pair<std::int32_t, Bytes> exchangeApdu(const Bytes& command) = 0;
    // The benchmarks take false here as no card in the field and skip their exchanges.
    virtual bool exchangeApduSessionIntro() = 0;
    // Ends the session that exchangeApduSessionIntro opened.
    virtual void exchangeApduSessionOutro() = 0;
    virtual std::int32_t mifAuth(std::uint32_t block, zuMifareKeyTypes keyType,
                                 const boost::array<std::uint8_t, 6>& key) = 0;
    // {result, block}; failure: {0, 16 zero bytes}.
    virtual std::pair<std::int32_t, boost::array<std::uint8_t, 16>> mifReadBlock(std::uint32_t block) = 0;
    virtual std::int32_t mifWriteBlock(std::uint32_t block, const boost::array<std::uint8_t, 16>& data) = 0;
    virtual std::int32_t mifDebit(std::uint32_t block, std::uint32_t value) = 0;
    virtual std::int32_t mifBackup(std::uint32_t sourceBlock, std::uint32_t targetBlock) = 0;
    // The benchmarks take a result of 1 as success, passing "T0000001" through the client and an
    // empty terminal id to the reader in process.
    virtual std::int32_t mpsInit(boost::string_view terminalId) = 0;
    // {result, EMV status, response TLV}; failure: {0, 106, no bytes}.
    virtual std::tuple<std::int32_t, std::int32_t, Bytes> mpsMakeTransaction(const Bytes& requestTlv) = 0;
    virtual void deactivateField() = 0;
    virtual std::int32_t samOpen(std::int32_t slot) = 0;
    virtual void samClose(std::int32_t slot) = 0;
    // {result, response bytes} for a command sent to the SAM in the given slot, which samOpen
    // opens and samClose closes.
    virtual std::pair<std::int32_t, Bytes> samWriteRead(std::int32_t slot, const Bytes& command) = 0;
    virtual std::int32_t samGetCardSlotCount() = 0;

    virtual bool setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                                     bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                                     const std::string& qrCodeTxt, const std::string& cssClass,
                                     const zu::tq::QrCodeScreenCoord& qrCodeScreenCoord) = 0;
    virtual bool setGuiStatePaymentSuccess() = 0;
    virtual bool setGuiStatePaymentError() = 0;
    virtual bool setGuiStatePaymentUnavailable() = 0;
    virtual bool setGuiStateError() = 0;
    virtual bool setGuiStateWaitingConnection() = 0;
    virtual bool setGuiStateNoNsi() = 0;
    virtual bool setGuiStateNsiReceiving() = 0;
    virtual bool setGuiStateNeedToStartDuty() = 0;
    virtual bool setGuiStateDutyOver() = 0;
    virtual bool setGuiStateCasBlocked() = 0;
    virtual bool setGuiStateTimeSync() = 0;
    virtual bool setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState,
                                              const std::string& cssClass) = 0;
    virtual bool setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                                 zu::ui::LedState ledState, const std::string& cssClass) = 0;
    virtual bool setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                                   const std::string& buttonTxt, const std::string& cssClass) = 0;

    // The code and cssClass travel with the message as given.
    virtual bool showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState, std::uint32_t timeoutMs,
                                       std::uint16_t code, const std::string& cssClass) = 0;
    // True: the answer was yes.
    virtual bool showYesNoDialog(const std::string& message, zu::ui::LedState ledState, bool timeoutAnswer,
                                 std::uint32_t timeoutMs, std::uint16_t code, const std::string& cssClass) = 0;
    // {result, entered text}; failure: {false, empty}.
    virtual std::pair<bool, std::string> showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                                         const std::string& cssClass) = 0;

    virtual std::pair<bool, zu::tq::HwInfo> getHwInfo() = 0;
    virtual bool rebootSystem() = 0;
    // The time the daemon reports back, when it sent exactly 8 bytes.
    virtual boost::optional<std::uint64_t> setSystemDateTime(std::uint64_t time) = 0;
    // The held screen state is meaningful only when the first value is true.
    virtual std::pair<bool, zu::tq::GuiStateHolder> getGuiState() = 0;
    // {result, volume now set}; failure: {false, 0}.
    virtual std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) = 0;
    // The sound is chosen by the variant's type, one of three fixed kinds, while playSoundAsync
    // names a sound file instead.
    virtual bool playSound(const boost::variant<zu::tq::SoundOk, zu::tq::SoundError, zu::tq::SoundRepeatPay>& sound) = 0;
    virtual bool playSoundAsync(const std::string& fileName) = 0;
    virtual bool stopPlaySoundAsync() = 0;
};

}  // namespace tqc
}  // namespace zu
