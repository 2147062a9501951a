#include "process_manager.h"

#include <kernel_core/level1_process.h>
#include <kernel_core/logging.h>
#include <kernel_core/tag_base.h>

#include "kernel_entry/entry_api.h"
#include "process_contact_m.h"
#include "process_contact_s.h"
#include "process_k.h"
#include "process_m.h"
#include "process_s.h"

_PROCESS_MANAGER_INTERFACE pmi = {pmGetGfg, pmSend, pmReturnOutcome, pmGetMessageHoldTime, pmGetKernelDatabase};

void (*entry::unloadWatcher)(const char* name) = nullptr;

void entry::unloading(const char* name) {
    if (unloadWatcher != nullptr) unloadWatcher(name);
}

namespace {

std::vector<const char*>& loaded() {
    static std::vector<const char*> names;
    return names;
}

// Stands right after its load-time object: built just after it and
// destroyed just before it, so it tells when the object's life begins and ends.
struct LifeMark {
    explicit LifeMark(const char* name) : name(name) { loaded().push_back(name); }
    ~LifeMark() { entry::unloading(name); }
    const char* name;
};

}  // namespace

const std::vector<const char*>& entry::loadOrder() { return loaded(); }

// The load-time objects, in one file so their order is fixed: the managers,
// then the processes; destruction runs in reverse, so every process thread
// ends before the managers go. The front is built after the manager it
// points into, which must exist before it takes the front's address.
ProcessManager m_pm;
static LifeMark m_pmMark("m_pm");
EmvManager m_pmgr(&m_pm);
static LifeMark m_pmgrMark("m_pmgr");
ProcessD procd(PROCESS_D, &pmi);
static LifeMark procdMark("procd");
ProcessK prock(PROCESS_K, &pmi);
static LifeMark prockMark("prock");
ProcessS procs(PROCESS_S, &pmi);
static LifeMark procsMark("procs");
ProcessM procm(PROCESS_M, &pmi);
static LifeMark procmMark("procm");
ProcessP procp(PROCESS_P, &pmi);
static LifeMark procpMark("procp");
ProcessContactS procsct(PROCESS_S, &pmi);
static LifeMark procsctMark("procsct");
ProcessContactM procmct(PROCESS_M, &pmi);
static LifeMark procmctMark("procmct");
ProcessContactP procpct(PROCESS_P, &pmi);
static LifeMark procpctMark("procpct");

namespace {
// Fills the slots of both interfaces with the library's objects at load.
struct SlotFiller {
    SlotFiller() {
        m_pm.setProcess(false, PROCESS_P, &procp);
        m_pm.setProcess(false, PROCESS_D, &procd);
        m_pm.setProcess(false, PROCESS_K, &prock);
        m_pm.setProcess(false, PROCESS_S, &procs);
        m_pm.setProcess(false, PROCESS_M, &procm);
        m_pm.setProcess(true, PROCESS_P, &procpct);
        m_pm.setProcess(true, PROCESS_D, &procd);
        m_pm.setProcess(true, PROCESS_K, &prock);
        m_pm.setProcess(true, PROCESS_S, &procsct);
        m_pm.setProcess(true, PROCESS_M, &procmct);
    }
} slotFiller;
}  // namespace

Tag** pmGetGfg() { return m_pm.GetCfg(); }
void pmSend(int slot, int source, Tag* tag) { m_pm.Send(slot, source, tag); }
void pmReturnOutcome(Tag* outcome) { m_pm.ReturnOutcome(outcome); }
int pmGetMessageHoldTime() { return 19; }
TagBase* pmGetKernelDatabase() { return m_pm.GetKernelDatabase(); }

void ProcessManager::setProcess(bool contact, int slot, Process* process) {
    if (slot < 0 || slot >= kSlots) return;
    std::lock_guard<std::mutex> lock(mutex_);
    (contact ? contact_set_ : contactless_)[slot] = process;
}

Process* ProcessManager::slot(int i) const {
    if (i < 0 || i >= kSlots) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[i];
}

void ProcessManager::clearSlots() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : slots_) s = nullptr;
}

