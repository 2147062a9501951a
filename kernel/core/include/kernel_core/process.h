// EMV processes: each owns a worker thread and a queue of signals; a process
// reaches the others only through the process manager's Send.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kernel_core/tag.h"
#include "kernel_core_export.h"

class TagBase;

// Process numbers.
enum ProcessId { PROCESS_P = 0, PROCESS_D = 1, PROCESS_K = 2, PROCESS_S = 3, PROCESS_M = 4, PROCESS_OUTSIDE = 255 };

class KERNEL_CORE_EXPORT Signal {
public:
    Signal(int source, Tag* args) : args(args), source(source) {}
    static std::shared_ptr<Signal> Create(int source, Tag* args);
    Tag* GetArgs() const { return args; }
    int GetSource() const { return source; }
    bool TagOf(const std::string& name) const { return args != nullptr && args->TagOf(name); }

    Tag* args;
    int source;
};

typedef std::shared_ptr<Signal> SignalPtr;

// The process manager's callbacks; the core calls GetCfg and Send.
struct _PROCESS_MANAGER_INTERFACE {
    Tag** (*GetCfg)();
    void (*Send)(int destination, int source, Tag* data);
    void (*ReturnOutcome)(Tag* outcome);
    int (*GetMessageHoldTime)();
    TagBase* (*GetKernelDatabase)();
};

// A derived process calls Process::Done() first in its own destructor, so
// its worker has ended before the derived parts it may use are destroyed.
class KERNEL_CORE_EXPORT Process {
public:
    Process(int id, _PROCESS_MANAGER_INTERFACE* manager);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    virtual void OnSignal(SignalPtr& signal);
    virtual void Send(int destination, Tag* data);
    virtual ~Process();
    // Accepts signals; anything still queued is discarded unhandled.
    virtual void Start();
    // Refuses new signals, waits until the worker has handled every queued
    // one, then Reset. Never call it on the process's own worker.
    virtual void Stop();
    // Stop in two halves, so a caller can stop several processes at once:
    // RequestStop refuses new signals and asks the worker to report when its
    // queue is drained; FinishStop waits for that report, then Reset.
    void RequestStop();
    void FinishStop();
    // Starts the worker when none runs.
    virtual void Init();
    // Refuses signals, lets the worker drain the queue and joins it.
    virtual void Done();
    virtual void Reset();

    void Push(SignalPtr signal);
    bool Empty();
    Tag* GetCfg();
    Tag* getVendorTag(std::string name);
    bool wait_and_pop(SignalPtr& out);
    void notifyProcessingCompleted();
    void waitEndProcessing();
    void operator()();

    int Id() const { return id; }

    // Thread hand-offs of the stack: a signal pushed to a worker asleep on
    // its empty queue, a stop reported to a caller waiting for it, a kernel
    // timer's thread woken for a nearer deadline, an outcome handed to the
    // caller waiting for it. Counted so benchmarks and tests can see how
    // often a payment moves between threads.
    static void CountHandOff();
    static std::uint64_t HandOffs();

protected:
    std::deque<SignalPtr> signals;
    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::shared_ptr<std::thread> worker;
    bool completed;
    std::mutex completionMutex;
    std::condition_variable completionReady;
    bool exitFlag;
    bool wakeFlag;
    bool refuseFlag;
    // True while the worker sleeps on an empty queue and nobody has woken
    // it yet (under queueMutex).
    bool idleFlag = false;
    // True while a caller waits for the report of a stop (under completionMutex).
    bool completionWaiting = false;
    int id;
    _PROCESS_MANAGER_INTERFACE* manager;

public:
    // State of the derived state machine; 0 after Start and Reset.
    int state;
};
