/*
 * Provides a TarviReaderClient whose request methods answer at once with fixed values instead of
 * exchanging messages: success codes with empty data, a yes/no dialog that returns its time-out
 * answer, a hardware description with placeholder strings, and a reboot that ends the process. The
 * base constructor still runs with the fixed context below, so its Pimpl is built and its
 * connection is started toward the loopback host and port set there, although none of the methods
 * defined here sends anything through it.
 */
#include "zu/tqc/fake_tarvi_reader_client.h"

#include <cstdlib>

namespace zu {
namespace tqc {

namespace {
// Settings for the base constructor; only these fields are set, and every other field keeps
// whatever value the struct gives it.
TarviReaderClientCtorCtx fixedContext() {
    TarviReaderClientCtorCtx ctx;
    ctx.allowSendPendingData = false;
    // An empty journal pointer, so the base gets no journal from the fake.
    ctx.journal = zu::FileJournalPtr(nullptr);
    // Given explicitly, so the Pimpl constructor keeps this maximum instead of putting in its own
    // for an absent value.
    ctx.maxAllowedMessageBodySize = 102400u;
    // Loopback host and fixed port, which the Pimpl constructor hands to connection_.start.
    ctx.host = "127.0.0.1";
    ctx.port = 12345;
    return ctx;
}
}  // namespace

// Runs the real base constructor, so a Pimpl and its connection exist for the whole life of the
// fake.
FakeTarviReaderClient::FakeTarviReaderClient() : TarviReaderClient(fixedContext()) {}

std::pair<std::int32_t, boost::shared_ptr<zu::reader::Card>> FakeTarviReaderClient::waitCard(std::uint32_t) {
    // Result code 0 with a null card pointer, so a caller gets no card to read.
    return {0, nullptr};
}
std::pair<std::int32_t, Bytes> FakeTarviReaderClient::exchangeApdu(const Bytes&) { return {0, Bytes()}; }
bool FakeTarviReaderClient::exchangeApduSessionIntro() { return true; }
void FakeTarviReaderClient::exchangeApduSessionOutro() {}
std::int32_t FakeTarviReaderClient::mifAuth(std::uint32_t, zuMifareKeyTypes, const boost::array<std::uint8_t, 6>&) {
    return 0;
}
std::pair<std::int32_t, boost::array<std::uint8_t, 16>> FakeTarviReaderClient::mifReadBlock(std::uint32_t) {
    return {0, boost::array<std::uint8_t, 16>{}};
}
std::int32_t FakeTarviReaderClient::mifWriteBlock(std::uint32_t, const boost::array<std::uint8_t, 16>&) { return 0; }
std::int32_t FakeTarviReaderClient::mifDebit(std::uint32_t, std::uint32_t) { return 0; }
std::int32_t FakeTarviReaderClient::mifBackup(std::uint32_t, std::uint32_t) { return 0; }
// Returns 1, while the other integer results in this file are 0.
std::int32_t FakeTarviReaderClient::mpsInit(boost::string_view) { return 1; }
std::tuple<std::int32_t, std::int32_t, Bytes> FakeTarviReaderClient::mpsMakeTransaction(const Bytes&) {
    // The same triple that the real mpsMakeTransaction passes to exchange as its result value
    // beside the mapping lambda.
    return std::make_tuple(0, 106, Bytes());
}
void FakeTarviReaderClient::deactivateField() {}
std::int32_t FakeTarviReaderClient::samOpen(std::int32_t) { return 0; }
void FakeTarviReaderClient::samClose(std::int32_t) {}
std::pair<std::int32_t, Bytes> FakeTarviReaderClient::samWriteRead(std::int32_t, const Bytes&) { return {0, Bytes()}; }
std::int32_t FakeTarviReaderClient::samGetCardSlotCount() { return 0; }

bool FakeTarviReaderClient::setGuiStateWaitCard(bool, const std::string&, bool, const std::string&, const std::string&,
                                                const std::string&, const zu::tq::QrCodeScreenCoord&) {
    return true;
}
bool FakeTarviReaderClient::setGuiStatePaymentSuccess() { return true; }
bool FakeTarviReaderClient::setGuiStatePaymentError() { return true; }
bool FakeTarviReaderClient::setGuiStatePaymentUnavailable() { return true; }
bool FakeTarviReaderClient::setGuiStateError() { return true; }
bool FakeTarviReaderClient::setGuiStateWaitingConnection() { return true; }
bool FakeTarviReaderClient::setGuiStateNoNsi() { return true; }
bool FakeTarviReaderClient::setGuiStateNsiReceiving() { return true; }
bool FakeTarviReaderClient::setGuiStateNeedToStartDuty() { return true; }
bool FakeTarviReaderClient::setGuiStateDutyOver() { return true; }
bool FakeTarviReaderClient::setGuiStateCasBlocked() { return true; }
bool FakeTarviReaderClient::setGuiStateTimeSync() { return true; }
bool FakeTarviReaderClient::setGuiStateTextWithoutButton(const std::string&, zu::ui::LedState, const std::string&) {
    return true;
}
bool FakeTarviReaderClient::setGuiStateTextWithSingleButton(const std::string&, const std::string&, zu::ui::LedState,
                                                            const std::string&) {
    return true;
}
bool FakeTarviReaderClient::setGuiStateQrCodeWithSingleButton(const std::string&, const std::string&,
                                                              const std::string&, const std::string&) {
    return true;
}

bool FakeTarviReaderClient::showGuiColoredMessage(const std::string&, zu::ui::LedState, std::uint32_t, std::uint16_t,
                                                  const std::string&) {
    return true;
}
bool FakeTarviReaderClient::showYesNoDialog(const std::string&, zu::ui::LedState, bool timeoutAnswer, std::uint32_t,
                                            std::uint16_t, const std::string&) {
    // Answers as a dialog that ran out of time would, with the caller's own timeoutAnswer; the
    // other arguments are ignored.
    return timeoutAnswer;
}
std::pair<bool, std::string> FakeTarviReaderClient::showInputDialog(std::uint32_t, const std::string&,
                                                                    const std::string&) {
    // Reports that no text was entered.
    return {false, std::string()};
}

// Reports success with placeholder strings; the two connection and platform fields stay empty, and
// the home directory points under /tmp.
std::pair<bool, zu::tq::HwInfo> FakeTarviReaderClient::getHwInfo() {
    zu::tq::HwInfo info;
    info.device_manufacturer = "IBM";
    info.device_model = "PC";
    info.system_version = "unknown";
    info.serial_number = "unknown";
    info.platform = "";
    info.home_dir = "/tmp/ovk";
    info.reader_connection = "";
    return {true, info};
}

// Ends the whole process with status 0 and never returns. std::exit runs static destructors and
// exit handlers but destroys no automatic objects, so stack objects on the calling threads are
// never destroyed.
bool FakeTarviReaderClient::rebootSystem() { std::exit(0); }

boost::optional<std::uint64_t> FakeTarviReaderClient::setSystemDateTime(std::uint64_t) {
    // An engaged optional holding 0, not boost::none, which the real client returns when the
    // answer carries no 8-byte time.
    return std::uint64_t(0);
}
std::pair<bool, zu::tq::GuiStateHolder> FakeTarviReaderClient::getGuiState() {
    // Reports failure with a default holder, as the real client does for an event type it does not
    // map.
    return {false, zu::tq::GuiStateHolder()};
}
// Reports failure with volume 0.
std::pair<bool, std::uint16_t> FakeTarviReaderClient::setMasterVolume(std::uint16_t) { return {false, 0}; }
bool FakeTarviReaderClient::playSound(
    const boost::variant<zu::tq::SoundOk, zu::tq::SoundError, zu::tq::SoundRepeatPay>&) {
    return true;
}
bool FakeTarviReaderClient::playSoundAsync(const std::string&) { return true; }
bool FakeTarviReaderClient::stopPlaySoundAsync() { return true; }

}  // namespace tqc
}  // namespace zu
