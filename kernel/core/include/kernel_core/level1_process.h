// The core's own processes: the contactless and contact level-1 processes
// (P, number 0) and the display process (D, number 1).
#pragma once

#include "kernel_core/function_tables.h"
#include "kernel_core/process.h"
#include "kernel_core_export.h"

class KERNEL_CORE_EXPORT ProcessP : public Process {
public:
    ProcessP(int id, _PROCESS_MANAGER_INTERFACE* manager);
    ~ProcessP() override;
    void OnSignal(SignalPtr& signal) override;
    // One contactless exchange: a pooled RA (DF78) or L1RSP (DF77).
    Tag* sendRequest(Tag* ca);
    void DumpRequest(Tag* ca);
    void FieldOff(unsigned milliseconds);
    void CardStart();
    void CardStop();
};

class KERNEL_CORE_EXPORT ProcessContactP : public Process {
public:
    ProcessContactP(int id, _PROCESS_MANAGER_INTERFACE* manager);
    ~ProcessContactP() override;
    void OnSignal(SignalPtr& signal) override;
    // One contact exchange: a pooled RA, L1RSP, or STOP when level 1 says so.
    Tag* SendApdu(Tag* ca);
    void CardStart();
    void CardStop();
};

class KERNEL_CORE_EXPORT ProcessD : public Process {
public:
    using Process::Process;
    ~ProcessD() override;
    void OnSignal(SignalPtr& signal) override;
};

// The APDU trace of the level-1 processes, for every command a kernel
// shows: the whole command only at trace level, otherwise its header and
// length; VERIFY never shows its PIN data. Not exported: the library and the
// kernels that show commands each link their own copy (kernel_core_dump).
void lx2_dump_command(const char* label, const ByteVector& command);
