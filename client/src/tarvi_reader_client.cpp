/*
 * Turns each client call into one request and answer exchange over the Pimpl's connection. Every
 * method builds its FlatBuffers request table in a fresh BuilderHolder, wraps the table's offset
 * as an untyped union value, and passes it to Pimpl::exchange together with the request id, a
 * timeout, a value of the method's result type and a lambda that maps the decoded response to that
 * type. GUI state calls instead build only the state table and go through
 * messageFinalizeSetGuiStateEpilogue, which wraps it in a SetGUIStateRequest. Strings, vectors and
 * sub-tables are always created before the table that refers to them, as the builder requires. The
 * Pimpl starts the connection when the client is constructed and stops it when the Pimpl is
 * destroyed.
 */
#include "tarvi_reader_client_pimpl.h"

#include <boost/make_shared.hpp>

#include <algorithm>

namespace zu {
namespace tqc {

using zu::tq::BuilderHolder;

namespace {

// Timeout argument for requests that send no time limit of their own; waitCard and the dialogs
// pass the timeoutMs they put in the request instead.
constexpr std::uint64_t kNoOwnTimeout = 0;

// An absent vector field reads as a null pointer, which is mapped to empty Bytes so that the
// lambdas never dereference null.
Bytes toBytes(const flatbuffers::Vector<std::uint8_t>* v) { return v ? Bytes(v->begin(), v->end()) : Bytes(); }

// Like toBytes: an absent string field gives an empty string.
std::string toString(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// Strings and byte vectors are always written, also when empty.
flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> bytes(flatbuffers::FlatBufferBuilder& b, const std::uint8_t* data,
                                                             std::size_t size) {
    // A size of 0 still produces an empty vector, so the field is present in the request.
    return b.CreateVector(data, size);
}

// Converts a typed table offset to Offset<void>, the form union fields take and the form exchange
// expects for every request body.
template <typename T>
flatbuffers::Offset<void> asVoid(flatbuffers::Offset<T> offset) {
    return offset.Union();
}

}  // namespace

// The Pimpl keeps the client reference and copies the exchange timeout from the context; the
// connection receives the context and the maximum answer body size.
TarviReaderClient::Pimpl::Pimpl(TarviReaderClient& client, const TarviReaderClientCtorCtx& ctx)
    : client_(client),
      exchangeTimeoutMs_(ctx.exchangeTimeoutMs),
      // An absent maximum would let one size prefix allocate 4 GiB.
      connection_(ctx, ctx.maxAllowedMessageBodySize ? ctx.maxAllowedMessageBodySize
                                                     : boost::optional<std::uint32_t>(kDefaultMaxAllowedMessageBodySize)) {
    (void)client_;
    // Connecting starts inside the constructor, so by the time the TarviReaderClient constructor's
    // make_shared returns, the connection has already been started.
    connection_.start(ctx.host, ctx.port);
}

// Stops the connection before the Pimpl's members are destroyed.
TarviReaderClient::Pimpl::~Pimpl() { connection_.stop(); }

// Finishes a SetGUIStateRequest around a state table the caller has already built in the same
// holder's builder. The request table is started only now, after the state table is finished,
// because the builder cannot nest tables.
bool TarviReaderClient::Pimpl::messageFinalizeSetGuiStateEpilogue(BuilderHolder& holder, wire::GuiState stateType,
                                                                  flatbuffers::Offset<void> state) {
    auto& b = holder.builder();
    wire::SetGUIStateRequestBuilder request(b);
    // With NONE the union is left out; otherwise the state and its type are always added together,
    // since a union value without its type tag cannot be read.
    if (stateType != wire::GuiState::NONE) {
        request.add_state(state);
        request.add_state_type(stateType);
    }
    // The result is the response's result field; false is the value of the result type given
    // beside that lambda.
    return exchange<wire::SetGUIStateResponse>(holder, asVoid(request.Finish()), wire::RequestId::SetGUIStateRequest,
                                               kNoOwnTimeout, false,
                                               [](const wire::SetGUIStateResponse& r) { return r.result(); });
}

// The Pimpl receives a reference to this client, so the Pimpl must not outlive it.
TarviReaderClient::TarviReaderClient(const TarviReaderClientCtorCtx& ctx)
    : pimpl_(boost::make_shared<Pimpl>(*this, ctx)) {}

// Drops this client's reference to the Pimpl here, in the destructor body, so the Pimpl is
// released before the rest of the client is destroyed.
TarviReaderClient::~TarviReaderClient() { pimpl_.reset(); }


// timeoutMs goes both into the request and to exchange as this exchange's timeout.
std::pair<std::int32_t, boost::shared_ptr<zu::reader::Card>> TarviReaderClient::waitCard(std::uint32_t timeoutMs) {
    using Result = std::pair<std::int32_t, boost::shared_ptr<zu::reader::Card>>;
    BuilderHolder holder;
    const auto msg = wire::CreateWaitCardRequest(holder.builder(), timeoutMs);
    return pimpl_->exchange<wire::WaitCardResponse>(
        holder, asVoid(msg), wire::RequestId::WaitCardRequest, timeoutMs, Result(0, nullptr),
        [](const wire::WaitCardResponse& r) {
            // The card is built from the id bytes (empty when absent), the type and the flag; the
            // result value given beside the lambda carries a null card.
            return Result(r.result(),
                          boost::make_shared<zu::reader::Card>(toBytes(r.card_id()), r.card_type(), r.card_flag()));
        });
}

std::pair<std::int32_t, Bytes> TarviReaderClient::exchangeApdu(const Bytes& command) {
    using Result = std::pair<std::int32_t, Bytes>;
    BuilderHolder holder;
    auto& b = holder.builder();
    // The command vector is created before CreateExchangeAPDURequest starts its table; an empty
    // command still sends an empty vector.
    const auto data = bytes(b, command.data(), command.size());
    const auto msg = wire::CreateExchangeAPDURequest(b, data);
    return pimpl_->exchange<wire::ExchangeAPDUResponse>(
        holder, asVoid(msg), wire::RequestId::ExchangeAPDURequest, kNoOwnTimeout, Result(0, Bytes()),
        [](const wire::ExchangeAPDUResponse& r) { return Result(r.result(), toBytes(r.data())); });
}

bool TarviReaderClient::exchangeApduSessionIntro() {
    BuilderHolder holder;
    const auto msg = wire::CreateExchangeAPDUSessionIntroRequest(holder.builder());
    return pimpl_->exchange<wire::ExchangeAPDUSessionIntroResponse>(
        holder, asVoid(msg), wire::RequestId::ExchangeAPDUSessionIntroRequest, kNoOwnTimeout, false,
        [](const wire::ExchangeAPDUSessionIntroResponse& r) { return r.result(); });
}

// The response carries nothing the caller sees, so the lambda ignores it and the int result of
// exchange is thrown away.
void TarviReaderClient::exchangeApduSessionOutro() {
    BuilderHolder holder;
    const auto msg = wire::CreateExchangeAPDUSessionOutroRequest(holder.builder());
    pimpl_->exchange<wire::ExchangeAPDUSessionOutroResponse>(holder, asVoid(msg),
                                                             wire::RequestId::ExchangeAPDUSessionOutroRequest,
                                                             kNoOwnTimeout, 0, [](const auto&) { return 0; });
}

std::int32_t TarviReaderClient::mifAuth(std::uint32_t block, zuMifareKeyTypes keyType,
                                        const boost::array<std::uint8_t, 6>& key) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto keyBytes = bytes(b, key.data(), key.size());
    // The key type is cast to 8 bits, so only enum values up to 255 reach the reader unchanged;
    // the key is always sent as a 6-byte vector.
    const auto msg = wire::CreateMifAuthRequest(b, block, static_cast<std::uint8_t>(keyType), keyBytes);
    return pimpl_->exchange<wire::MifAuthResponse>(holder, asVoid(msg), wire::RequestId::MifAuthRequest, kNoOwnTimeout,
                                                   0, [](const wire::MifAuthResponse& r) { return r.result(); });
}

// Returns the result code and a 16-byte block, all zeros unless the response holds block data.
std::pair<std::int32_t, boost::array<std::uint8_t, 16>> TarviReaderClient::mifReadBlock(std::uint32_t block) {
    using Block = boost::array<std::uint8_t, 16>;
    using Result = std::pair<std::int32_t, Block>;
    BuilderHolder holder;
    const auto msg = wire::CreateMifReadRequest(holder.builder(), block);
    Block zero{};
    return pimpl_->exchange<wire::MifReadResponse>(
        holder, asVoid(msg), wire::RequestId::MifReadRequest, kNoOwnTimeout, Result(0, zero),
        [](const wire::MifReadResponse& r) {
            // A short block is filled up with zeros, never read past.
            Block data{};
            // Copies at most 16 bytes: a 10-byte answer fills bytes 0 to 9 and leaves 10 to 15
            // zero, and a 20-byte answer gives only its first 16 bytes.
            if (const auto* v = r.block_data()) std::copy_n(v->begin(), std::min<std::size_t>(v->size(), 16), data.begin());
            return Result(r.result(), data);
        });
}

std::int32_t TarviReaderClient::mifWriteBlock(std::uint32_t block, const boost::array<std::uint8_t, 16>& data) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto blockData = bytes(b, data.data(), data.size());
    const auto msg = wire::CreateMifWriteRequest(b, block, blockData);
    return pimpl_->exchange<wire::MifWriteResponse>(holder, asVoid(msg), wire::RequestId::MifWriteRequest,
                                                    kNoOwnTimeout, 0,
                                                    [](const wire::MifWriteResponse& r) { return r.result(); });
}

std::int32_t TarviReaderClient::mifDebit(std::uint32_t block, std::uint32_t value) {
    BuilderHolder holder;
    const auto msg = wire::CreateMifDebitRequest(holder.builder(), block, value);
    return pimpl_->exchange<wire::MifDebitResponse>(holder, asVoid(msg), wire::RequestId::MifDebitRequest,
                                                    kNoOwnTimeout, 0,
                                                    [](const wire::MifDebitResponse& r) { return r.result(); });
}

std::int32_t TarviReaderClient::mifBackup(std::uint32_t sourceBlock, std::uint32_t targetBlock) {
    BuilderHolder holder;
    const auto msg = wire::CreateMifBackupRequest(holder.builder(), sourceBlock, targetBlock);
    return pimpl_->exchange<wire::MifBackupResponse>(holder, asVoid(msg), wire::RequestId::MifBackupRequest,
                                                     kNoOwnTimeout, 0,
                                                     [](const wire::MifBackupResponse& r) { return r.result(); });
}

std::int32_t TarviReaderClient::mpsInit(boost::string_view terminalId) {
    BuilderHolder holder;
    auto& b = holder.builder();
    // Built from the view's data and size, so the id needs no terminating null and may be empty.
    const auto id = b.CreateString(terminalId.data(), terminalId.size());
    const auto msg = wire::CreateMpsInitRequest(b, id);
    return pimpl_->exchange<wire::MpsInitResponse>(holder, asVoid(msg), wire::RequestId::MpsInitRequest, kNoOwnTimeout,
                                                   0, [](const wire::MpsInitResponse& r) { return r.result(); });
}

std::tuple<std::int32_t, std::int32_t, Bytes> TarviReaderClient::mpsMakeTransaction(const Bytes& requestTlv) {
    using Result = std::tuple<std::int32_t, std::int32_t, Bytes>;
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto tlv = bytes(b, requestTlv.data(), requestTlv.size());
    const auto msg = wire::CreateMpsMakeTransactionRequest(b, tlv);
    return pimpl_->exchange<wire::MpsMakeTransactionResponse>(
        holder, asVoid(msg), wire::RequestId::MpsMakeTransactionRequest, kNoOwnTimeout, Result(0, 106, Bytes()),
        [](const wire::MpsMakeTransactionResponse& r) {
            // Takes the result code, the status field and the answer TLV bytes (empty when
            // absent); the value given beside the lambda is (0, 106, empty).
            return Result(r.result(), r.emv_status(), toBytes(r.response_tlv()));
        });
}

// Like exchangeApduSessionOutro, nothing from the response is returned.
void TarviReaderClient::deactivateField() {
    BuilderHolder holder;
    const auto msg = wire::CreateDeactivateFieldRequest(holder.builder());
    pimpl_->exchange<wire::DeactivateFieldResponse>(holder, asVoid(msg), wire::RequestId::DeactivateFieldRequest,
                                                    kNoOwnTimeout, 0, [](const auto&) { return 0; });
}

// The result code from the response becomes the return value.
std::int32_t TarviReaderClient::samOpen(std::int32_t slot) {
    BuilderHolder holder;
    const auto msg = wire::CreateSamOpenRequest(holder.builder(), slot);
    return pimpl_->exchange<wire::SamOpenResponse>(holder, asVoid(msg), wire::RequestId::SamOpenRequest, kNoOwnTimeout,
                                                   0, [](const wire::SamOpenResponse& r) { return r.result(); });
}

// The response is ignored, as for the other calls returning void.
void TarviReaderClient::samClose(std::int32_t slot) {
    BuilderHolder holder;
    const auto msg = wire::CreateSamCloseRequest(holder.builder(), slot);
    pimpl_->exchange<wire::SamCloseResponse>(holder, asVoid(msg), wire::RequestId::SamCloseRequest, kNoOwnTimeout, 0,
                                             [](const auto&) { return 0; });
}

// The slot goes in by value and the command as a byte vector; the answer bytes are empty when
// absent.
std::pair<std::int32_t, Bytes> TarviReaderClient::samWriteRead(std::int32_t slot, const Bytes& command) {
    using Result = std::pair<std::int32_t, Bytes>;
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto request = bytes(b, command.data(), command.size());
    const auto msg = wire::CreateSamWriteReadRequest(b, slot, request);
    return pimpl_->exchange<wire::SamWriteReadResponse>(
        holder, asVoid(msg), wire::RequestId::SamWriteReadRequest, kNoOwnTimeout, Result(0, Bytes()),
        [](const wire::SamWriteReadResponse& r) { return Result(r.result(), toBytes(r.response())); });
}

// The count is read from the response's result field.
std::int32_t TarviReaderClient::samGetCardSlotCount() {
    BuilderHolder holder;
    const auto msg = wire::CreateSamGetCardSlotCountRequest(holder.builder());
    return pimpl_->exchange<wire::SamGetCardSlotCountResponse>(
        holder, asVoid(msg), wire::RequestId::SamGetCardSlotCountRequest, kNoOwnTimeout, 0,
        [](const wire::SamGetCardSlotCountResponse& r) { return r.result(); });
}

bool TarviReaderClient::setGuiStateWaitCard(bool isCardInfoButtonToShow, const std::string& cardInfoButtonTxt,
                                            bool isSbpPayButtonToShow, const std::string& sbpPayButtonTxt,
                                            const std::string& qrCodeTxt, const std::string& cssClass,
                                            const zu::tq::QrCodeScreenCoord& coord) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto cardInfo = b.CreateString(cardInfoButtonTxt);
    const auto sbpPay = b.CreateString(sbpPayButtonTxt);
    const auto qr = b.CreateString(qrCodeTxt);
    const auto css = b.CreateString(cssClass);
    // The coordinates form a struct stored inline in the table, so it is built on the stack and
    // passed by pointer, not created in the builder first.
    const wire::QrCodeScreenCoord wireCoord(coord.size, coord.x, coord.y);
    // All four strings were created above, before this call starts the WaitCard table.
    const auto state = wire::Creategui_state_WaitCard(b, isCardInfoButtonToShow, cardInfo, isSbpPayButtonToShow, sbpPay,
                                                      qr, css, &wireCoord);
    return pimpl_->messageFinalizeSetGuiStateEpilogue(holder, wire::GuiState::gui_state_WaitCard, asVoid(state));
}

