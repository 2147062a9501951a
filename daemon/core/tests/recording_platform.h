/*
 * Recording doubles for the platform and each of its components, built by RecordingPlatform so
 * that all of them append to one shared Calls list in the order requests reach them. The reader
 * and GUI also share one Fault, which makes a chosen call throw right after it is recorded, so a
 * test sees both that the call arrived and how the server dealt with the exception. Public fields
 * on readerImpl and guiImpl shape the answers, and a Gate pointed to from the reader holds a call
 * mid-way so a test can observe the server while that thread is busy.
 */
#pragma once

// A platform whose components record every call as a line of text and give
// fixed answers, so a test sees exactly what a request reached.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <zu/reader/abstract_reader.h>
#include <zu/reader/card.h>
#include <zu/tq/abstract_platform.h>

namespace zu {
namespace tq {
namespace testing {

using Calls = std::shared_ptr<std::vector<std::string>>;

// Each byte becomes two uppercase digits, high half first, with no separators: {0x04, 0xA1} gives
// "04A1", and n of 0 gives an empty string.
inline std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string hex(const std::vector<std::uint8_t>& v) { return hex(v.data(), v.size()); }

// Holds a thread inside a component call until the test opens it, so the
// test knows the server thread is busy for exactly as long as it needs.
class Gate {
public:
    // Called by the component: waits until the gate is open.
    void pass() {
        // entered_ is set and waiters are woken before this thread blocks, so entered() can report
        // arrival while the call is still held.
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // The predicate makes a gate opened before the call arrives let it straight through, and
        // it guards against spurious wake-ups.
        changed_.wait(lock, [this] { return open_; });
    }
    // True once a thread waits at the gate, within the time.
    bool entered(std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives false when no thread arrives in time; once one has, it stays true, as entered_ is
        // never reset.
        return changed_.wait_for(lock, within, [this] { return entered_; });
    }
    // open_ is never cleared, so an opened gate lets every later call pass at once; notifying
    // after the lock is released lets woken threads take the mutex straight away.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Makes one component call throw after it is recorded: a
// std::runtime_error, or, when foreign, an exception of no standard type.
struct Fault {
    std::string call;  // the call's name, as recorded
    bool foreign = false;
    void at(const std::string& name) const {
        if (name != call) return;
        // An int is thrown, so handlers that catch only std::exception do not see it.
        if (foreign) throw 42;
        throw std::runtime_error("kernel 50% broken");
    }
};
using FaultPtr = std::shared_ptr<Fault>;

// Records every reader call; waitCard and makeMpsTransaction are the only ones that consult the
// Fault, and the public fields below choose the answers.
class RecordingReader : public ::reader::AbstractReader {
public:
    RecordingReader(Calls calls, FaultPtr fault) : calls_(std::move(calls)), fault_(std::move(fault)) {}
    // The order is record, fault, delay, gate, answer: a faulting waitCard never sleeps or reaches
    // the gate, and the timeout t is recorded but never waited on.
    std::pair<std::int32_t, CardPtr> waitCard(std::uint32_t t, FieldHolder, bool) override {
        calls_->push_back("waitCard " + std::to_string(t));
        fault_->at("waitCard");
        std::this_thread::sleep_for(waitCardTakes);  // a reader waiting for the card holds the server thread
        if (waitCardGate) waitCardGate->pass();
        // With cardPresent false the answer is noCardStatus and a null card; otherwise status 1
        // and card DEADBEEF of type 0x08 carrying cardFlag.
        if (!cardPresent) return {noCardStatus, CardPtr()};
        return {1, boost::make_shared<zu::reader::Card>(std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}, 0x08,
                                                        cardFlag)};
    }
    std::int32_t mifAuth(std::uint32_t block, zuMifareKeyTypes type, Key& key) override {
        // The key type is recorded as its number and the key as hex.
        calls_->push_back("mifAuth " + std::to_string(block) + " " + std::to_string(type) + " " +
                          hex(key.data(), key.size()));
        return 1;
    }
    std::pair<std::int32_t, Block> mifReadBlock(std::uint32_t block) override {
        calls_->push_back("mifReadBlock " + std::to_string(block));
        // Every byte of every block reads as 0x11, with the status taken from readOk.
        Block b{};
        b.fill(0x11);
        return {readOk, b};
    }
    std::int32_t mifWriteBlock(std::uint32_t block, Block& data) override {
        // The write is recorded before the gate, so a test sees it in calls while the thread is
        // held.
        calls_->push_back("mifWriteBlock " + std::to_string(block) + " " + hex(data.data(), data.size()));
        if (mifWriteGate) mifWriteGate->pass();
        return 1;
    }
    std::int32_t mifDebit(std::uint32_t block, std::uint32_t value) override {
        calls_->push_back("mifDebit " + std::to_string(block) + " " + std::to_string(value));
        return 1;
    }
    std::int32_t mifBackup(std::uint32_t from, std::uint32_t to) override {
        calls_->push_back("mifBackup " + std::to_string(from) + " " + std::to_string(to));
        return 1;
    }
    std::int32_t mpsInit(boost::string_view id) override {
        calls_->push_back("mpsInit " + std::string(id));
        return 1;
    }
    std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> makeMpsTransaction(
        const std::vector<std::uint8_t>& tlv) override {
        calls_->push_back("makeMpsTransaction " + hex(tlv));
        fault_->at("makeMpsTransaction");
        return std::make_tuple(1, 107, std::vector<std::uint8_t>{0x8A, 0x02, 0x30, 0x30});
    }
    std::pair<std::int32_t, std::vector<std::uint8_t>> exchangeApdu(const std::vector<std::uint8_t>& c) override {
        calls_->push_back("exchangeApdu " + hex(c));
        // An empty command or apduAnswerBytes of 0 gives status 1 with 90 00.
        if (apduAnswerBytes == 0 || c.empty()) return {1, {0x90, 0x00}};
        // The command over and over, made by doubling copies: a byte at a
        // time takes seconds in an unoptimised sanitizer build on a busy
        // machine, longer than the tests' clients wait for an answer.
        std::vector<std::uint8_t> answer(apduAnswerBytes);
        // A 3-byte command ABC with apduAnswerBytes 8: copy 3 (made 3), then copy 3 (made 6), then
        // 2 (made 8), giving ABCABCAB; a command longer than the answer is cut to its length.
        std::size_t made = std::min(c.size(), answer.size());
        std::copy_n(c.begin(), made, answer.begin());
        while (made < answer.size()) {
            // more never exceeds made, so the source range is always already filled and never
            // overlaps the destination that starts at made.
            const std::size_t more = std::min(made, answer.size() - made);
            std::copy_n(answer.begin(), more, answer.begin() + static_cast<std::ptrdiff_t>(made));
            made += more;
        }
        return {1, std::move(answer)};
    }
    bool exchangeApduSessionIntro() override {
        calls_->push_back("exchangeApduSessionIntro");
        return true;
    }
    void exchangeApduSessionOutro() override { calls_->push_back("exchangeApduSessionOutro"); }
    void deactivateField() override { calls_->push_back("deactivateField"); }

