#pragma once
// Process M: the contactless main process. It takes the caller's request,
// runs pre-processing, hands selection to process S and the kernel to
// process K, and turns the kernel's outcome into the transaction's final
// outcome: messages through process D, the field-off hold time, online
// authorisation (with online PIN), Visa issuer update for a second tap and
// a restart at C back to selection.
#include <cstdint>

#include <kernel_core/process.h>

#include "kernel_entry_export.h"

class ProcessM : public Process {
public:
    using Process::Process;
    ~ProcessM() override;
    void OnSignal(SignalPtr& signal) override;
    void Reset() override;

    // FF73 holding, when present in `out`, its DF8129, FF8106, FF8105,
    // FF39, 9F5B, FF6A and DF8116 (the same tags, not copies).
    static Tag* MakeKernelOutcome(Tag* out);
    void SendStopOutcome();
    void SendProcessingFailedOutcome();
    // The PAN (5A) up to the separator of track 2 equivalent data; null for
    // a missing, empty or over-long number.
    static Tag* panFromTrack2Data(Tag* track2);

    Tag* request = nullptr;
    std::uint8_t kernelId = 0;

private:
    void state_initial(SignalPtr& signal);
    void state_selection(SignalPtr& signal);
    void state_kernel(SignalPtr& signal);
    void kernelOutcome(Tag* out);
    void onlineProcessing(Tag* out, Tag* ops, bool messageSent);
    void endTransaction(Tag* out, Tag* ops);
    void returnOutcome(Tag* outcome);
    void showMessage(Tag* uiRequest);
};

// The library's contactless main process (slot 4).
extern ProcessM procm;

namespace entry {
// Waits out the field-off hold time of a kernel outcome; tests replace it.
extern void (*holdTimeWait)(int milliseconds);
}  // namespace entry