namespace {
// A GUI state whose table has no fields.
template <typename Table>
bool setEmptyGuiState(TarviReaderClient::Pimpl& pimpl, wire::GuiState type) {
    BuilderHolder holder;
    auto& b = holder.builder();
    // A table started and ended with nothing added gives a valid empty table.
    const auto start = b.StartTable();
    // The cast only gives the offset its table type, which is all Table is used for.
    const auto state = flatbuffers::Offset<Table>(b.EndTable(start));
    return pimpl.messageFinalizeSetGuiStateEpilogue(holder, type, asVoid(state));
}
}  // namespace

// The same empty-table path is used for each of the field-less states that follow.
bool TarviReaderClient::setGuiStatePaymentSuccess() {
    return setEmptyGuiState<wire::gui_state_PaymentSuccess>(*pimpl_, wire::GuiState::gui_state_PaymentSuccess);
}
bool TarviReaderClient::setGuiStatePaymentError() {
    return setEmptyGuiState<wire::gui_state_PaymentError>(*pimpl_, wire::GuiState::gui_state_PaymentError);
}
bool TarviReaderClient::setGuiStatePaymentUnavailable() {
    return setEmptyGuiState<wire::gui_state_PaymentUnavailable>(*pimpl_, wire::GuiState::gui_state_PaymentUnavailable);
}
bool TarviReaderClient::setGuiStateError() {
    return setEmptyGuiState<wire::gui_state_Error>(*pimpl_, wire::GuiState::gui_state_Error);
}
bool TarviReaderClient::setGuiStateWaitingConnection() {
    return setEmptyGuiState<wire::gui_state_WaitingConnection>(*pimpl_, wire::GuiState::gui_state_WaitingConnection);
}
bool TarviReaderClient::setGuiStateNoNsi() {
    return setEmptyGuiState<wire::gui_state_NoNsi>(*pimpl_, wire::GuiState::gui_state_NoNsi);
}
bool TarviReaderClient::setGuiStateNsiReceiving() {
    return setEmptyGuiState<wire::gui_state_NsiReceiving>(*pimpl_, wire::GuiState::gui_state_NsiReceiving);
}
bool TarviReaderClient::setGuiStateNeedToStartDuty() {
    return setEmptyGuiState<wire::gui_state_NeedToStartDuty>(*pimpl_, wire::GuiState::gui_state_NeedToStartDuty);
}
bool TarviReaderClient::setGuiStateDutyOver() {
    return setEmptyGuiState<wire::gui_state_DutyOver>(*pimpl_, wire::GuiState::gui_state_DutyOver);
}
bool TarviReaderClient::setGuiStateCasBlocked() {
    return setEmptyGuiState<wire::gui_state_CasBlocked>(*pimpl_, wire::GuiState::gui_state_CasBlocked);
}
bool TarviReaderClient::setGuiStateTimeSync() {
    return setEmptyGuiState<wire::gui_state_TimeSync>(*pimpl_, wire::GuiState::gui_state_TimeSync);
}

