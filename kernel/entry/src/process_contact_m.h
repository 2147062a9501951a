#pragma once
// Process M of a contact payment: hands the request to contact selection,
// activates the contact kernel with the selected application, serves the
// kernel's requests to the host (PIN, language, referral, advice, data
// exchange, authorisation) and returns the final outcome to the caller.
#include <kernel_core/process.h>

#include "kernel_entry_export.h"

class ProcessContactM : public Process {
public:
    using Process::Process;
    ~ProcessContactM() override;
    void OnSignal(SignalPtr& signal) override;
    void Reset() override;

    // FF73 holding those of DF8129, FF8106, FF8105, FF39 and FF35 that `out` holds.
    static Tag* MakeKernelOutcome(Tag* out);
    // For a host's tests, not used by the transaction: FF73 holding those of
    // DF8129, FF8106, FF8105, the 9F39 in FF8105 and FF35 that `out` holds,
    // then the transaction's data objects the kernel database holds. The one
    // member the library exports.
    KERNEL_ENTRY_EXPORT static Tag* MakeKernelOutcomeForTest(Tag* out);

    Tag* request = nullptr;

private:
    void state_initial(Tag* args);
    void state_selection(Tag* args);
    void state_kernel(Tag* args);
    void kernelOutcome(Tag* out);
    void returnOutcome(Tag* outcome);
    void sendStopOutcome();
};

// The library's contact main process (slot 4).
extern ProcessContactM procmct;
