/*
 * Simulates a contactless reader's RF field holding up to two simulated cards, behind level-1
 * calls such as open, probe, apdu and the MIFARE operations. Tests drive the same object from
 * another thread to insert or remove cards, queue scripted results, inject faults or tears, and
 * add delays. All state is guarded by mutex_, and the helpers that take a unique_lock& expect it
 * to be held already. Card changes notify changed_, which stop uses to wait for removal. Every
 * call appends a timestamped Event, which can also be copied to a log file.
 */
#include "cardsim/field.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cardsim/mifare_classic.h"

namespace cardsim {

Field::Field() = default;
Field::~Field() = default;

// The lock parameter only shows that the caller holds mutex_; timestamps are microseconds since
// born_.
void Field::record(std::unique_lock<std::mutex>&, const char* what, int value) {
    Event e;
    e.atUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - born_).count();
    e.what = what;
    e.value = value;
    // A daemon runs for days: keep the newest events only.
    if (events_.size() >= kMaxEvents) events_.erase(events_.begin(), events_.begin() + kMaxEvents / 2);
    // When the buffer reaches kMaxEvents, the oldest half is dropped in one go rather than one
    // event per call.
    events_.push_back(e);
    if (!eventLogFile_.empty()) {
        // The file is opened and closed for each event, so it stays readable while the daemon
        // runs; an open failure skips that line silently.
        if (FILE* f = std::fopen(eventLogFile_.c_str(), "a")) {
            std::fprintf(f, "%" PRId64 ".%03d ms %s %d\n", e.atUs / 1000, static_cast<int>(e.atUs % 1000), what, value);
            std::fclose(f);
        }
    }
}

// Repeated switches to the same state are ignored and not logged, so for example start followed by
// probe records only one field_on.
void Field::switchField(std::unique_lock<std::mutex>& lock, bool on) {
    if (fieldOn_ == on) return;
    fieldOn_ = on;
    record(lock, on ? "field_on" : "field_off", 0);
    if (!on) {
        // Without power every card forgets its session.
        for (auto& c : cards_) c->reset();
        active_.reset();
    }
}

// A card that is not in the field is ignored without any event; otherwise the card is reset and
// waiters on changed_ are woken.
void Field::takeOut(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Card>& card) {
    auto it = std::find(cards_.begin(), cards_.end(), card);
    if (it == cards_.end()) return;
    card->reset();
    if (active_ == card) active_.reset();
    cards_.erase(it);
    record(lock, "card_out", static_cast<int>(cards_.size()));
    changed_.notify_all();
}

// ---- control -----------------------------------------------------------

bool Field::insert(std::shared_ptr<Card> card) {
    // Returns false for a null card, a card already present, or a third card; an accepted card
    // starts from a reset state.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!card || cards_.size() >= 2 || std::find(cards_.begin(), cards_.end(), card) != cards_.end()) return false;
    card->reset();
    cards_.push_back(std::move(card));
    record(lock, "card_in", static_cast<int>(cards_.size()));
    changed_.notify_all();
    return true;
}

void Field::remove(const std::shared_ptr<Card>& card) {
    std::unique_lock<std::mutex> lock(mutex_);
    takeOut(lock, card);
}

void Field::removeAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cards_.empty()) takeOut(lock, cards_.front());
}

std::vector<std::shared_ptr<Card>> Field::cards() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cards_;
}

// Scripted results are queued behind any already queued, and each probe consumes one before any
// simulation happens.
void Field::scriptProbe(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    probeScript_.insert(probeScript_.end(), results.begin(), results.end());
}

void Field::scriptMifareProbe(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    mifareProbeScript_.insert(mifareProbeScript_.end(), results.begin(), results.end());
}

void Field::scriptOpen(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(mutex_);
    openScript_.insert(openScript_.end(), results.begin(), results.end());
}

void Field::injectFault(const Fault& fault, unsigned atCommand) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Faults are keyed by absolute command number. With commands_ at 5, both atCommand 0 and 1
    // target command 6, the next APDU. A second fault for the same number replaces the first.
    faults_[commands_ + std::max(1u, atCommand)] = fault;
}