bool TarviReaderClient::setGuiStateTextWithoutButton(const std::string& txt, zu::ui::LedState ledState,
                                                     const std::string& cssClass) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto text = b.CreateString(txt);
    const auto css = b.CreateString(cssClass);
    // The LED state goes in as 16 bits here but as 32 bits in the message and dialog requests,
    // matching each table's field width.
    const auto state =
        wire::Creategui_state_TextWithoutButton(b, text, static_cast<std::uint16_t>(ledState), css);
    return pimpl_->messageFinalizeSetGuiStateEpilogue(holder, wire::GuiState::gui_state_TextWithoutButton,
                                                      asVoid(state));
}

bool TarviReaderClient::setGuiStateTextWithSingleButton(const std::string& txt, const std::string& buttonTxt,
                                                        zu::ui::LedState ledState, const std::string& cssClass) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto text = b.CreateString(txt);
    const auto button = b.CreateString(buttonTxt);
    const auto css = b.CreateString(cssClass);
    const auto state =
        wire::Creategui_state_TextWithSingleButton(b, text, button, static_cast<std::uint16_t>(ledState), css);
    return pimpl_->messageFinalizeSetGuiStateEpilogue(holder, wire::GuiState::gui_state_TextWithSingleButton,
                                                      asVoid(state));
}

