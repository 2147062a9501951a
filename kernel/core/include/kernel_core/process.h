// EMV processes: each owns a worker thread and a queue of signals; a process
// reaches the others only through the process manager's Send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core_export.h"

class TagBase;

// Process numbers.
enum ProcessId { PROCESS_P = 0, PROCESS_D = 1, PROCESS_K = 2, PROCESS_S = 3, PROCESS_M = 4, PROCESS_OUTSIDE = 255 };

class KERNEL_CORE_EXPORT Signal {
public:
    Signal(int source, Tag* args) : args(args), source(source) {}
    static std::shared_ptr<Signal> Create(int source, Tag* args);
    Tag* GetArgs() const;
    int GetSource() const;
    bool TagOf(std::string name) const;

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
    // Accepts signals; anything still queued is discarded unhandled. A
    // derived Start does its own start work through startWith, not before
    // calling this.
    virtual void Start();
    // Refuses new signals, waits until the worker has handled every queued
    // one, then Reset. Never call it on the process's own worker.
    virtual void Stop();
    // Stop in two halves, so a caller can stop several processes at once:
    // RequestStop refuses new signals and asks the worker to report when its
    // queue is drained; FinishStop, on the same thread, waits for the report
    // of that stop (not of one asked after it), then Reset. Any number of
    // threads may stop one process at once: each returns once its own stop's
    // drain is reported, whichever thread drained, and one Reset serves them
    // all. A Start drops the Reset still due for the stops asked before it,
    // and waits for one in progress: a Start that returned is never undone,
    // and no Reset runs while a handler does. RequestStop returns the stop's
    // number.
    std::uint64_t RequestStop();
    void FinishStop();
    // Starts the worker when none runs.
    virtual void Init();
    // Refuses signals, lets the worker drain the queue and joins it.
    virtual void Done();
    virtual void Reset();

    void Push(SignalPtr signal);
    bool Empty();
    // True while signals are refused (before Start, once a stop is asked for).
    bool Refusing();
    Tag* GetCfg();
    Tag* getVendorTag(std::string name);
    bool wait_and_pop(SignalPtr& out);
    // Reports the queue drained for every stop asked so far.
    void notifyProcessingCompleted();
    // Waits until every stop asked so far is reported drained.
    void waitEndProcessing();
    void operator()();

    int Id() const { return id; }

    // The thread that would only sleep until this process answers runs its
    // signals instead, as the worker would: Serve queues `first`, then
    // handles on the calling thread, one at a time and in order, every
    // signal that finds the worker asleep, until Release is called. Neither
    // the request nor the answer wakes a thread, and the light processes
    // these handlers signal run on this thread too. Signals the worker is
    // already awake for stay the worker's. Returns false, having served
    // nothing, when `first` is refused (the process is stopped), or when
    // another thread serves already and `first` is queued as by Push.
    bool Serve(SignalPtr first);
    void Release();

    // Thread hand-offs of the stack: a signal pushed to a worker asleep on
    // its empty queue, a stop reported to a caller waiting for it, a kernel
    // timer's thread woken for a nearer deadline, an outcome handed to the
    // caller waiting for it. Counted so benchmarks and tests can see how
    // often a payment moves between threads.
    static void CountHandOff();
    static std::uint64_t HandOffs();

protected:
    // A process that answers others (the card's) lends its worker: after its
    // own handler, that thread runs the queued signals of the light processes
    // it signalled whose workers sleep, instead of waking them. A light
    // process's handlers compute and signal, never wait for the card or a
    // person, so the lender is held only as long as it would have waited for
    // them anyway. Each process still handles its signals one at a time and
    // in the order they came. Both are set once, in the constructor.
    void LendWorker() { lendsWorker = true; }
    void RunOnLentWorker() { runsOnLentWorker = true; }
    // Start, with a derived process's own start work: `work` runs once a
    // Reset under way has ended and none is left due for an earlier stop,
    // held apart from the Resets and Starts as they are from each other, so
    // it never runs beside a Reset and no earlier stop's Reset undoes it.
    void startWith(const std::function<void()>& work);

    std::deque<SignalPtr> signals;
    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::shared_ptr<std::thread> worker;
    // Stops asked for (under queueMutex) and reported drained (under
    // completionMutex): a report covers the stops asked before the queue was
    // found empty, so a waiter never takes an earlier stop's report for its own.
    std::uint64_t stopsAsked = 0;
    std::uint64_t stopsDrained = 0;
    // The stop each stopping thread asked for and waits for (under queueMutex).
    std::vector<std::pair<std::thread::id, std::uint64_t>> ownStops;
    std::mutex completionMutex;
    std::condition_variable completionReady;
    bool exitFlag;
    bool wakeFlag;
    bool refuseFlag;
    // Stops up to this number need no Reset of their own: one ran after
    // their drain, or a Start came after them (under queueMutex).
    std::uint64_t resetThrough = 0;
    // True while a stopper runs Reset or a Start its derived start work;
    // Starts and the other stoppers wait on resetDone meanwhile, the Starts
    // counted in startsWaiting (under queueMutex).
    bool resetting = false;
    int startsWaiting = 0;
    std::condition_variable resetDone;
    // True while the worker sleeps on an empty queue and nobody has woken
    // it yet (under queueMutex).
    bool idleFlag = false;
    // Callers waiting for the report of a stop (under completionMutex).
    int completionWaiters = 0;
    // True while a thread (the worker, a lender, a serving caller or a
    // stopper) handles this process's signals (under queueMutex); the
    // worker takes none meanwhile.
    bool running = false;
    // True while the worker owns the process (running) for a signal it
    // took; it gives back only that, never a stopper's or a lender's claim
    // (under queueMutex).
    bool workerOwns = false;
    // True while a thread is in Serve; it owns the process (running) while
    // serverOwns, and sleeps on serverReady while serverSleeps (all under
    // queueMutex). released ends Serve.
    bool served = false;
    bool serverOwns = false;
    bool serverSleeps = false;
    bool released = false;
    std::condition_variable serverReady;
    std::atomic<bool> lendsWorker{false};
    std::atomic<bool> runsOnLentWorker{false};
    int id;
    _PROCESS_MANAGER_INTERFACE* manager;

private:
    void handle(SignalPtr& signal);
    // On a lender's thread: handles what is queued, then gives the process back.
    void runLent();
    // Handles one signal, then the light processes it lent this thread to.
    void handleLending(SignalPtr& signal, std::vector<Process*>& lent);
    // Under queueMutex, by a thread that ran the process for its worker:
    // a stop or an end asked for meanwhile is the worker's to report, and
    // signals left queued are the worker's to handle.
    void giveBack();
    // In FinishStop: drains the queue on the calling thread when stop `own`
    // is not drained yet and no thread runs the process; returns the stops
    // reported drained, or 0 when the worker's report is to be waited for.
    std::uint64_t drainHere(std::uint64_t own);
    std::uint64_t stopsAskedNow();
    // Under queueMutex, where the queue is found empty: every stop asked so
    // far is drained. True when a stopper waits for it (announce it then).
    bool markDrained();
    void announceDrained(bool waiting);
    // Returns the number of stops reported drained, at least `asked`.
    std::uint64_t waitDrained(std::uint64_t asked);

public:
    // State of the derived state machine; 0 after Start and Reset.
    int state;
};
