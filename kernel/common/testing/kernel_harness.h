// A stand-in for the kernel process around one kernel object: it wires the
// kernel, carries its signals, answers commands with a simulated card (or a
// scripted answer), answers the kernel's requests to the main process with a
// scripted terminal and host, and hands out deterministic random bytes.
// Each kernel's tests derive from it and own their kernel object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/emv_card.h"
#include "kernel_core/kernel_base.h"
#include "kernel_core/process.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"

namespace kernel_test {

typedef std::vector<std::uint8_t> Bytes;

Bytes hex(const std::string& text);
std::string hexOf(const Bytes& bytes);
// Raw tag name of a number written as in the dictionary (0x9F02).
std::string tagName(std::uint32_t number);

// Data objects by tag number, in order: a kernel configuration or the
// terminal's data of an activation.
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;
// Replaces the value of an object of the list, or adds it.
void setObject(Objects& objects, std::uint32_t name, const Bytes& value);
// Text replacements in a card profile, made before its certificates are.
typedef std::vector<std::pair<std::string, std::string>> Edits;
// The objects with each change replacing the object of its tag, or added.
Objects withChanges(Objects base, const Objects& changes);

// One answer of the level-1 side: an R-APDU, or a level-1 error code.
struct CardAnswer {
    Bytes rapdu;
    int l1Error = 0;            // 1, 2 or 3 sends L1RSP instead of RA
    std::int32_t timeTakenUs = 0;
};

class KernelHarness : public Process {
public:
    KernelHarness();
    ~KernelHarness() override;

    // Signals of the kernel and its timer land in the harness's own queue.
    void Send(int destination, Tag* signal) override;

    // A card of share/cardsim with its profile text edited first (each
    // replaced text must be found); its CA key goes into the configuration.
    void useCardEdited(const std::string& profileFile, const Edits& edits,
                       const std::function<void(cardsim::EmvProfile&)>& tweak = std::function<void(cardsim::EmvProfile&)>());
    // Loads a simulated card from share/cardsim and selects its first
    // application; its FCI becomes the activation's BF35.
    void useCard(const std::string& profileFile,
                 const std::function<void(cardsim::EmvProfile&)>& tweak = std::function<void(cardsim::EmvProfile&)>());
    // The card in use leaves the field and comes back: selected again, its
    // FCI taken anew, its counters kept.
    void reselectCard();
    // The same from a profile's JSON text (key files still from share/cardsim).
    void useCardJson(const std::string& json,
                     const std::function<void(cardsim::EmvProfile&)>& tweak = std::function<void(cardsim::EmvProfile&)>());
    // The text of a file of share/cardsim.
    static std::string cardsimFile(const std::string& name);
    Tag* fciOfSelectedCard() const { return fci; }
    // Puts the CA key of the card's test PKI into the configuration, with an
    // empty revocation list; returns that BF36 entry.
    Tag* installCardCaKey();
    // Puts the terminal exception file into the configuration as the
    // configuration reader builds it: BF43 holding one BF44 { 5A, 5F34 } per
    // PAN and sequence number (hex); returns BF43.
    Tag* installExceptionFile(const std::vector<std::pair<std::string, std::string>>& entries);

    // ACT = FF70 { BF2E { 9F2A kernel id, 4F aid, FF0F { 9F36 RID, FF0C { kernel config } } }, BF35, BF36 }.
    Tag* makeAct(Tag* bf35, const std::vector<std::pair<std::uint32_t, Bytes>>& kernelConfig,
                 const std::vector<std::pair<std::uint32_t, Bytes>>& terminalData);
    // What the kernel process does on activation: clear the database, take
    // over the kernel configuration, start the kernel.
    void start(Tag* act);

    // Delivers queued signals (answering commands, DEKs and the kernel's
    // requests on the way) until the queue is empty; with waitMs it also
    // waits that long for a signal from the timer. Returns the number of
    // signals delivered to the kernel.
    int run(int waitMs = 0);
    // Puts a signal for the kernel in the queue.
    void post(Tag* signal);

    // Time spent in the kernel itself (its start and every dispatch), beside
    // the harness's own work of answering and recording.
    std::chrono::steady_clock::duration kernelTime{};

    // The kernel state is the process's own state int, as in the kernel process.
    TagBase database;
    Bytes trace;
    KernelServices services;
    Tag* config = nullptr;
    Tag* combination = nullptr;

    // The activation's kernel id, AID and RID (of FF0F).
    std::uint8_t actKernelId = 0x02;
    Bytes actAid;
    Bytes actRid;