    // The defaults answer as a working reader: a card present, no delay, no gates, short APDU
    // answers, and reads with status 1.
    bool cardPresent = true;
    std::int32_t noCardStatus = 0;  // the status of an answer without a card
    bool cardFlag = false;  // the card's special application
    std::chrono::milliseconds waitCardTakes{0};
    // The gates are not owned; each must outlive any call that may reach it.
    Gate* waitCardGate = nullptr;
    Gate* mifWriteGate = nullptr;
    // Above 0: an APDU is answered with its command repeated to this many bytes.
    std::size_t apduAnswerBytes = 0;
    std::int32_t readOk = 1;

private:
    Calls calls_;
    FaultPtr fault_;
};

// Records every GUI call; only the state setters without arguments go through rec and so can
// fault, while those taking arguments only record their text.
class RecordingGUI : public AbstractGUI {
public:
    RecordingGUI(Calls calls, FaultPtr fault) : calls_(std::move(calls)), fault_(std::move(fault)) {}
    void run() override { calls_->push_back("run"); }
    bool setGuiStateWaitCard(bool a, const std::string& b, bool c, const std::string& d, const std::string& e,
                             const std::string& f, const QrCodeScreenCoord& q) override {
        // Bools are recorded as 0 or 1, and the QR coordinates as size,x,y.
        calls_->push_back("WaitCard " + std::to_string(a) + " " + b + " " + std::to_string(c) + " " + d + " " + e +
                          " " + f + " " + std::to_string(q.size) + "," + std::to_string(q.x) + "," +
                          std::to_string(q.y));
        return true;
    }
    // The name is recorded before the Fault check, so a call made to throw still appears in calls.
    bool rec(const char* name) {
        calls_->push_back(name);
        fault_->at(name);
        return true;
    }
    bool setGuiStatePaymentSuccess() override { return rec("PaymentSuccess"); }
    bool setGuiStatePaymentError() override { return rec("PaymentError"); }
    bool setGuiStatePaymentUnavailable() override { return rec("PaymentUnavailable"); }
    bool setGuiStateError() override { return rec("Error"); }
    bool setGuiStateWaitingConnection() override { return rec("WaitingConnection"); }
    bool setGuiStateNoNsi() override { return rec("NoNsi"); }
    bool setGuiStateNsiReceiving() override { return rec("NsiReceiving"); }
    bool setGuiStateNeedToStartDuty() override { return rec("NeedToStartDuty"); }
    bool setGuiStateCasBlocked() override { return rec("CasBlocked"); }
    bool setGuiStateDutyOver() override { return rec("DutyOver"); }
    bool setGuiStateTimeSync() override { return rec("TimeSync"); }
    bool setGuiStateTextWithoutButton(const std::string& t, zu::ui::LedState l, const std::string& c) override {
        // The LED state is recorded as its number.
        calls_->push_back("TextWithoutButton " + t + " " + std::to_string(l) + " " + c);
        return true;
    }
    bool setGuiStateTextWithSingleButton(const std::string& t, const std::string& b, zu::ui::LedState l,
                                         const std::string& c) override {
        calls_->push_back("TextWithSingleButton " + t + " " + b + " " + std::to_string(l) + " " + c);
        return true;
    }
    bool setGuiStateQrCodeWithSingleButton(const std::string& a, const std::string& q, const std::string& b,
                                           const std::string& c) override {
        calls_->push_back("QrCodeWithSingleButton " + a + " " + q + " " + b + " " + c);
        return true;
    }
    bool showGuiColoredMessage(const std::string& m, zu::ui::LedState l, std::uint32_t t, std::uint16_t code,
                               const std::string& c) override {
        calls_->push_back("showGuiColoredMessage " + m + " " + std::to_string(l) + " " + std::to_string(t) + " " +
                          std::to_string(code) + " " + c);
        return true;
    }
    bool showYesNoDialog(const std::string& m, zu::ui::LedState l, bool a, std::uint32_t t, std::uint16_t code,
                         const std::string& c) override {
        calls_->push_back("showYesNoDialog " + m + " " + std::to_string(l) + " " + std::to_string(a) + " " +
                          std::to_string(t) + " " + std::to_string(code) + " " + c);
        return true;
    }
    InputResult showInputDialog(std::uint32_t t, const std::string& m, const std::string& c) override {
        calls_->push_back("showInputDialog " + std::to_string(t) + " " + m + " " + c);
        // Always confirms the dialog with the text "1234".
        return {true, "1234"};
    }
    GuiStateHolder getGuiState() override {
        calls_->push_back("getGuiState");
        // The state answered is whatever the test put in event; by default a first-button-pressed
        // event.
        return GuiStateHolder(event);
    }
    void processEvents() override {}