void Field::setCommandDelay(std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

void Field::setCommandDelay(std::uint8_t ins, std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    insDelay_[ins] = delay;
}

void Field::tearAt(unsigned atCommand) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses the same numbering as injectFault; the tear fires once, and 0 means no tear is pending.
    tearAt_ = commands_ + std::max(1u, atCommand);
}

void Field::tearAtIns(std::uint8_t ins) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A tear by instruction fires on the next command with that INS byte and is then cleared; -1
    // disables it.
    tearIns_ = ins;
}

void Field::returnTornCardAfterProbes(unsigned probes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a tear, the removed card returns once this many further probes have counted down; 0
    // means it stays out.
    tornReturnProbes_ = probes;
}

void Field::removeAfterProbes(unsigned probes) {
    std::lock_guard<std::mutex> lock(mutex_);
    removeAfterProbes_ = probes;
}

void Field::setProbeInterval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lock(mutex_);
    probeInterval_ = interval;
}

void Field::setStopWaitsForRemoval(bool wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopWaits_ = wait;
}

void Field::setEventLogFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    eventLogFile_ = path;
}

std::vector<Event> Field::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

void Field::clearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

std::uint8_t Field::logLevel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logLevel_;
}

bool Field::fieldOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fieldOn_;
}

// commands_ is not reset, so faults and tears added later remain relative to the running command
// count.
void Field::resetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.clear();
    active_.reset();
    probeScript_.clear();
    mifareProbeScript_.clear();
    openScript_.clear();
    faults_.clear();
    tearAt_ = 0;
    tearIns_ = -1;
    removeAfterProbes_ = 0;
    tornReturnProbes_ = 0;
    tornCountdown_ = 0;
    torn_.reset();
    delay_ = std::chrono::microseconds(0);
    insDelay_.clear();
    probeInterval_ = std::chrono::milliseconds(20);
    stopWaits_ = false;
    fieldOn_ = false;
    logLevel_ = 0;
    events_.clear();
    changed_.notify_all();
}

// ---- level 1 -----------------------------------------------------------

int Field::open() {
    // A scripted open result is returned in place of success; open never touches the field or the
    // cards.
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "open", 0);
    if (!openScript_.empty()) {
        const int r = openScript_.front();
        openScript_.pop_front();
        return r;
    }
    return kL1Ok;
}

int Field::close() {
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "close", 0);
    switchField(lock, false);
    return kL1Ok;
}

int Field::start() {
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "start", 0);
    switchField(lock, true);
    return kL1Ok;
}

int Field::stop(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "stop", timeoutMs);
    switchField(lock, false);
    // The wait happens only when enabled and with a positive timeout, and ends early once every
    // card is removed; the result is success either way.
    if (stopWaits_ && timeoutMs > 0) {
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return cards_.empty(); });
    }
    return kL1Ok;
}

int Field::powerOn() {
    std::unique_lock<std::mutex> lock(mutex_);
    switchField(lock, true);
    return kL1Ok;
}

int Field::powerOff() {
    std::unique_lock<std::mutex> lock(mutex_);
    switchField(lock, false);
    return kL1Ok;
}

// The interval is read under the lock, but the sleep happens outside it, so test threads can
// change cards while a probe waits.
void Field::pace() {
    std::chrono::milliseconds interval;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        interval = probeInterval_;
    }
    if (interval.count() > 0) std::this_thread::sleep_for(interval);
}

void Field::countProbe(std::unique_lock<std::mutex>& lock) {
    // A torn card returns only if there is room; with two cards already present it is dropped for
    // good.
    if (torn_ && --tornCountdown_ == 0) {
        if (cards_.size() < 2) {
            cards_.push_back(torn_);
            record(lock, "card_in", static_cast<int>(cards_.size()));
            changed_.notify_all();
        }
        torn_.reset();
    }
    // Zero disables the countdown. With removeAfterProbes(3), the third counted probe removes
    // every card.
    if (removeAfterProbes_ == 0) return;
    if (--removeAfterProbes_ == 0) {
        while (!cards_.empty()) takeOut(lock, cards_.front());
    }
}

