#pragma once
// The client that a host application constructs to use the reader daemon.
// It connects at once on its own I/O thread, retries every 500 ms while the
// daemon is down and reconnects after an I/O error, or before a request
// when the daemon has closed the connection or sent bytes unasked (that
// request goes out on the new connection, or fails if none can be made);
// the constructor does not wait for the connection. An operation whose
// answer is empty, unreadable or another operation's, or that timed out,
// fails and ends the connection too, so nothing the daemon still sends for
// it is read as a later answer; the next request goes out on a new
// connection. Operations called from several threads at once take turns,
// each with its own answer; one that cannot begin within its time-out
// fails without being sent.

#include <zu/tq/boost_asio_client_ctor_ctx.h>
#include <zu/tq/system_commands.h>
#include <zu/tqc/cas_interface.h>

#include "tarvi_reader_client_export.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace zu {
namespace tqc {

// Well above any answer the daemon sends; a size prefix can never make the
// client allocate more.
constexpr std::uint32_t kDefaultMaxAllowedMessageBodySize = 1024 * 1024;
// How long an exchange may wait beyond the operation's own time-out (the
// time-out of a card wait or a dialog) before the connection is dropped and
// the operation fails.
constexpr std::uint32_t kDefaultExchangeTimeoutMs = 5 * 60 * 1000;

struct TarviReaderClientCtorCtx : zu::tq::BoostAsioClientCtorCtx {
    // Largest answer body accepted; absent means the default.
    boost::optional<std::uint32_t> maxAllowedMessageBodySize = kDefaultMaxAllowedMessageBodySize;
    std::string host;
    int port = 0;
    std::uint32_t exchangeTimeoutMs = kDefaultExchangeTimeoutMs;
};

class TARVI_READER_CLIENT_EXPORT TarviReaderClient : public CasInterface {
public:
    explicit TarviReaderClient(const TarviReaderClientCtorCtx& ctx);
    // Stops the connection and the I/O thread. Not while an operation runs,
    // and not on the client's own I/O thread.
    ~TarviReaderClient() override;
    TarviReaderClient(const TarviReaderClient&) = delete;
    TarviReaderClient& operator=(const TarviReaderClient&) = delete;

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
    bool rebootSystem() override;
    boost::optional<std::uint64_t> setSystemDateTime(std::uint64_t time) override;
    std::pair<bool, zu::tq::GuiStateHolder> getGuiState() override;
    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t volume) override;
    bool playSound(const boost::variant<zu::tq::SoundOk, zu::tq::SoundError, zu::tq::SoundRepeatPay>& sound) override;
    bool playSoundAsync(const std::string& fileName) override;
    bool stopPlaySoundAsync() override;

    class Pimpl;

private:
    boost::shared_ptr<Pimpl> pimpl_;
};

}  // namespace tqc
}  // namespace zu
