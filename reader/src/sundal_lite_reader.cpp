/*
 * Drives an external contactless terminal through SundalExchanger: each reader operation builds
 * one protobuf command, sends it to a terminal module (contactless level 1 or 2, MIFARE,
 * miscellaneous or service) with a fixed time-out, and turns the parsed answer into AbstractReader
 * results, mostly 1 for success and 0 for failure. waitCard polls for a token and, for cards whose
 * type lacks bit 0x08, asks getQdlInfo for application data that can replace the card. The MIFARE
 * calls authenticate a sector by block number, then address blocks inside it. Every constructor
 * runs init(), so the terminal is rebooted and updated before the object is returned. pollMode3_
 * selects a polling mode and turns a soft field-off into a no-op.
 */
#include <zu/reader/sundal_lite_reader.h>

#include <algorithm>
#include <limits>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <sundal/commands.pb.h>
#include <sundal/contactless/iso14443_4.pb.h>
#include <sundal/contactless/token.pb.h>
#include <sundal/contactless/transaction.pb.h>
#include <sundal/mifare/classic/read.pb.h>

#include <zu/reader/card.h>
#include <zu/reader/request_tlv.h>
#include <zu/reader/sundal_exchanger.h>
#include <zu/tlv/tags.h>
#include <zu/tlv/tlv.h>
#include <zu/utilkit/serial_transport.h>