int Field::probe() {
    pace();
    std::unique_lock<std::mutex> lock(mutex_);
    countProbe(lock);
    // A scripted result comes before switching the field on, so a scripted probe leaves the field
    // state unchanged.
    if (!probeScript_.empty()) {
        const int r = probeScript_.front();
        probeScript_.pop_front();
        return r;
    }
    switchField(lock, true);
    if (cards_.size() > 1) return kL1Collision;
    if (cards_.empty() || !cards_.front()->isoDep()) return kL1NoCard;
    // A card is reset only when it becomes the active one, so repeated probes of the same card
    // keep its session.
    if (active_ != cards_.front()) {
        cards_.front()->reset();
        active_ = cards_.front();
    }
    return kL1Ok;
}

int Field::apdu(const std::uint8_t* command, std::size_t length, std::uint8_t* answer, std::uint32_t* answerLength) {
    // The length is zeroed first, so every failure return leaves the caller with an empty answer.
    if (answerLength != nullptr) *answerLength = 0;
    if (command == nullptr || answer == nullptr || answerLength == nullptr || length == 0) return kL1Transmission;
    const Bytes cmd(command, command + length);
    const std::uint8_t ins = length > 1 ? cmd[1] : 0;

    std::chrono::microseconds delay;
    std::uint64_t number;
    {
        // The command number is taken before the delay, so faults and tears hit the command that
        // was issued, even if cards move during the sleep.
        std::unique_lock<std::mutex> lock(mutex_);
        number = ++commands_;
        record(lock, "apdu", ins);
        auto it = insDelay_.find(ins);
        // A delay set for a particular INS byte overrides the global delay.
        delay = it != insDelay_.end() ? it->second : delay_;
    }
    // The delay stands for the card's processing time, so a test can move
    // cards or stop a payment meanwhile.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Fault> fault;
    // A fault is consumed as soon as its command arrives, even if the command then fails because
    // the field is off or no card is present.
    auto f = faults_.find(number);
    if (f != faults_.end()) {
        fault = f->second;
        faults_.erase(f);
    }
    // A Result fault returns its code before the field or the cards are looked at.
    if (fault && fault->kind == Fault::Kind::Result) return fault->result;
    if (!fieldOn_ || cards_.empty()) return kL1TimeOut;
    if (cards_.size() > 1) return kL1Transmission;
    auto card = cards_.front();
    if (!card->isoDep()) return kL1TimeOut;
    active_ = card;
    Bytes response = card->apdu(cmd);
    // The card has already processed the command, so its state changes stand even though the
    // caller sees only a timeout.
    const bool tearHere = (tearAt_ != 0 && number == tearAt_) || tearIns_ == ins;
    if (tearHere) {
        if (tearIns_ == ins) tearIns_ = -1;
        if (number == tearAt_) tearAt_ = 0;
        record(lock, "tear", static_cast<int>(number));
        takeOut(lock, card);
        if (tornReturnProbes_ > 0) {
            torn_ = card;
            tornCountdown_ = tornReturnProbes_;
        }
        return kL1TimeOut;
    }
    // EmptyAnswer still reports success, with zero length.
    if (fault && fault->kind == Fault::Kind::EmptyAnswer) response.clear();
    std::size_t reported = response.size();
    if (fault && fault->kind == Fault::Kind::LongAnswer) {
        // An answer the buffer cannot hold is only reported: the card's own
        // answer is all that gets written, so a caller with a smaller buffer
        // is not overrun by the test itself.
        if (fault->length <= kMaxAnswer) response.resize(fault->length, 0x00);
        reported = fault->length;
    }
    const std::size_t copied = std::min(response.size(), kMaxAnswer);
    if (copied > 0) std::memcpy(answer, response.data(), copied);  // an empty answer has no data pointer
    *answerLength = static_cast<std::uint32_t>(std::min<std::size_t>(reported, UINT32_MAX));
    return kL1Ok;
}

int Field::beep(bool pay) {
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "beep", pay ? 1 : 0);
    return kL1Ok;
}

int Field::setLed(int leds) {
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "led", leds);
    return kL1Ok;
}

