/*
 * Drives a contactless reader through the bkr_contactless_l1 calls: card polling, MIFARE block
 * operations, raw APDUs and contactless payments through a PaymentStack. The constructor resets
 * and starts the field. waitCard probes until a card answers and keeps its uid, which mifAuth
 * sends with each key; a failed auth sets reprobe, so the next waitCard uses the reprobe call.
 * mpsInit must succeed before makeMpsTransaction, which otherwise fails at once. The block
 * operations and exchangeApdu wait pauseMs first, and they, mpsInit and makeMpsTransaction record
 * start and stop steps when logSteps is set.
 */
#include "zu/reader/belvo_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "bkr_contactless_l1.h"
#include "zu/reader/card.h"
#include "zu/reader/field_destroyer.h"
#include "host_callbacks.h"
#include "outcome_mapping.h"

namespace reader {

const char* const BELVOReader::MPS_PUBLIC_KEYS_FILE = "mps/public_keys.xml";
const char* const BELVOReader::EMV_CONFIGURATION_FILE = "mps/emv_config.xml";
const char* const BELVOReader::LOG_LEVEL_FILE = "mps/reader_log_level";

namespace {

constexpr std::size_t kProbeRecordSize = 128;
// The identifier must leave room for the SAK three bytes after it.
constexpr std::size_t kMaxIdentifier = kProbeRecordSize - 4;
constexpr std::uint8_t kMifareClassicBit = 0x08;
// Answers of this length or longer are refused.
constexpr std::uint32_t kMaxApduAnswer = 512;
// These are the return codes of mpsInit and makeMpsTransaction: kDone on success, kFailed
// otherwise.
constexpr std::int32_t kDone = 1;
constexpr std::int32_t kFailed = 100;

using Recorder = boost::optional<AbstractReader::LoggerMessageHelper>;

// Fills the caller's recorder only when logging is on; the recorder lives in the caller's scope,
// so the stop step is written when that scope ends.
void record(Recorder& recorder, const AbstractReader& reader, const char* start, const char* stop) {
    if (reader.logSteps) recorder.emplace(start, stop, reader.stepLog);
}

// Reads the whole file as bytes; a file that cannot be opened gives empty text, which mpsInit
// passes to the stack as it is.
std::string readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void sleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// These are static pointers to the sleep between probes and to the clock waitCard reads, so either
// can be replaced without touching the polling loop.
void (*BELVOReader::pauseBetweenProbes)(std::uint32_t ms) = sleepMs;
std::int64_t (*BELVOReader::waitClockMs)() = AbstractReader::steadyNowMs;

BELVOReader::BELVOReader(std::uint32_t pauseMs_, bool logSteps_, zu::FileJournalPtr journal_)
    : BELVOReader(pauseMs_, logSteps_, journal_, nullptr) {}

BELVOReader::BELVOReader(std::uint32_t pauseMs_, bool logSteps_, zu::FileJournalPtr journal_,
                         std::shared_ptr<PaymentStack> stack)
    : stack_(stack ? std::move(stack) : makeKernelPaymentStack()) {
    logSteps = logSteps_;
    journal = journal_;
    pauseMs = pauseMs_;
    // The close before the open ends any session still open; the field is then started with the
    // MIFARE SAM disabled.
    contactless_close();
    contactless_open();
    contactless_mifare_sam_disable();
    contactless_start();

    // The log level is the first non-blank character of LOG_LEVEL_FILE, passed on as its byte
    // value. A missing or empty file, or an exception, gives 0, and the stack's own log is turned
    // on only when the file opens.
    char level = 0;
    try {
        std::ifstream in(LOG_LEVEL_FILE);
        if (in.is_open()) {
            char c = 0;
            if (in >> c) level = c;  // skips leading blanks
            stack_->initLog(1);
        }
    } catch (...) {
        level = 0;
    }
    contactless_set_log_level(static_cast<std::uint8_t>(level));
}

BELVOReader::~BELVOReader() { contactless_close(); }

std::pair<std::int32_t, AbstractReader::CardPtr> BELVOReader::waitCard(std::uint32_t timeoutMs,
                                                                       FieldHolder fieldHolder, bool profiling) {
    // Polls until a card answers. A clean probe takes the identifier and type from the record; a
    // card with no uid gets a fixed identifier and type 0x20; a collision stops the field and
    // returns 102; any other result sleeps 10 ms and checks the timeout. The time is checked only
    // after a failed probe, so even a timeout of 0 probes once before returning 0.
    const std::int64_t start = waitClockMs();
    std::array<std::uint8_t, kProbeRecordSize> probe{};
    std::vector<std::uint8_t> identifier;
    std::uint8_t type = 0;
    for (;;) {
        probe.fill(0);
        const int result = reprobe ? contactless_mifare_reprobe(probe.data()) : contactless_mifare_probe(probe.data());
        if (result == CONTACTLESS_OK) {
            // probe[0] is the identifier length, capped so that the type index n + 3 stays inside
            // the 128-byte record. For a 4-byte identifier in bytes 1 to 4, the type is read from
            // byte 7.
            const std::size_t n = std::min<std::size_t>(probe[0], kMaxIdentifier);
            identifier.assign(probe.begin() + 1, probe.begin() + 1 + static_cast<std::ptrdiff_t>(n));
            uid = identifier;
            type = probe[n + 3];
            break;
        }
        // This path leaves uid as it was after the last clean probe.
        if (result == CONTACTLESS_ERR_NO_UID) {
            identifier = {0x00, 0x11, 0x22, 0x33};
            type = 0x20;
            break;
        }
        if (result == CONTACTLESS_ERR_COLLISION) {
            contactless_stop(1);
            reprobe = false;
            return {102, nullptr};
        }
        // The field is stopped after any error other than no card. reprobe is cleared, so the next
        // pass uses a plain probe.
        if (result != CONTACTLESS_ERR_NO_CARD) contactless_stop(1);
        reprobe = false;
        pauseBetweenProbes(10);
        if (waitClockMs() - start >= static_cast<std::int64_t>(timeoutMs)) return {0, nullptr};
    }

    bool qdl = false;
    // Only cards whose type lacks bit 0x08 are asked for QDL data. That query restarts the field
    // and probes again, and a failed exchange returns 100 with no card. When the data is present,
    // it replaces the identifier.
    if ((type & kMifareClassicBit) == 0) {
        QdlInfo info = getQdlInfo();
        if (info.failed) return {100, nullptr};
        if (info.present) {
            identifier = std::move(info.data);
            qdl = true;
        }
    }
    CardPtr card;
    if (profiling) {
        card = boost::make_shared<zu::reader::ProfilingCard>(identifier, type, qdl, journal);
    } else {
        card = boost::make_shared<zu::reader::Card>(identifier, type, qdl);
    }
    // The holder's earlier FieldDestroyer is released first, so its field deactivation runs before
    // the new one is installed. shared_from_this needs this reader to be owned by a
    // boost::shared_ptr, as constructReader makes it.
    if (fieldHolder) {
        fieldHolder->reset();
        *fieldHolder = boost::make_shared<zu::reader::FieldDestroyer>(shared_from_this());
    }
    reprobe = false;
    return {1, card};
}

std::int32_t BELVOReader::mifAuth(std::uint32_t block, zuMifareKeyTypes keyType, Key& key) {
    Recorder recorder;
    record(recorder, *this, "mif auth Start", "mif auth stop");
    pause();
    // Only the low byte of the block is sent. Key type 0x60 selects key A and any other value key
    // B; the uid is the one from the last clean probe.
    const int result = contactless_mifare_auth_key(static_cast<int>(block & 0xFF),
                                                   static_cast<std::uint8_t>(keyType) == 0x60 ? 'A' : 'B',
                                                   key.data(), uid.data(), static_cast<std::uint8_t>(uid.size()));
    // A failed auth makes the next waitCard use the reprobe call.
    reprobe = result != 0;
    return result == 0 ? 1 : 0;
}

std::pair<std::int32_t, AbstractReader::Block> BELVOReader::mifReadBlock(std::uint32_t block) {
    Recorder recorder;
    record(recorder, *this, "Mif read block Start", "Mif read block stop");
    pause();
    // The block starts zero-filled, so on failure the caller gets code 0 together with zeros.
    Block data{};
    const int result = contactless_mifare_read_block(static_cast<int>(block & 0xFF), data.data());
    return {result == 0 ? 1 : 0, data};
}

std::int32_t BELVOReader::mifWriteBlock(std::uint32_t block, Block& data) {
    Recorder recorder;
    record(recorder, *this, "Mif write block Start", "Mif write block stop");
    pause();
    return contactless_mifare_write_block(static_cast<int>(block & 0xFF), data.data()) == 0 ? 1 : 0;
}

std::int32_t BELVOReader::mifDebit(std::uint32_t block, std::uint32_t value) {
    Recorder recorder;
    record(recorder, *this, "Mif debit Start", "Mif debit stop");
    pause();
    // A value block holds a signed 32-bit number: a larger debit would turn
    // into a credit when passed on.
    if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return 0;
    const int b = static_cast<int>(block & 0xFF);
    // The debit reads from and writes back to the same block.
    return contactless_mifare_operate('-', b, static_cast<std::int32_t>(value), b) == 0 ? 1 : 0;
}

std::int32_t BELVOReader::mifBackup(std::uint32_t sourceBlock, std::uint32_t destinationBlock) {
    Recorder recorder;
    record(recorder, *this, "Mif backup Start", "Mif backup stop");
    pause();
    // Copies sourceBlock into destinationBlock with the restore-and-transfer call; the result is 1
    // only when that call returns 0.
    return contactless_mifare_restore_transfer(static_cast<int>(sourceBlock & 0xFF),
                                               static_cast<int>(destinationBlock & 0xFF)) == 0
               ? 1
               : 0;
}

std::pair<std::int32_t, std::vector<std::uint8_t>> BELVOReader::exchangeApdu(
    const std::vector<std::uint8_t>& command) {
    Recorder recorder;
    record(recorder, *this, "exchange APDU start", "exchange APDU stop");
    // Waits as pause() does, but without its Pause steps.
    if (pauseMs != 0) sleepMs(boundedPauseMs());
    std::vector<std::uint8_t> answer(CONTACTLESS_MAX_ANSWER, 0);
    std::uint32_t length = 0;
    const int result =
        contactless_apdu(command.data(), static_cast<std::uint32_t>(command.size()), answer.data(), &length);
    // The buffer is cut to the reported length only after both the call and the length have
    // passed.
    if (result != 0 || length >= kMaxApduAnswer) return {0, {}};
    answer.resize(length);
    return {1, std::move(answer)};
}

// Restarts the field and probes, so getQdlInfo's APDU reaches a freshly activated card; returns
// true only when the probe returns 0.
bool BELVOReader::exchangeApduSessionIntro() {
    deactivateField();
    contactless_start();
    return contactless_probe() == 0;
}

void BELVOReader::exchangeApduSessionOutro() {}

// Stopping the field also clears reprobe, so the next waitCard uses a plain probe.
void BELVOReader::deactivateField() {
    contactless_stop(1);
    reprobe = false;
}

// The steps run in order: init, public keys, card removal timeout of 1, EMV configuration. The
// first nonzero result returns kFailed, except the removal timeout's, which is not checked. ready
// is set only after every checked step passes, and the string_view argument is unused.
std::int32_t BELVOReader::mpsInit(boost::string_view) {
    Recorder recorder;
    record(recorder, *this, "Mps init Start", "Mps init stop");
    events = host::callbacks();
    if (stack_->init(events) != 0) return kFailed;
    if (stack_->configurePublicKeys(readText(MPS_PUBLIC_KEYS_FILE)) != 0) return kFailed;
    stack_->setCardRemovalTimeout(1);
    if (stack_->configureEmvContactless(readText(EMV_CONFIGURATION_FILE)) != 0) return kFailed;
    ready = true;
    return kDone;
}

// Each attempt restarts the field and probes before passing the request to the kernel; the probe's
// result is ignored.
std::vector<std::uint8_t> BELVOReader::payOnce(const std::vector<std::uint8_t>& requestTlv) {
    deactivateField();
    contactless_start();
    contactless_probe();
    return stack_->contactlessKernelPayment(requestTlv);
}

std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> BELVOReader::makeMpsTransaction(
    const std::vector<std::uint8_t>& requestTlv) {
    Recorder recorder;
    record(recorder, *this, "makeMpsTransaction Start", "makeMpsTransaction stop");
    std::int32_t status = kEmvStatusNotDone;
    // Before a successful mpsInit, this returns kFailed with status 127.
    if (!ready) return std::make_tuple(kFailed, status, std::vector<std::uint8_t>{});

    std::vector<std::uint8_t> outcome = payOnce(requestTlv);
    bool again = false;
    if (outcome.empty()) {
        journal.writeLine("contactlessKernelPayment empty response");
        again = true;
    } else {
        status = outcomeStatus(outcome);
        again = status == kEmvStatusTryAgain;
    }
    // One retry follows an empty outcome or a try-again status (113). If the retry is also empty,
    // the call fails with the first try's status: 127 after an empty first outcome, 113 after a
    // try-again. A non-empty retry is mapped whatever its status.
    if (again) {
        outcome = payOnce(requestTlv);
        if (outcome.empty()) {
            journal.writeLine("second contactlessKernelPayment return empty response, transaction failed");
            return std::make_tuple(kFailed, status, std::vector<std::uint8_t>{});
        }
    }
    MappedOutcome mapped = mapOutcome(outcome);
    // The field is started again after the kernel has run.
    contactless_start();
    return std::make_tuple(kDone, mapped.emvStatus, std::move(mapped.responseTlv));
}

}  // namespace reader