namespace reader {

namespace {

using Module = SundalExchanger::MsgModule;

constexpr int kSuccess = SundalExchanger::kResultSuccess;
// pollToken compares against kFailure, so any other result code still lets it try to parse a
// token; every other exchange here insists on kSuccess.
constexpr int kFailure = SundalExchanger::kResultFailure;

// Floor for the card poll time-out; it is also the poll time used by exchangeApduSessionIntro and
// by the poll embedded in a transaction.
constexpr std::uint32_t kMinPollTimeoutMs = 60;
// Added to the poll time to get how long the exchanger waits, so it waits a little longer than the
// terminal polls: a 60 ms poll gets a 70 ms exchange time-out.
constexpr std::uint32_t kPollAnswerMarginMs = 10;
constexpr std::uint32_t kFieldTimeoutMs = 100;
constexpr std::uint32_t kApduTimeoutMs = 100;
constexpr std::uint32_t kMifareTimeoutMs = 60;
constexpr std::uint32_t kTransactionTimeoutMs = 2000;
constexpr std::uint32_t kPollingMode3 = 3;
constexpr std::uint32_t kEmvRemovalValue = 10;

// Tag number whose first value byte makeMpsTransaction inspects to choose kOnlineRequest or
// kResultFlagsStatus.
constexpr std::uint32_t kResultFlagsTag = 0x60000015;
// kFailed and kEndApplication travel together as the failed transaction result; kDone is the
// success code of mpsInit and makeMpsTransaction.
constexpr std::int32_t kFailed = 100;
constexpr std::int32_t kDone = 1;
constexpr std::int32_t kEndApplication = 127;
constexpr std::int32_t kOnlineRequest = 107;
constexpr std::int32_t kResultFlagsStatus = 119;

// For example plusMargin(60, 10) is 70, while plusMargin(4294967290, 10) stops at 4294967295
// instead of wrapping to 4.
std::uint32_t plusMargin(std::uint32_t timeoutMs, std::uint32_t margin) {
    // Done in 64 bits: a time-out near the top of the range must not wrap.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{timeoutMs} + margin, std::numeric_limits<std::uint32_t>::max()));
}

// The packed decimal digits of an amount (n12), or nothing when a nibble is
// not a digit.
boost::optional<std::uint64_t> decimalAmount(const std::vector<std::uint8_t>& bcd) {
    // Each byte gives two digits, high nibble first: {0x00, 0x00, 0x00, 0x01, 0x23, 0x45} gives
    // 12345, {0x1A} gives none, and an empty vector gives 0.
    std::uint64_t amount = 0;
    for (const std::uint8_t b : bcd) {
        for (const unsigned digit : {unsigned(b >> 4), unsigned(b & 0x0F)}) {
            if (digit > 9) return boost::none;
            amount = amount * 10 + digit;
        }
    }
    return amount;
}

// Every early exit of makeMpsTransaction returns this: status 100, result 127 and no TLV bytes.
std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> transactionFailed() {
    return std::make_tuple(kFailed, kEndApplication, std::vector<std::uint8_t>{});
}

// One MIFARE command: its steps recorded, the reader's pause, the exchange.
// True on success; the answer's payload in `answer`.
bool runMifare(SundalLiteReader& reader, const char* startText, const char* stopText,
               const sundal::commands::Mifare& command, std::string& answer) {
    // Emplaced before the pause, the recorder stays alive until the function returns, so the pause
    // and the exchange both fall inside its start and stop texts.
    boost::optional<AbstractReader::LoggerMessageHelper> recorder;
    if (reader.logSteps) recorder.emplace(startText, stopText, reader.stepLog);
    reader.pause();
    // Every MIFARE exchange gets the same 60 ms time-out; only kSuccess counts, and the answer is
    // left for the caller to parse.
    return reader.exchanger()->sendMessage(Module::Mifare, command, answer, kMifareTimeoutMs) == kSuccess;
}

}  // namespace

// Maps the terminal's token type, counted from 1, to the card type byte the rest of the reader
// tests bits in: type 1 gives 0xA0, type 3 gives 0x88, type 9 gives 0x80, type 11 gives 0xA8.
std::uint8_t sundalTokenType2CardType(std::uint32_t tokenType) {
    static constexpr std::uint8_t kCardTypes[] = {0xA0, 0xA0, 0x88, 0x88, 0x88, 0x88,
                                                  0x88, 0x88, 0x80, 0xA8, 0xA8};
    // The array holds single bytes, so sizeof is its count of 11; type 0 or anything above 11
    // gives 0x00, which has neither bit 0x08 nor 0x20.
    if (tokenType < 1 || tokenType > sizeof kCardTypes) return 0x00;
    return kCardTypes[tokenType - 1];
}

// Indexes the table by the terminal's transaction status: status 2 gives 106, status 4 gives 509,
// and statuses 0 and 1 give 0; the text argument does not affect the result.
std::int32_t sundalTransactionResult2EmvStatus(std::uint32_t status, const std::string&) {
    static constexpr std::int32_t kStatuses[] = {0, 0, 106, 116, 509, 115, 307, 117};
    // Any status of 8 or more falls back to 509, the same value as status 4.
    if (status >= sizeof kStatuses / sizeof kStatuses[0]) return 509;
    return kStatuses[status];
}

// Delegates to the full constructor with default StartupSettings.
SundalLiteReader::SundalLiteReader(bool waitForDeviceForever, boost::shared_ptr<SundalExchanger> exchanger,
                                   std::uint32_t pauseMs, bool pollMode3, bool logSteps, zu::FileJournalPtr journal)
    : SundalLiteReader(waitForDeviceForever, std::move(exchanger), pauseMs, pollMode3, logSteps, journal,
                       StartupSettings{}) {}

// This overload never waits forever for the device after its reboot.
SundalLiteReader::SundalLiteReader(boost::shared_ptr<SundalExchanger> exchanger, std::uint32_t pauseMs,
                                   bool pollMode3, bool logSteps, zu::FileJournalPtr journal)
    : SundalLiteReader(false, std::move(exchanger), pauseMs, pollMode3, logSteps, journal, StartupSettings{}) {}

// Member initialisers run first, so exchanger_, pollMode3_ and settings_ are in place when init()
// starts talking to the terminal.
SundalLiteReader::SundalLiteReader(bool waitForDeviceForever, boost::shared_ptr<SundalExchanger> exchanger,
                                   std::uint32_t pauseMs, bool pollMode3, bool logSteps, zu::FileJournalPtr journal,
                                   StartupSettings settings)
    : waitForDeviceForever_(waitForDeviceForever),
      exchanger_(std::move(exchanger)),
      pollMode3_(pollMode3),
      settings_(std::move(settings)) {
    // pauseMs, logSteps and journal belong to the base reader; they are set before init() because
    // the start-up steps write to journal.
    this->pauseMs = pauseMs;
    this->logSteps = logSteps;
    this->journal = journal;
    // Blocks until the reboot, device wait, firmware update and configuration upload have each
    // succeeded or given up.
    init();
}

SundalLiteReader::~SundalLiteReader() = default;

std::pair<std::int32_t, AbstractReader::CardPtr> SundalLiteReader::pollToken(std::uint32_t timeoutMs,
                                                                             FieldHolder fieldHolder,
                                                                             bool recordSteps, bool firstFlag) {
    // The recorder is only emplaced on request, so a poll made by exchangeApduSessionIntro leaves
    // no steps.
    boost::optional<LoggerMessageHelper> recorder;
    if (recordSteps) recorder.emplace("waitCard Start", "waitCard stop", stepLog);

    sundal::commands::ContactlessLevel1 command;
    auto* poll = command.mutable_poll_for_token();
    // A time-out under 60 ms is raised to it: waitCard(0) polls for 60 ms and the exchanger waits
    // 70 ms.
    const std::uint32_t pollTimeout = std::max(timeoutMs, kMinPollTimeoutMs);
    poll->set_timeout(pollTimeout);
    poll->set_first_flag(firstFlag);
    poll->set_second_flag(false);
    // Without pollMode3_ the polling mode field is left unset, so the terminal's own default
    // applies.
    if (pollMode3_) poll->set_polling_mode(kPollingMode3);

    std::string answer;
    const int result = exchanger_->sendMessage(Module::ContactlessLevel1, command, answer,
                                               plusMargin(pollTimeout, kPollAnswerMarginMs));
    sundal::contactless::token::Token token;
    // A card is only reported when the answer parses as a token with a non-empty id; an empty id
    // is treated as no card.
    if (result != kFailure && token.ParseFromString(answer) && !token.id().empty()) {
        const std::vector<std::uint8_t> id(token.id().begin(), token.id().end());
        // The card keeps the raw token id bytes and the type mapped by sundalTokenType2CardType.
        return {1, boost::make_shared<zu::reader::ProfilingCard>(id, sundalTokenType2CardType(token.type()), false,
                                                                 journal)};
    }
    // Only an engaged fieldHolder leads to a soft field-off, and in pollMode3_ that sends nothing.
    if (fieldHolder) fieldOff(true);
    return {0, nullptr};
}

bool SundalLiteReader::fieldOff(bool soft) {
    // A soft request in polling mode 3 reports success without sending either command.
    if (soft && pollMode3_) return true;
    std::string answer;
    sundal::commands::ContactlessLevel1 removal;
    removal.mutable_emv_removal()->set_value(kEmvRemovalValue);
    // The removal's result is ignored; the power-off is sent anyway and its result alone is
    // returned.
    exchanger_->sendMessage(Module::ContactlessLevel1, removal, answer, kFieldTimeoutMs);
    sundal::commands::ContactlessLevel1 powerOff;
    powerOff.mutable_power_off_field();
    return exchanger_->sendMessage(Module::ContactlessLevel1, powerOff, answer, kFieldTimeoutMs) == kSuccess;
}

std::pair<std::int32_t, AbstractReader::CardPtr> SundalLiteReader::waitCard(std::uint32_t timeoutMs,
                                                                           FieldHolder fieldHolder,
                                                                           bool profiling) {
    // The first flag is set here, unlike the poll of exchangeApduSessionIntro.
    auto found = pollToken(timeoutMs, fieldHolder, profiling, true);
    // No card, or a type with bit 0x08 such as 0x88 or 0xA8, returns the poll result unchanged;
    // types like 0xA0 or 0x80 go on to the application query.
    if (!found.second || (found.second->cardType & 0x08) != 0) return found;
    const QdlInfo info = getQdlInfo();
    // A failed query keeps the polled card but turns the status into 100.
    if (info.failed) return {kFailed, found.second};
    if (info.present)
        found.second = boost::make_shared<zu::reader::ProfilingCard>(info.data, found.second->cardType, true, journal);
    return found;
}

std::int32_t SundalLiteReader::mifAuth(std::uint32_t block, zuMifareKeyTypes keyType, Key& key) {
    sundal::commands::Mifare command;
    auto* auth = command.mutable_mfr_classic_auth_on_clear_key();
    // Four blocks per sector: block 9 authenticates sector 2, block 4 sector 1.
    auth->set_sector(block / 4);
    // Any key type other than zuMifareKeyA is sent as 1.
    auth->set_key_type(keyType == zuMifareKeyA ? 0 : 1);
    auth->set_key(std::string(key.begin(), key.end()));
    std::string answer;
    if (runMifare(*this, "mif auth Start", "mif auth stop", command, answer)) return 1;
    // On failure a soft field-off follows, which sends nothing in polling mode 3.
    fieldOff(true);
    return 0;
}

std::pair<std::int32_t, AbstractReader::Block> SundalLiteReader::mifReadBlock(std::uint32_t block) {
    sundal::commands::Mifare command;
    auto* read = command.mutable_mfr_classic_read_blocks();
    // Only the block's place inside its sector is sent, 0 to 3: block 9 is sent as 1.
    read->set_block(block & 3);
    read->set_count(1);
    std::string answer;
    Block data{};
    sundal::mifare::classic::read::Blocks blocks;
    // The answer must parse and carry exactly as many bytes as a Block; otherwise an all-zero
    // block comes back with status 0.
    if (!runMifare(*this, "mif read block Start", "mif read block stop", command, answer) ||
        !blocks.ParseFromString(answer) || blocks.data().size() != data.size())
        return {0, Block{}};
    std::copy(blocks.data().begin(), blocks.data().end(), data.begin());
    return {1, data};
}

std::int32_t SundalLiteReader::mifWriteBlock(std::uint32_t block, Block& data) {
    sundal::commands::Mifare command;
    auto* write = command.mutable_mfr_classic_write_blocks();
    // As in mifReadBlock, only the block's place inside the authenticated sector is sent.
    write->set_block(block & 3);
    write->set_data(std::string(data.begin(), data.end()));
    std::string answer;
    return runMifare(*this, "Mif write block Start", "Mif write block stop", command, answer) ? 1 : 0;
}

std::int32_t SundalLiteReader::mifDebit(std::uint32_t block, std::uint32_t value) {
    sundal::commands::Mifare command;
    auto* modify = command.mutable_mfr_classic_modify_counter();
    modify->set_block(block & 3);
    // The negation is done in 64 bits, so any 32-bit value stays exact: 250 is sent as -250, and
    // 0xFFFFFFFF as -4294967295.
    modify->set_value(-static_cast<std::int64_t>(value));
    // The result is transferred back into the same block that was modified.
    modify->set_transfer_block(block & 3);
    std::string answer;
    return runMifare(*this, "mif debit Start", "mif debit stop", command, answer) ? 1 : 0;
}

std::int32_t SundalLiteReader::mifBackup(std::uint32_t sourceBlock, std::uint32_t destinationBlock) {
    sundal::commands::Mifare command;
    auto* copy = command.mutable_mfr_classic_copy_counter();
    // Source and destination are both taken inside the authenticated sector, as block & 3.
    copy->set_source(sourceBlock & 3);
    copy->set_destination(destinationBlock & 3);
    std::string answer;
    return runMifare(*this, "mif backup Start", "mif backup stop", command, answer) ? 1 : 0;
}

// Only records its steps when logSteps is set; it sends nothing and always returns kDone.
std::int32_t SundalLiteReader::mpsInit(boost::string_view) {
    boost::optional<LoggerMessageHelper> recorder;
    if (logSteps) recorder.emplace("Mps init Start", "Mps init stop", stepLog);
    return kDone;
}

std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> SundalLiteReader::makeMpsTransaction(
    const std::vector<std::uint8_t>& requestTlv) {
    boost::optional<LoggerMessageHelper> recorder;
    if (logSteps) recorder.emplace("makeMpsTransaction Start", "makeMpsTransaction stop", stepLog);
    const zu::tlv::Tags request = zu::tlv::parse(requestTlv);
    // Missing mandatory tags or an amount with a non-digit nibble end the call before anything is
    // sent.
    if (!allMandatoryTagsIsOk(request)) return transactionFailed();
    const boost::optional<std::uint64_t> amount = decimalAmount(getAmountTag(request).getValue());
    if (!amount) return transactionFailed();

    sundal::commands::ContactlessLevel2 command;
    auto* perform = command.mutable_perform_transaction();
    // The one decoded amount fills all four amount fields.
    perform->set_amount(*amount);
    perform->set_amount_authorised(*amount);
    perform->set_amount_display(*amount);
    perform->set_amount_limit(*amount);
    const auto raw = [](const zu::tlv::Tag& tag) {
        const std::vector<std::uint8_t> value = tag.getValue();
        return std::string(value.begin(), value.end());
    };
    perform->set_date(raw(getTransactionDateTag(request)));
    perform->set_time(raw(getTransactionTimeTag(request)));
    perform->set_currency_code(raw(getCurrencyCodeTag(request)));
    // The transaction currency is also sent as the display currency.
    perform->set_display_currency_code(raw(getCurrencyCodeTag(request)));
    perform->set_transaction_type(getTransactionTypeTag(request).getValueAsUint8());
    auto* poll = perform->mutable_poll();
    // The poll inside the transaction always uses the 60 ms minimum with both flags cleared.
    poll->set_timeout(kMinPollTimeoutMs);
    poll->set_first_flag(false);
    poll->set_second_flag(false);
    if (pollMode3_) poll->set_polling_mode(kPollingMode3);

    std::string answer;
    sundal::contactless::transaction::TransactionResult result;
    // A transaction may take up to 2000 ms; a failed exchange or an unparsable answer gives the
    // failed triple.
    if (exchanger_->sendMessage(Module::ContactlessLevel2, command, answer, kTransactionTimeoutMs) != kSuccess ||
        !result.ParseFromString(answer))
        return transactionFailed();

    // Zero means no result-flags tag has decided the status; several such tags leave the last
    // one's choice.
    std::int32_t status = 0;
    zu::tlv::Tags tlv;
    for (const auto& entry : result.tags()) {
        if (entry.tag() == kResultFlagsTag) {
            const std::uint8_t v = entry.value().empty() ? 0 : static_cast<std::uint8_t>(entry.value()[0]);
            // Flags byte 0x00, or an empty value, gives kOnlineRequest; 0x14 passes the first test
            // and, with neither 0x08 nor 0x20 set, gives kResultFlagsStatus; 0x3C leaves status
            // unchanged.
            if ((v & (0x04 | 0x10)) == 0)
                status = kOnlineRequest;
            else if ((v & (0x08 | 0x20)) == 0)
                status = kResultFlagsStatus;
        }
        // A tag number 0 has no tag bytes to write.
        if (entry.tag() == 0) continue;
        // Tag bytes from the most significant, leading zero bytes left out;
        // the shortest BER length, so values of 128 bytes and more stay
        // readable (the answer payload bounds every value far below 64 KiB).
        const std::string& value = entry.value();
        tlv.push_back(zu::tlv::Tag(entry.tag(), reinterpret_cast<const std::uint8_t*>(value.data()),
                                   static_cast<unsigned>(value.size())));
    }
    // Both tags are appended after the terminal's own tags on every successful transaction,
    // whatever the terminal sent.
    tlv.push_back(zu::tlv::Tag(0x9F35, std::uint8_t{0x25}));
    tlv.push_back(zu::tlv::Tag(0x9F03, std::vector<std::uint8_t>(6, 0)));
    // Only when no flags tag decided is the terminal's status mapped: status 2 with no flags gives
    // 106.
    if (status == 0) status = sundalTransactionResult2EmvStatus(result.status(), result.text());
    return std::make_tuple(kDone, status, tlv.serialize());
}

std::pair<std::int32_t, std::vector<std::uint8_t>> SundalLiteReader::exchangeApdu(
    const std::vector<std::uint8_t>& command) {
    boost::optional<LoggerMessageHelper> recorder;
    if (logSteps) recorder.emplace("exchangeApdu Start", "exchangeApdu stop", stepLog);
    sundal::commands::ContactlessLevel1 message;
    // The APDU bytes go through unchanged as the ISO 14443-4 command payload.
    message.mutable_iso14443_4_command()->set_apdu(std::string(command.begin(), command.end()));
    std::string answer;
    sundal::contactless::iso14443_4::Response response;
    // Status 0 with an empty answer on exchange failure or an unparsable response; otherwise 1
    // with the card's answer bytes.
    if (exchanger_->sendMessage(Module::ContactlessLevel1, message, answer, kApduTimeoutMs) != kSuccess ||
        !response.ParseFromString(answer))
        return {0, {}};
    return {1, std::vector<std::uint8_t>(response.apdu().begin(), response.apdu().end())};
}

bool SundalLiteReader::exchangeApduSessionIntro() {
    boost::optional<LoggerMessageHelper> recorder;
    if (logSteps) recorder.emplace("exchangeApduSessionIntro Start", "exchangeApduSessionIntro stop", stepLog);
    // Polls for the minimum 60 ms with no field holder, so a missing card triggers no field-off,
    // and without step recording.
    const auto found = pollToken(kMinPollTimeoutMs, boost::none, false, false);
    // Only types with bit 0x20 qualify, that is token types 1, 2, 10 and 11 as mapped by
    // sundalTokenType2CardType.
    return found.first == 1 && found.second && (found.second->cardType & 0x20) != 0;
}

void SundalLiteReader::exchangeApduSessionOutro() {
    // Records its steps when logSteps is set and sends nothing to the terminal.
    boost::optional<LoggerMessageHelper> recorder;
    if (logSteps) recorder.emplace("exchangeApduSessionOutro Start", "exchangeApduSessionOutro stop", stepLog);
}

// A hard field-off: both commands are sent even in polling mode 3.
void SundalLiteReader::deactivateField() { fieldOff(false); }

boost::shared_ptr<AbstractReader> constructSundalLiteReader(std::uint32_t pauseMs, bool pollMode3, bool logSteps,
                                                            transport::ConnectInfo& address,
                                                            zu::FileJournalPtr journal) {
    auto link = boost::make_shared<transport::TcpTransport>(address, true);
    auto exchanger = boost::make_shared<SundalExchanger>(link, journal);
    return boost::make_shared<SundalLiteReader>(false, exchanger, pauseMs, pollMode3, logSteps, journal);
}

boost::shared_ptr<AbstractReader> constructSundalLiteSerialReader(std::uint32_t pauseMs, bool pollMode3,
                                                                  bool logSteps, const std::string& devicePath,
                                                                  zu::FileJournalPtr journal) {
    // Same as the TCP variant but over the serial device at devicePath.
    auto link = boost::make_shared<transport::SerialTransport>(devicePath);
    auto exchanger = boost::make_shared<SundalExchanger>(link, journal);
    return boost::make_shared<SundalLiteReader>(false, exchanger, pauseMs, pollMode3, logSteps, journal);
}

}  // namespace reader
