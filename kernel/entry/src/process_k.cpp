/*
 * Runs the kernel side of a transaction under one recursive lock. Each signal is traced, then
 * handed to the kernel already started when the state is non-zero. In state zero, an
 * activation-type signal clears the database, loads the selected combination's kernel
 * configuration and starts the kernel named by the combination's kernel id. An absent or
 * unstartable kernel, or any exception, ends with an END APPLICATION outcome to process M.
 * Outgoing signals pass through Send, which drives the contactless LED and beep before forwarding,
 * and the database export adds the trace collected since Start.
 */
#include "process_k.h"

#include <kernel_core/apdu.h>
#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>

#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;

// The kernels compute and signal: the card's process may run them.
ProcessK::ProcessK(int id, _PROCESS_MANAGER_INTERFACE* manager) : Process(id, manager) {
    RunOnLentWorker();
    // Each slot pairs a kernel id with its KernelSlot; this order is the one heldKernelIds reports
    // and the one the destructor reverses.
    kernels_ = makeKernelSlots(*this);
}

// The worker ends before the kernel objects go, so no kernel code runs on a
// destroyed object; the kernels go in the reverse of their construction.
ProcessK::~ProcessK() {
    Process::Done();
    while (!kernels_.empty()) kernels_.pop_back();
}

// Only slots that report startable; heldKernelIds lists every slot instead.
std::vector<std::uint8_t> ProcessK::liveKernelIds() const {
    std::vector<std::uint8_t> ids;
    for (const auto& k : kernels_) {
        if (k.second->startable()) ids.push_back(k.first);
    }
    return ids;
}

std::vector<std::uint8_t> ProcessK::heldKernelIds() const {
    std::vector<std::uint8_t> ids;
    for (const auto& k : kernels_) ids.push_back(k.first);
    return ids;
}

// Returns the first startable slot with this id; a held but unstartable kernel gives null, so
// OnSignal drops its signals and state_started ends the transaction as unsupported.
KernelSlot* ProcessK::kernel(std::uint8_t id) {
    for (auto& k : kernels_) {
        if (k.first == id && k.second->startable()) return k.second.get();
    }
    return nullptr;
}

// Unlike kernel(), this ignores startable, so a kernel object can be reached even when no
// activation could start it.
KernelBase* ProcessK::heldKernel(std::uint8_t id) {
    for (auto& k : kernels_) {
        if (k.first == id) return k.second->object();
    }
    return nullptr;
}

void ProcessK::Start() {
    // The clearing takes the same lock OnSignal takes, so it cannot interleave with a signal being
    // handled.
    startWith([this] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        database.Clear();
        // One transaction's trace: it would otherwise grow for the life of the library.
        trace.clear();
    });
}

// Process state is reset first, then every slot, started or not, resets under the lock.
void ProcessK::Reset() {
    Process::Reset();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& k : kernels_) k.second->reset();
}

// State zero lets the next activation start afresh; process M returns the outcome to the caller.
void ProcessK::endUnsupported() {
    state = 0;
    Send(PROCESS_M, records::makeEndApplicationOutcome());
}

void ProcessK::OnSignal(SignalPtr& signal) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    // Each traced signal appends two letters, e.g. a STOP then an RA give 'S','T','R','A'; only
    // these four kinds are traced.
    if (args->TagOf(tagname::DET)) trace.insert(trace.end(), {'D', 'T'});
    else if (args->TagOf(tagname::L1RSP)) trace.insert(trace.end(), {'L', 'R'});
    else if (args->TagOf(tagname::RA)) trace.insert(trace.end(), {'R', 'A'});
    else if (args->TagOf(tagname::STOP)) trace.insert(trace.end(), {'S', 'T'});
    // Whatever a kernel throws ends the transaction with an outcome, so the
    // caller never waits for one that will not come.
    try {
        // Once a kernel is started, every signal goes to the slot of kernelId together with the
        // current state; if that kernel is not startable the signal is dropped.
        if (state != 0) {
            LX2_DEBUG("DBG-D1\n");
            if (KernelSlot* k = kernel(kernelId)) k->dispatch(state, args);
            return;
        }
        // In state zero only these activation kinds start a kernel; any other signal is traced and
        // ignored.
        if (args->TagOf(tagname::ACT) || args->TagOf(tags::kFF7C) || args->TagOf(tags::kFF7D) ||
            args->TagOf(tags::kFF7E) || args->TagOf(tagname::CLEAN)) {
            Apdu::PrintTimestamp("Kernel receives ACT\n");
            state_started(args);
        }
    } catch (const std::exception& e) {
        LX2_DEBUG("kernel %d failed: %s\n", kernelId, e.what());
        endUnsupported();
    } catch (...) {
        LX2_DEBUG("kernel %d failed\n", kernelId);
        endUnsupported();
    }
}