bool TarviReaderClient::setGuiStateQrCodeWithSingleButton(const std::string& captionTxt, const std::string& qrCodeTxt,
                                                          const std::string& buttonTxt, const std::string& cssClass) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto caption = b.CreateString(captionTxt);
    const auto qr = b.CreateString(qrCodeTxt);
    const auto button = b.CreateString(buttonTxt);
    const auto css = b.CreateString(cssClass);
    const auto state = wire::Creategui_state_QrCodeWithSingleButton(b, caption, qr, button, css);
    return pimpl_->messageFinalizeSetGuiStateEpilogue(holder, wire::GuiState::gui_state_QrCodeWithSingleButton,
                                                      asVoid(state));
}

bool TarviReaderClient::showGuiColoredMessage(const std::string& message, zu::ui::LedState ledState,
                                              std::uint32_t timeoutMs, std::uint16_t code,
                                              const std::string& cssClass) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto text = b.CreateString(message);
    const auto css = b.CreateString(cssClass);
    // timeoutMs is sent in the request and also passed to exchange as its timeout.
    const auto msg = wire::CreateShowGUIColoredMessageRequest(b, text, static_cast<std::uint32_t>(ledState), timeoutMs,
                                                              code, css);
    return pimpl_->exchange<wire::ShowGUIColoredMessageResponse>(
        holder, asVoid(msg), wire::RequestId::ShowGUIColoredMessageRequest, timeoutMs, false,
        [](const wire::ShowGUIColoredMessageResponse& r) { return r.result(); });
}

