/*
 * Lets a host use the full TarviReaderClient interface without a daemon. It overrides each
 * operation its base declares, with the same signatures, so it can stand wherever a
 * TarviReaderClient or a CasInterface is expected. It adds no fields of its own, so its only state
 * is the base's connection and I/O thread. The base constructor starts that thread without
 * waiting, and the base destructor stops it.
 */
#pragma once
// A client that answers every operation at once with a fixed value, for a
// host running without a daemon. Its base still keeps trying to connect to
// 127.0.0.1:12345; no operation uses that connection.

#include <zu/tqc/tarvi_reader_client.h>

namespace zu {
namespace tqc {

// The base deletes its copy constructor and copy assignment, so this class cannot be copied or
// assigned either.
class TARVI_READER_CLIENT_EXPORT FakeTarviReaderClient : public TarviReaderClient {
public:
    // Unlike the base, it takes no TarviReaderClientCtorCtx, so the caller cannot choose the host,
    // port, body-size limit or exchange time-out the base is built with.
    FakeTarviReaderClient();

    // The base declares no fallback for these overrides, so callers holding a TarviReaderClient
    // reference reach these versions whenever the object is this class.
    std::pair<std::int32_t, boost::shared_ptr<zu::reader::Card>> waitCard(std::uint32_t timeoutMs) override;
    std::pair<std::int32_t, Bytes> exchangeApdu(const Bytes& command) override;
    bool exchangeApduSessionIntro() override;
    void exchangeApduSessionOutro() override;
    std::int32_t mifAuth(std::uint32_t block, zuMifareKeyTypes keyType,
                         const boost::array<std::uint8_t, 6>& key) override;
    std::pair<std::int32_t, boost::array<std::uint8_t, 16>> mifReadBlock(std::uint32_t block) override;
    std::int32_t mifWriteBlock(std::uint32_t block, const boost::array<std::uint8_t, 16>& data) override;
    std::int32_t mifDebit(std::uint32_t block, std::uint32_t value) override;
    std::int32_t mifBackup(std::uint32_t sourceBlock, std::uint32_t targetBlock) override;
    std::int32_t mpsInit(boost::string_view terminalId) override;
    std::tuple<std::int32_t, std::int32_t, Bytes> mpsMakeTransaction(const Bytes& requestTlv) override;
    void deactivateField() override;
    std::int32_t samOpen(std::int32_t slot) override;
    void samClose(std::int32_t slot) override;
    std::pair<std::int32_t, Bytes> samWriteRead(std::int32_t slot, const Bytes& command) override;
    std::int32_t samGetCardSlotCount() override;

    // Each GUI setter keeps the base's bool result and arguments, so code that checks the result
    // needs no change to run against this client.
    bool setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                             bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                             const std::string& qrCodeTxt, const std::string& cssClass,
                             const zu::tq::QrCodeScreenCoord& qrCodeScreenCoord) override;
    bool setGuiStatePaymentSuccess() override;
    bool setGuiStatePaymentError() override;
    bool setGuiStatePaymentUnavailable() override;
    bool setGuiStateError() override;
    bool setGuiStateWaitingConnection() override;
    bool setGuiStateNoNsi() override;
    bool setGuiStateNsiReceiving() override;
    bool setGuiStateNeedToStartDuty() override;
    bool setGuiStateDutyOver() override;
    bool setGuiStateCasBlocked() override;
    bool setGuiStateTimeSync() override;
    bool setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState,
                                      const std::string& cssClass) override;
    bool setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                         zu::ui::LedState ledState, const std::string& cssClass) override;
    bool setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                           const std::string& buttonTxt, const std::string& cssClass) override;

    bool showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState, std::uint32_t timeoutMs,
                               std::uint16_t code, const std::string& cssClass) override;
    bool showYesNoDialog(const std::string& message, zu::ui::LedState ledState, bool timeoutAnswer,
                         std::uint32_t timeoutMs, std::uint16_t code, const std::string& cssClass) override;
    std::pair<bool, std::string> showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                                 const std::string& cssClass) override;

    std::pair<bool, zu::tq::HwInfo> getHwInfo() override;
    // Ends the host process with status 0 (no reboot).
    bool rebootSystem() override;
    boost::optional<std::uint64_t> setSystemDateTime(std::uint64_t time) override;
    std::pair<bool, zu::tq::GuiStateHolder> getGuiState() override;
    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) override;
    bool playSound(const boost::variant<zu::tq::SoundOk, zu::tq::SoundError, zu::tq::SoundRepeatPay>& sound) override;
    bool playSoundAsync(const std::string& fileName) override;
    bool stopPlaySoundAsync() override;
};

}  // namespace tqc
}  // namespace zu
