#pragma once
// The reader's RF field with up to two simulated cards in it: the level-1
// behaviour behind the contactless stand-in library, plus the control
// interface tests use to move cards, script results, inject faults and read
// the time-stamped event log. Thread-safe: tests may move cards while a
// payment runs on another thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "zu_cardsim_export.h"

namespace cardsim {

// Result codes the callers of the level-1 library give meaning to.
constexpr int kL1Ok = 0;
constexpr int kL1TimeOut = -1;
constexpr int kL1Transmission = -10;
constexpr int kL1InitFailed = -8;
constexpr int kL1NoCard = -9;
constexpr int kL1Collision = -13;
constexpr int kL1NoUid = -14;
// The answer buffers the callers give are never written beyond this.
constexpr std::size_t kMaxAnswer = 2048;

struct Fault {
    enum class Kind { Result, EmptyAnswer, LongAnswer };
    Kind kind = Kind::Result;
    int result = kL1TimeOut;        // Kind::Result: what contactless_apdu returns
    // Kind::LongAnswer: the length reported. Up to kMaxAnswer the answer is
    // padded to it; above, only the card's real answer is written.
    std::size_t length = kMaxAnswer + 1;
    static Fault timeOut() { return {Kind::Result, kL1TimeOut, 0}; }
    static Fault transmission() { return {Kind::Result, kL1Transmission, 0}; }
    static Fault code(int r) { return {Kind::Result, r, 0}; }
    static Fault emptyAnswer() { return {Kind::EmptyAnswer, 0, 0}; }
    static Fault longAnswer(std::size_t n = kMaxAnswer + 1) { return {Kind::LongAnswer, 0, n}; }
};

struct Event {
    std::int64_t atUs = 0;  // microseconds since the field was made
    std::string what;       // open, close, start, stop, field_on, field_off, led, beep, log_level,
                            // sam_disable, apdu, card_in, card_out, tear
    int value = 0;          // stop: time-out ms; led: LEDs; beep: 1 pay, 0 error; apdu: INS; tear: command number
};

class ZU_CARDSIM_EXPORT Field {
public:
    Field();
    ~Field();
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    // ---- control interface -------------------------------------------
    // At most two cards; a third is refused (returns false).
    bool insert(std::shared_ptr<Card> card);
    void remove(const std::shared_ptr<Card>& card);
    void removeAll();
    std::vector<std::shared_ptr<Card>> cards() const;
    // The next probes answer these results before the cards are looked at.
    void scriptProbe(std::vector<int> results);
    void scriptMifareProbe(std::vector<int> results);
    void scriptOpen(std::vector<int> results);
    // The Nth command from now (1 = the next) fails this way.
    void injectFault(const Fault& fault, unsigned atCommand = 1);
    // Every command waits this long before its answer; per INS overrides.
    void setCommandDelay(std::chrono::microseconds delay);
    void setCommandDelay(std::uint8_t ins, std::chrono::microseconds delay);
    // The card leaves during the Nth command from now: it executes the
    // command, the answer is lost (time-out), and it is out of the field.
    void tearAt(unsigned atCommand);
    // The same during the next command with this instruction byte.
    void tearAtIns(std::uint8_t ins);
    // A card torn away comes back into the field after this many probes
    // (0 = it stays away): the same card, presented again.
    void returnTornCardAfterProbes(unsigned probes);
    // The cards leave after this many more probes (0 = never).
    void removeAfterProbes(unsigned probes);
    // Every probe waits this long, so polling loops do not spin.
    void setProbeInterval(std::chrono::milliseconds interval);
    // stop(timeout) waits up to its time-out for the cards to leave.
    void setStopWaitsForRemoval(bool wait);
    // Appends each event as a text line to this file too ("" = none).
    void setEventLogFile(const std::string& path);
    // The newest events, at most kMaxEvents of them.
    static constexpr std::size_t kMaxEvents = 65536;
    std::vector<Event> events() const;
    void clearEvents();
    std::uint8_t logLevel() const;
    bool fieldOn() const;
    // Forgets cards, scripts, faults, delays and events: a fresh field.
    void resetAll();

    // ---- level-1 operations ------------------------------------------
    int open();
    int close();
    int start();
    int stop(int timeoutMs);
    int probe();
    int powerOn();
    int powerOff();
    int apdu(const std::uint8_t* command, std::size_t length, std::uint8_t* answer, std::uint32_t* answerLength);
    int beep(bool pay);
    int setLed(int leds);
    int setLogLevel(std::uint8_t level);
    int samDisable();
    // Recorded as a "mifare_probe" or "mifare_reprobe" event with its result.
    int mifareProbe(std::uint8_t* record128, bool reprobe);
    int mifareAuth(int block, char keyLetter, const std::uint8_t* key, const std::uint8_t* uid, std::size_t uidLength);
    int mifareRead(int block, std::uint8_t* out16);
    int mifareWrite(int block, const std::uint8_t* in16);
    int mifareOperate(char operation, int block, std::int32_t value, int transferBlock);
    int mifareRestoreTransfer(int source, int destination);

private:
    void record(std::unique_lock<std::mutex>& lock, const char* what, int value);
    void switchField(std::unique_lock<std::mutex>& lock, bool on);
    void takeOut(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Card>& card);
    void countProbe(std::unique_lock<std::mutex>& lock);
    int detectMifare(std::unique_lock<std::mutex>& lock, std::uint8_t* record128);
    void pace();
    // The one MIFARE card in the field, or a level-1 result.
    int singleMifare(MifareClassic*& card);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Card>> cards_;
    std::shared_ptr<Card> active_;  // activated ISO-DEP card
    std::deque<int> probeScript_, mifareProbeScript_, openScript_;
    std::map<std::uint64_t, Fault> faults_;  // by command number
    std::uint64_t commands_ = 0;
    std::uint64_t tearAt_ = 0;
    int tearIns_ = -1;
    unsigned removeAfterProbes_ = 0;
    unsigned tornReturnProbes_ = 0;
    unsigned tornCountdown_ = 0;
    std::shared_ptr<Card> torn_;  // a torn card on its way back
    std::chrono::microseconds delay_{0};
    std::map<std::uint8_t, std::chrono::microseconds> insDelay_;
    std::chrono::milliseconds probeInterval_{20};
    bool stopWaits_ = false;
    bool fieldOn_ = false;
    std::uint8_t logLevel_ = 0;
    std::vector<Event> events_;
    std::string eventLogFile_;
};

}  // namespace cardsim