bool TarviReaderClient::showYesNoDialog(const std::string& message, zu::ui::LedState ledState, bool timeoutAnswer,
                                        std::uint32_t timeoutMs, std::uint16_t code, const std::string& cssClass) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto text = b.CreateString(message);
    const auto css = b.CreateString(cssClass);
    // The time-out answer is sent to the reader; the returned bool is the response's result, false
    // being the value given beside the lambda.
    const auto msg = wire::CreateShowYesNoDialogRequest(b, text, static_cast<std::uint32_t>(ledState), timeoutAnswer,
                                                        timeoutMs, code, css);
    return pimpl_->exchange<wire::ShowYesNoDialogResponse>(
        holder, asVoid(msg), wire::RequestId::ShowYesNoDialogRequest, timeoutMs, false,
        [](const wire::ShowYesNoDialogResponse& r) { return r.result(); });
}

std::pair<bool, std::string> TarviReaderClient::showInputDialog(std::uint32_t timeoutMs, const std::string& message,
                                                                const std::string& cssClass) {
    using Result = std::pair<bool, std::string>;
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto text = b.CreateString(message);
    const auto css = b.CreateString(cssClass);
    const auto msg = wire::CreateShowInputDialogRequest(b, text, timeoutMs, css);
    return pimpl_->exchange<wire::ShowInputDialogResponse>(
        holder, asVoid(msg), wire::RequestId::ShowInputDialogRequest, timeoutMs, Result(false, std::string()),
        [](const wire::ShowInputDialogResponse& r) { return Result(r.result(), toString(r.entered_text())); });
}