    GuiStateEventVariant event = GuiStateFirstButtonPressedEvent();

private:
    Calls calls_;
    FaultPtr fault_;
};

// Records SAM calls and gives fixed answers without consulting any Fault: open returns 0 for every
// slot, and two slots are reported.
class RecordingSAM : public AbstractSAM {
public:
    explicit RecordingSAM(Calls calls) : calls_(std::move(calls)) {}
    int samOpen(int slot) override {
        calls_->push_back("samOpen " + std::to_string(slot));
        return 0;
    }
    void samClose(int slot) override { calls_->push_back("samClose " + std::to_string(slot)); }
    int samWriteRead(int slot, const std::vector<std::uint8_t>& c, std::vector<std::uint8_t>& a) override {
        calls_->push_back("samWriteRead " + std::to_string(slot) + " " + hex(c));
        // The answer buffer is replaced, not appended to, whatever the caller passed in.
        a = {0x6D, 0x00};
        return 0;
    }
    int samGetCardSlotCount() override {
        calls_->push_back("samGetCardSlotCount");
        return 2;
    }

private:
    Calls calls_;
};

class RecordingSoundPlayer : public AbstractSoundPlayer {
public:
    explicit RecordingSoundPlayer(Calls calls) : calls_(std::move(calls)) {}
    std::pair<bool, std::uint16_t> setMasterVolume(std::uint16_t v) override {
        calls_->push_back("setMasterVolume " + std::to_string(v));
        return {true, v};
    }
    bool playSound(const SoundVariant& s) override {
        // The variant's alternative index is recorded, followed by the category for SoundOk or the
        // error number for SoundError; any other alternative adds nothing.
        std::string text = "playSound " + std::to_string(s.which());
        if (const auto* ok = boost::get<SoundOk>(&s)) text += " " + ok->category;
        if (const auto* err = boost::get<SoundError>(&s)) text += " " + err->error_num;
        calls_->push_back(text);
        return true;
    }
    bool playSoundAsync(const std::string& f) override {
        calls_->push_back("playSoundAsync " + f);
        return true;
    }
    bool stopPlaySoundAsync() override {
        calls_->push_back("stopPlaySoundAsync");
        return true;
    }

private:
    Calls calls_;
};

class RecordingPlatform : public AbstractPlatform {
public:
    // The platform's own calls go to the same list as its components', so one list shows the order
    // across all of them.
    explicit RecordingPlatform(zu::FileJournalPtr journal, bool withComponents = true)
        : AbstractPlatform(journal), calls(std::make_shared<std::vector<std::string>>()),
          fault(std::make_shared<Fault>()) {
        // With withComponents false the component members are not assigned here, which lets a test
        // run a platform without its components.
        if (!withComponents) return;
        readerImpl = boost::make_shared<RecordingReader>(calls, fault);
        // readerImpl and guiImpl keep the concrete types, so tests reach their fields while the
        // base members hold the same objects as abstract components.
        reader_ = readerImpl;
        guiImpl = boost::make_shared<RecordingGUI>(calls, fault);
        gui_ = guiImpl;
        sam_ = boost::make_shared<RecordingSAM>(calls);
        soundPlayer_ = boost::make_shared<RecordingSoundPlayer>(calls);
    }
    std::pair<bool, HwInfo> hwInfo() override {
        calls->push_back("hwInfo");
        return {true, defaultHwInfoTexts()};
    }
    bool rebootSystem() override {
        calls->push_back("rebootSystem");
        return true;
    }
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t t) override {
        calls->push_back("setDateTime " + std::to_string(t));
        // The returned time is fixed whatever t is.
        return {true, 0x0102030405060708ULL};
    }

    Calls calls;
    FaultPtr fault;
    boost::shared_ptr<RecordingReader> readerImpl;
    boost::shared_ptr<RecordingGUI> guiImpl;
};

}  // namespace testing
}  // namespace tq
}  // namespace zu