int Field::setLogLevel(std::uint8_t level) {
    std::unique_lock<std::mutex> lock(mutex_);
    logLevel_ = level;
    record(lock, "log_level", level);
    return kL1Ok;
}

int Field::samDisable() {
    std::unique_lock<std::mutex> lock(mutex_);
    record(lock, "sam_disable", 0);
    return kL1Ok;
}

// The event is recorded after detection, so it carries the probe's result code.
int Field::mifareProbe(std::uint8_t* record128, bool reprobe) {
    pace();
    std::unique_lock<std::mutex> lock(mutex_);
    const int result = detectMifare(lock, record128);
    record(lock, reprobe ? "mifare_reprobe" : "mifare_probe", result);
    return result;
}

// record128 receives the UID length in byte 0, the UID from byte 1 on, and the SAK at byte n+3.
// For a 4-byte UID, the SAK goes to byte 7.
int Field::detectMifare(std::unique_lock<std::mutex>& lock, std::uint8_t* record128) {
    countProbe(lock);
    if (!mifareProbeScript_.empty()) {
        const int r = mifareProbeScript_.front();
        mifareProbeScript_.pop_front();
        return r;
    }
    // The null check comes after any scripted result, so scripted probes succeed even without a
    // buffer.
    if (record128 == nullptr) return kL1Transmission;
    switchField(lock, true);
    if (cards_.empty()) return kL1NoCard;
    if (cards_.size() > 1) return kL1Collision;
    auto& card = cards_.front();
    // Every probe activates the card again, which ends its authentication.
    card->reset();
    // Only an ISO-DEP card becomes the target for APDUs; a MIFARE-only card leaves no active card.
    active_ = card->isoDep() ? card : nullptr;
    if (card->hidesUid()) return kL1NoUid;
    const Bytes uid = card->uid();
    const std::size_t n = std::min<std::size_t>(uid.size(), 10);
    record128[0] = static_cast<std::uint8_t>(n);
    std::memcpy(record128 + 1, uid.data(), n);
    record128[n + 3] = card->sak();
    return kL1Ok;
}

// Called with mutex_ held. Unlike probes, this does not switch the field on, so the field must
// already be on. A card without a MIFARE Classic part counts as no card.
int Field::singleMifare(MifareClassic*& card) {
    if (!fieldOn_ || cards_.empty()) return kL1NoCard;
    if (cards_.size() > 1) return kL1Collision;
    card = cards_.front()->mifare();
    return card != nullptr ? kL1Ok : kL1NoCard;
}

// Each MIFARE call checks again that exactly one card is present before forwarding to that card's
// MifareClassic.
int Field::mifareAuth(int block, char keyLetter, const std::uint8_t* key, const std::uint8_t* uid, std::size_t uidLength) {
    std::unique_lock<std::mutex> lock(mutex_);
    MifareClassic* card = nullptr;
    const int r = singleMifare(card);
    return r != kL1Ok ? r : card->authenticate(block, keyLetter, key, uid, uidLength);
}

int Field::mifareRead(int block, std::uint8_t* out16) {
    std::unique_lock<std::mutex> lock(mutex_);
    MifareClassic* card = nullptr;
    const int r = singleMifare(card);
    return r != kL1Ok ? r : card->readBlock(block, out16);
}

int Field::mifareWrite(int block, const std::uint8_t* in16) {
    std::unique_lock<std::mutex> lock(mutex_);
    MifareClassic* card = nullptr;
    const int r = singleMifare(card);
    return r != kL1Ok ? r : card->writeBlock(block, in16);
}

int Field::mifareOperate(char operation, int block, std::int32_t value, int transferBlock) {
    std::unique_lock<std::mutex> lock(mutex_);
    MifareClassic* card = nullptr;
    const int r = singleMifare(card);
    return r != kL1Ok ? r : card->operate(operation, block, value, transferBlock);
}

int Field::mifareRestoreTransfer(int source, int destination) {
    std::unique_lock<std::mutex> lock(mutex_);
    MifareClassic* card = nullptr;
    const int r = singleMifare(card);
    return r != kL1Ok ? r : card->restoreTransfer(source, destination);
}

}  // namespace cardsim