std::pair<bool, zu::tq::HwInfo> TarviReaderClient::getHwInfo() {
    using Result = std::pair<bool, zu::tq::HwInfo>;
    BuilderHolder holder;
    const auto msg = wire::CreateHwInfoRequest(holder.builder());
    return pimpl_->exchange<wire::HwInfoResponse>(
        holder, asVoid(msg), wire::RequestId::HwInfoRequest, kNoOwnTimeout, Result(false, zu::tq::HwInfo()),
        [](const wire::HwInfoResponse& r) {
            zu::tq::HwInfo info;
            // Each absent string field of the response becomes an empty string in HwInfo.
            info.device_manufacturer = toString(r.device_manufacturer());
            info.device_model = toString(r.device_model());
            info.system_version = toString(r.system_version());
            info.serial_number = toString(r.serial_number());
            info.platform = toString(r.platform());
            info.home_dir = toString(r.home_dir());
            info.reader_connection = toString(r.reader_connection());
            return Result(r.result(), info);
        });
}

bool TarviReaderClient::rebootSystem() {
    BuilderHolder holder;
    const auto msg = wire::CreateRebootSystemRequest(holder.builder());
    // Sent as an ordinary exchange; the returned bool is the response's result.
    return pimpl_->exchange<wire::RebootSystemResponse>(holder, asVoid(msg), wire::RequestId::RebootSystemRequest,
                                                        kNoOwnTimeout, false,
                                                        [](const wire::RebootSystemResponse& r) { return r.result(); });
}