// Clears the database and beepDone for the new transaction. A BF36 request holding 9F46 goes
// straight to kernel 3; otherwise the kernel configuration is loaded, CLEAN goes to kernel 2 and
// an activation uses 9F2A's first byte (0 when absent or empty). Every path returns 0.
int ProcessK::state_started(Tag* act) {
    LX2_DEBUG("state_started\n");
    LX2_DEBUG("clear DB\n");
    database.Clear();
    beepDone = 0;
    Tag* request = act->Find(tags::kBF36);
    if (request != nullptr && request->IsPresent(tags::k9F46)) {
        LX2_DEBUG("IUP-3\n");
        kernelId = 3;
        // The issuer update runs in the Visa kernel; without it the second
        // tap ends like any unsupported kernel.
        if (KernelSlot* k = kernel(3)) k->start(act);
        else endUnsupported();
        return 0;
    }
    selected = act->Find(tags::kBF2E);
    LX2_DEBUG("m_SelectedCombination = %d\n", selected != nullptr ? 1 : 0);
    LX2_DEBUG("Selected combination\n");
    terminalCategory = 0;
    Tag* combination = selected != nullptr ? selected->Find(tags::kFF0F) : nullptr;
    Tag* kernelCfg = combination != nullptr ? combination->Find(tags::kFF0C) : nullptr;
    if (kernelCfg != nullptr) {
        LX2_DEBUG("getting terminal category\n");
        terminalCategory = static_cast<std::uint16_t>(Tag::getTerminalCategory(kernelCfg->Find(tags::k8B)));
        LX2_DEBUG("Terminal category (kern) %02X\n", terminalCategory);
        Tag* copy = Tag::Clone(kernelCfg);
        // Each configured tag is set on its own, so the kernel reads the configuration as database
        // entries.
        for (auto& kv : copy->children) database.SetTag(kv.second);
        LX2_DEBUG("### KERNEL CONFIGURATION ###\n");
        copy->DumpTags();
        LX2_DEBUG("### END OF KERNEL CONFIGURATION ###\n");
    }
    // This check follows the configuration load, so kernel 2 cleans with that configuration
    // already in the database.
    if (act->TagOf(tagname::CLEAN)) {
        kernelId = 2;
        if (KernelSlot* k = kernel(2)) k->clean(act);
        else endUnsupported();
        return 0;
    }
    // Without a selected combination nothing starts and no outcome is sent here.
    if (selected == nullptr) return 0;
    Tag* kid = selected->Find(tags::k9F2A);
    kernelId = (kid != nullptr && !kid->value.empty()) ? kid->value[0] : 0;
    KernelSlot* k = kernel(kernelId);
    if (k == nullptr) {
        LX2_DEBUG("Kernel ID is not supported %d\n", kernelId);
        endUnsupported();
        return 0;
    }
    // Kernel 254 also gets the combination's AID 9F06 in its database before it starts.
    if (kernelId == 254) {
        if (Tag* aid = selected->Find(tags::k9F06)) database.SetTag(Tag::Clone(aid));
    }
    k->start(act);
    return 0;
}

namespace {

// The contactless LED and tone; an entry the host left unset is skipped.
void signalCardholder(int led, bool success) {
    if (contactless_api.setled != nullptr) contactless_api.setled(led);
    if (contactless_api.beep != nullptr) contactless_api.beep(success);
}

}  // namespace

// Picks the cardholder signal. A message to process D whose DF8116 byte 1 is 0x04 (not for kernel
// 254) gives LED 4, the success tone and beepDone. An outcome to M from a non-zero kernel with no
// beep yet gives LED 4 and success when approved or online, nothing for select next, else LED 5
// and the failure tone. The signal is always forwarded.
void ProcessK::Send(int slot, Tag* tag) {
    if (tag != nullptr) {
        if (slot == PROCESS_D && tag->TagOf(tagname::MSG) && kernelId != 254) {
            Tag* ui = tag->Find(tags::kDF8116);
            if (ui != nullptr && ui->value.size() > 1 && ui->value[1] == 0x04) {
                signalCardholder(4, true);
                beepDone = 1;
            }
        } else if (slot == PROCESS_M && tag->TagOf(tagname::OUT) && kernelId != 0 && !beepDone) {
            Tag* ops = tag->Find(tags::kDF8129);
            if (ops != nullptr) {
                const std::uint8_t status = records::outcomeStatus(ops);
                if (status == records::kStatusApproved || status == records::kStatusOnline) {
                    signalCardholder(4, true);
                } else if (status != records::kStatusSelectNext) {
                    signalCardholder(5, false);
                }
            }
        }
    }
    Process::Send(slot, tag);
}

TagBase* ProcessK::GetKernelDataBase() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LX2_DEBUG("This is kernel database\n");
    // DF0B is set from the trace at each call, so the database carries the trace up to this
    // moment.
    database.SetTag(Tag::Create(tags::kDF0B, trace, true));
    return &database;
}

Tag* ProcessK::ExportDatabase() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The recursive mutex lets GetKernelDataBase take the same lock again on this thread.
    return GetKernelDataBase()->Export();
}

ProcessK::Bytes ProcessK::xrnd(int n) {
    LX2_DEBUG("xrnd");
    // An unset host entry gives an empty result instead of a call.
    if (terminal_api.getrandom == nullptr) return {};
    return terminal_api.getrandom(n);
}

int ProcessK::xioctl(int type, const Bytes& in, Bytes& out) {
    LX2_DEBUG("xioctl");
    // Returns -1 when the host left the ioctl entry unset; otherwise the host's own result.
    if (terminal_api.ioctl == nullptr) return -1;
    return terminal_api.ioctl(type, in, out);
}