void ProcessManager::Init(int contact) {
    LX2_DEBUG("Init configuratin\n");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        contact_ = contact;
        ready_ = false;
        outcome_ = nullptr;
        for (int i = 0; i < kSlots; ++i) slots_[i] = (contact ? contact_set_ : contactless_)[i];
    }
    LX2_DEBUG("Test log is cleared\n");
    LX2_DEBUG("Started all processes\n");
    LX2_DEBUG("Starting All Processes\n");
    for (int i = 0; i < kSlots; ++i) {
        Process* p = slot(i);
        LX2_DEBUG("Start %d\n", i);
        if (p != nullptr) p->Start();
    }
    LX2_DEBUG("Started\n");
}

// A request to process M: a new outcome is awaited.
void ProcessManager::sending() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = false;
    }
    LX2_DEBUG("we send\n");
}

void ProcessManager::Send(Tag* tag) {
    sending();
    Send(PROCESS_M, PROCESS_OUTSIDE, tag);
}

void ProcessManager::Send(int slotIndex, int source, Tag* tag) {
    Process* p = slot(slotIndex);
    if (p == nullptr) return;
    p->Push(Signal::Create(source, tag));
}

Tag* ProcessManager::Wait() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = true;
        outcomeReady_.wait(lock, [this] { return ready_; });
        waiting_ = false;
    }
    return takeOutcome();
}

// The caller runs process M's handlers itself while it waits for M's
// outcome: its thread would only sleep meanwhile.
Tag* ProcessManager::Run(Tag* request) {
    sending();
    Process* m = slot(PROCESS_M);
    if (m == nullptr) return nullptr;
    if (m->Serve(Signal::Create(PROCESS_OUTSIDE, request))) return takeOutcome();
    // M is stopped and refused the request: no outcome will come.
    if (m->Refusing()) return nullptr;
    return Wait();  // another thread serves M
}

Tag* ProcessManager::takeOutcome() {
    Tag* outcome = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome = outcome_;
    }
    // Process K's mutex keeps the export from overlapping one of its handlers.
    if (outcome != nullptr) outcome->Add(prock.ExportDatabase());
    return outcome;
}

void ProcessManager::ReturnOutcome(Tag* outcome) {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outcome_ = outcome;
        ready_ = true;
        waiting = waiting_;
    }
    outcomeReady_.notify_one();
    if (waiting) Process::CountHandOff();
    if (Process* m = slot(PROCESS_M)) m->Release();
}

// All five are asked to stop before any is waited for: their queues drain
// side by side instead of one after the other.
void ProcessManager::Done() {
    Process* installed[kSlots];
    for (int i = 0; i < kSlots; ++i) {
        installed[i] = slot(i);
        if (installed[i] != nullptr) installed[i]->RequestStop();
    }
    for (Process* p : installed) {
        if (p != nullptr) p->FinishStop();
    }
}

Tag** ProcessManager::GetCfg() {
    std::lock_guard<std::mutex> lock(mutex_);
    return contact_ ? &conf_contact : &conf_contactless;
}

TagBase* ProcessManager::GetKernelDatabase() { return prock.GetKernelDataBase(); }

void ProcessManager::StopContactlessInterface() {
    if (manager != nullptr) manager->StopInterface(2);
}
void ProcessManager::StopContactInterface() {
    if (manager != nullptr) manager->StopInterface(1);
}

EmvManager::EmvManager(ProcessManager* pm) : pm_(pm) { pm_->manager = this; }

void EmvManager::Init(int type) {
    if (type == 1) pm_->Init(1);
    else if (type == 2) pm_->Init(0);
}

Tag* EmvManager::payment(Tag* request) { return pm_->Run(request); }

void EmvManager::Done() { pm_->Done(); }

// STOP goes straight to process M without clearing the outcome-ready flag:
// a STOP that races with the end of the transaction must not hide an
// outcome already returned and leave the caller waiting.
//
// The STOP itself is one tag outside the transaction pool, made once: a
// stopper on another thread may be between making its signal and sending it
// while the payment ends and the pool is freed, and a pooled STOP would then
// reach the next payment freed.
void EmvManager::SendStop() {
    static Tag* const stopSignal = Tag::Create(tagname::STOP, false);
    LX2_DEBUG("we send\n");
    pm_->Send(PROCESS_M, PROCESS_OUTSIDE, stopSignal);
}

void EmvManager::StopInterface(int) { SendStop(); }