boost::optional<std::uint64_t> TarviReaderClient::setSystemDateTime(std::uint64_t time) {
    using Result = boost::optional<std::uint64_t>;
    BuilderHolder holder;
    auto& b = holder.builder();
    // Byte i holds bits 8i to 8i+7, least significant first: 0x0102030405060708 is sent as 08 07
    // 06 05 04 03 02 01.
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(time >> (8 * i));
    const auto timeBytes = bytes(b, le, sizeof le);
    const auto msg = wire::CreateSetDateTimeRequest(b, timeBytes);
    return pimpl_->exchange<wire::SetDateTimeResponse>(
        holder, asVoid(msg), wire::RequestId::SetDateTimeRequest, kNoOwnTimeout, Result(),
        [](const wire::SetDateTimeResponse& r) -> Result {
            const auto* v = r.curr_time();
            // An absent time or one of a size other than 8 gives boost::none, the same as the
            // value given beside the lambda.
            if (!v || v->size() != 8) return boost::none;
            std::uint64_t value = 0;
            // Rebuilds the value from the last byte down: bytes 08 07 06 05 04 03 02 01 give
            // 0x0102030405060708 again.
            for (int i = 7; i >= 0; --i) value = (value << 8) | v->Get(i);
            return value;
        });
}

std::pair<bool, zu::tq::GuiStateHolder> TarviReaderClient::getGuiState() {
    using Result = std::pair<bool, zu::tq::GuiStateHolder>;
    BuilderHolder holder;
    const auto msg = wire::CreateGetGuiStateRequest(holder.builder());
    return pimpl_->exchange<wire::GetGuiStateResponse>(
        holder, asVoid(msg), wire::RequestId::GetGuiStateRequest, kNoOwnTimeout, Result(false, zu::tq::GuiStateHolder()),
        [](const wire::GetGuiStateResponse& r) {
            using namespace zu::tq;
            // Event types 1 to 5 map to holders with their events; any other value, 0 included,
            // gives false with a default holder.
            switch (static_cast<int>(r.event_type())) {
            case 1: return Result(true, GuiStateHolder(GuiStateNoEvent()));
            case 2: return Result(true, GuiStateHolder(GuiStateCardInfoButtonPressedEvent()));
            case 3: return Result(true, GuiStateHolder(GuiStateSbpPayButtonPressedEvent()));
            case 4: return Result(true, GuiStateHolder(GuiStateFirstButtonPressedEvent()));
            case 5: return Result(true, GuiStateHolder(GuiStateSecondButtonPressedEvent()));
            default: return Result(false, GuiStateHolder());
            }
        });
}