    // Answers to C-APDUs: the card unless `answer` is set; `answer` returns
    // an empty CardAnswer with l1Error 0 and empty rapdu to hand the command
    // to the card.
    std::function<CardAnswer(const Bytes& capdu)> answer;
    // Every command answered 69 85, so a step that talks to the card meets
    // an answer whatever state the kernel is in.
    void refuseEveryCommand();
    std::unique_ptr<cardsim::EmvCard> card;
    std::int32_t defaultTimeTakenUs = 9000;
    // A command for which this returns true is recorded and left unanswered.
    std::function<bool(const Bytes& capdu)> hold;
    // DET for a DEK, or null for no answer.
    std::function<Tag*(Tag* dek)> terminal;
    // The main process's answer to any other signal the kernel sends it
    // (language, PIN, advice, referral, an online request's outcome), or null.
    std::function<Tag*(Tag* signal)> mainProcess;
    // The host's ioctl; unset: every request fails (-1).
    std::function<int(int type, const ByteVector& in, ByteVector& out)> ioctl;
    // Random bytes: count given back, from a counter, unless wrongLength.
    int randomLength = -1;  // -1: as many as asked
    std::vector<int> randomLengths;  // per call, used up first
    std::uint8_t randomSeed = 0x11;
    std::time_t clock = 1765700000;  // 2025-12-14 08:13:20 UTC

    std::vector<Bytes> commands;
    std::vector<Tag*> deks;
    std::vector<Tag*> outs;
    std::vector<Tag*> messages;  // MSG signals to the display
    std::vector<Tag*> toMain;    // every signal to the main process, in order

    Tag* db(std::uint32_t name) { return database.FindTag(tagName(name)); }
    Bytes dbValue(std::uint32_t name) {
        Tag* t = db(name);
        return t != nullptr ? t->value : Bytes{};
    }
    Tag* lastOut() { return outs.empty() ? nullptr : outs.back(); }
    // The kernel this harness drives.
    KernelBase* kernel() const { return kernel_; }
    // DF8129 byte 1 high nibble of the last outcome; -1 without one.
    int status() const;
    // An object of the last outcome's data record FF8105.
    Bytes inRecord(std::uint32_t name);
    // The INS bytes of the commands sent, in order.
    std::vector<std::uint8_t> instructions() const;
    // Every child of the last outcome with this tag, in order.
    std::vector<Bytes> outValues(std::uint32_t name);
    // A child of the last outcome.
    Bytes outValue(std::uint32_t name);
    Bytes outDiscretionary(std::uint32_t name);

protected:
    // The kernel this harness drives, its id and how it starts; the derived
    // harness owns the kernel and calls this from its constructor.
    void attach(KernelBase& kernel, std::uint8_t kernelId, std::function<void(Tag* act)> starter);
    // The derived harness calls this from its destructor, while its kernel lives.
    void detach();

private:
    struct Queued {
        int destination;
        Tag* signal;
    };
    bool pop(Queued& q, int waitMs);
    Bytes randomBytes(int count);
    void deliverCommand(Tag* ca);

    KernelBase* kernel_ = nullptr;
    std::function<void(Tag*)> starter_;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Queued> queue;
    Tag* fci = nullptr;
};

// Answers with the card's own answer to commands with this instruction
// byte, the last bit of the short value of this two-byte tag flipped: data
// the signature covers no longer match it.
std::function<CardAnswer(const Bytes&)> flippedValue(KernelHarness& h, std::uint8_t ins, std::uint16_t tag);

// A step of a kernel that a host can call on its own, and what it takes:
// nothing, a signal for a state's handler (the dispatcher never passes a
// null one on), or a tag that may be missing.
enum class StepArgument { None, Signal, Tag };

template <class Kernel>
struct KernelStep {
    std::string name;
    std::function<void(Kernel&, Tag*)> call;
    StepArgument argument;
};

// Named makers of the signals a waiting state may meet.
typedef std::vector<std::pair<const char*, std::function<Tag*()>>> SignalMakers;

// Calls the step with each argument it can take (each signal; for a tag,
// none first) on the kernel of a harness that `prepare` set up: a new
// harness for each argument with `fresh`, else one for all. `clear` runs
// before each call; `check`, with the argument's name, once the harness has
// run what the call sent.
template <class Harness, class Kernel, class Prepare, class Clear, class Check>
void callEveryWay(const KernelStep<Kernel>& step, Kernel Harness::*kernel, SignalMakers signals,
                  const Prepare& prepare, bool fresh, const Clear& clear, const Check& check) {
    if (step.argument == StepArgument::Tag) {
        signals.insert(signals.begin(), {"none", [] { return static_cast<Tag*>(nullptr); }});
    }
    const std::size_t ways = step.argument == StepArgument::None ? 1 : signals.size();
    std::unique_ptr<Harness> h;
    for (std::size_t i = 0; i < ways; ++i) {
        if (fresh || h == nullptr) {
            h.reset();  // the old harness empties the tag pool as it goes: before the new one fills it
            h = std::make_unique<Harness>();
            prepare(*h);
        }
        clear(*h);
        step.call((*h).*kernel, step.argument == StepArgument::None ? nullptr : signals[i].second());
        h->run();
        check(*h, std::string(step.argument == StepArgument::None ? "" : signals[i].first));
    }
}

}  // namespace kernel_test
