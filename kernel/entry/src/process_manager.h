#pragma once
// The process manager: five slots (P, D, K, S, M) filled with one
// interface's processes for a transaction, signal routing between them, and
// the hand-over of process M's outcome to the caller, which runs M in Run
// or sleeps in Wait.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <kernel_core/process.h>
#include <kernel_core/tag.h>

class EmvManager;

class ProcessManager {
public:
    static constexpr int kSlots = 5;

    // Installs the contact (non-zero) or contactless processes and starts them.
    void Init(int contact);
    // Clears the outcome-ready flag and sends the request to process M.
    void Send(Tag* tag);
    // Posts a signal (source, tag) to the process in the slot; an empty
    // slot or a slot number out of range drops it.
    void Send(int slot, int source, Tag* tag);
    // Blocks until process M returns an outcome, then adds the kernel
    // database export "!" to it.
    Tag* Wait();
    // Send and Wait in one, with the caller's thread running process M
    // meanwhile; null when M is stopped.
    Tag* Run(Tag* request);
    void ReturnOutcome(Tag* outcome);
    // Stops the installed processes (each drains its queue and resets).
    void Done();
    Tag** GetCfg();
    TagBase* GetKernelDatabase();
    bool contactMode() const { return contact_ != 0; }

    // The process objects of each interface, by slot; a slot without a
    // process stays empty when installed (its signals are dropped).
    void setProcess(bool contact, int slot, Process* process);
    Process* slot(int i) const;
    // Empties the installed slots (signals to them are dropped from then on).
    void clearSlots();

    void StopContactlessInterface();
    void StopContactInterface();

    EmvManager* manager = nullptr;
    std::uint16_t messageHoldTime = 19;

private:
    // Clears the outcome-ready flag before a request goes to process M.
    void sending();
    // The outcome returned, with the kernel database export added.
    Tag* takeOutcome();

    Process* slots_[kSlots] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    Process* contactless_[kSlots] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    Process* contact_set_[kSlots] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int contact_ = 0;
    bool ready_ = false;
    bool waiting_ = false;  // the caller sleeps in Wait
    std::condition_variable outcomeReady_;
    mutable std::mutex mutex_;
    Tag* outcome_ = nullptr;
};

// The front the plain functions drive.
class EmvManager {
public:
    explicit EmvManager(ProcessManager* pm);
    // 1 contact, 2 contactless; any other type installs nothing.
    void Init(int type);
    Tag* payment(Tag* request);
    void Done();
    // Posts STOP to process M; safe from any thread.
    void SendStop();
    void StopInterface(int which);

private:
    ProcessManager* pm_;
};

// The manager interface handed to every process.
extern _PROCESS_MANAGER_INTERFACE pmi;
Tag** pmGetGfg();
void pmSend(int slot, int source, Tag* tag);
void pmReturnOutcome(Tag* outcome);
int pmGetMessageHoldTime();
TagBase* pmGetKernelDatabase();

// The objects that live as long as the library.
extern EmvManager m_pmgr;
extern ProcessManager m_pm;
class ProcessK;
class ProcessS;
class ProcessD;
class ProcessP;
class ProcessContactP;
extern ProcessD procd;
extern ProcessK prock;
extern ProcessS procs;
extern ProcessP procp;
extern ProcessContactP procpct;

namespace entry {
// The load-time objects by name, in the order their construction ended.
const std::vector<const char*>& loadOrder();
// Told the name of each load-time object as its destruction begins; null
// tells nobody. For tests of the unload order.
extern void (*unloadWatcher)(const char* name);
// Tells the unload watcher, if any, that this object's destruction begins.
void unloading(const char* name);
}  // namespace entry