std::pair<bool, std::uint16_t> TarviReaderClient::setMasterVolume(std::uint16_t volume) {
    using Result = std::pair<bool, std::uint16_t>;
    BuilderHolder holder;
    const auto msg = wire::CreateSetMasterVolumeRequest(holder.builder(), volume);
    // Returns the response's result and the volume it reports.
    return pimpl_->exchange<wire::SetMasterVolumeResponse>(
        holder, asVoid(msg), wire::RequestId::SetMasterVolumeRequest, kNoOwnTimeout, Result(false, 0),
        [](const wire::SetMasterVolumeResponse& r) { return Result(r.result(), r.volume()); });
}

namespace {
// Builds the sound table for whichever alternative the variant holds and returns it with its union
// type tag. Each string is created before its table is started.
struct SoundTable : boost::static_visitor<std::pair<wire::SoundType, flatbuffers::Offset<void>>> {
    explicit SoundTable(flatbuffers::FlatBufferBuilder& builder) : b(builder) {}
    result_type operator()(const zu::tq::SoundOk& s) const {
        const auto category = b.CreateString(s.category);
        return {wire::SoundType::SoundOk, asVoid(wire::CreateSoundOk(b, category))};
    }
    result_type operator()(const zu::tq::SoundError& s) const {
        const auto number = b.CreateString(s.error_num);
        return {wire::SoundType::SoundError, asVoid(wire::CreateSoundError(b, number))};
    }
    result_type operator()(const zu::tq::SoundRepeatPay&) const {
        return {wire::SoundType::SoundRepeatPay, asVoid(wire::CreateSoundRepeatPay(b))};
    }
    // Refers to the caller's builder, which must outlive the visitor's use.
    flatbuffers::FlatBufferBuilder& b;
};
}  // namespace

bool TarviReaderClient::playSound(
    const boost::variant<zu::tq::SoundOk, zu::tq::SoundError, zu::tq::SoundRepeatPay>& sound) {
    BuilderHolder holder;
    auto& b = holder.builder();
    // The type and offset come from the same visit, so they always describe the same alternative.
    const auto table = boost::apply_visitor(SoundTable(b), sound);
    const auto msg = wire::CreatePlaySoundRequest(b, table.first, table.second);
    return pimpl_->exchange<wire::PlaySoundResponse>(holder, asVoid(msg), wire::RequestId::PlaySoundRequest,
                                                     kNoOwnTimeout, false,
                                                     [](const wire::PlaySoundResponse& r) { return r.result(); });
}

bool TarviReaderClient::playSoundAsync(const std::string& fileName) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto name = b.CreateString(fileName);
    const auto msg = wire::CreatePlaySoundAsyncRequest(b, name);
    // The file name is sent as a string; an empty name still sends an empty string.
    return pimpl_->exchange<wire::PlaySoundAsyncResponse>(
        holder, asVoid(msg), wire::RequestId::PlaySoundAsyncRequest, kNoOwnTimeout, false,
        [](const wire::PlaySoundAsyncResponse& r) { return r.result(); });
}

bool TarviReaderClient::stopPlaySoundAsync() {
    BuilderHolder holder;
    const auto msg = wire::CreateStopPlaySoundAsyncRequest(holder.builder());
    // The result field of the response gives the returned bool.
    return pimpl_->exchange<wire::StopPlaySoundAsyncResponse>(
        holder, asVoid(msg), wire::RequestId::StopPlaySoundAsyncRequest, kNoOwnTimeout, false,
        [](const wire::StopPlaySoundAsyncResponse& r) { return r.result(); });
}

}  // namespace tqc
}  // namespace zu
