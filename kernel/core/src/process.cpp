#include "kernel_core/process.h"

#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "kernel_core/logging.h"

namespace {
const std::string kBF50("\xBF\x50", 2);
std::atomic<std::uint64_t> handOffs{0};
// On a lending worker's thread while it handles a signal: the light
// processes it took over, to run once its own handler is done.
thread_local std::vector<Process*>* lentTo = nullptr;
}  // namespace

void Process::CountHandOff() { handOffs.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t Process::HandOffs() { return handOffs.load(std::memory_order_relaxed); }

SignalPtr Signal::Create(int source, Tag* args) { return std::make_shared<Signal>(source, args); }
Tag* Signal::GetArgs() const { return args; }
int Signal::GetSource() const { return source; }
bool Signal::TagOf(std::string name) const { return args != nullptr && args->TagOf(std::move(name)); }

Process::Process(int processId, _PROCESS_MANAGER_INTERFACE* mgr)
    : exitFlag(false),
      wakeFlag(false),
      refuseFlag(true),
      id(processId),
      manager(mgr),
      state(0) {
    Process::Reset();
    Process::Init();
}

Process::~Process() {
    Process::Done();
    std::lock_guard<std::mutex> lock(queueMutex);
    signals.clear();
}

void Process::OnSignal(SignalPtr&) {}

void Process::Send(int destination, Tag* data) {
    if (manager != nullptr && manager->Send != nullptr) manager->Send(destination, id, data);
}

void Process::Init() {
    if (worker && worker->joinable()) return;  // one worker at a time
    {
        // A stop asked for before this worker runs is still to be reported:
        // its request (wakeFlag) stays.
        std::lock_guard<std::mutex> lock(queueMutex);
        exitFlag = false;
    }
    worker = std::make_shared<std::thread>([this] { (*this)(); });
}

void Process::Start() { startWith(nullptr); }

void Process::startWith(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(queueMutex);
    // A Reset under way for an earlier stop ends first, and none still due
    // for one runs after this: it would refuse the new run's signals.
    ++startsWaiting;
    resetDone.wait(lock, [this] { return !resetting; });
    --startsWaiting;
    if (work) {
        // Outside the queue's lock, as a Reset: handlers push while they
        // hold the derived process's own locks.
        resetting = true;
        lock.unlock();
        work();
        lock.lock();
        resetting = false;
    }
    resetThrough = stopsAsked;
    signals.clear();
    state = 0;
    refuseFlag = false;
    lock.unlock();
    if (work) resetDone.notify_all();
}

void Process::Stop() {
    RequestStop();
    FinishStop();
}

std::uint64_t Process::RequestStop() {
    bool drained = false;
    bool waiting = false;
    std::uint64_t asked = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        refuseFlag = true;
        asked = ++stopsAsked;
        bool known = false;
        for (auto& own : ownStops) {
            if (own.first != std::this_thread::get_id()) continue;
            own.second = asked;
            known = true;
        }
        if (!known) ownStops.emplace_back(std::this_thread::get_id(), asked);
        // A worker asleep on an empty queue has nothing left to handle: its
        // queue is drained now, without waking it just to say so.
        drained = idleFlag && !running && signals.empty() && !wakeFlag;
        if (drained) waiting = markDrained();
        else wakeFlag = true;
    }
    LX2_DEBUG("wait end processing %d\n", id);
    if (drained) announceDrained(waiting);
    else queueReady.notify_all();
    return asked;
}

void Process::FinishStop() {
    std::uint64_t own = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        own = stopsAsked;  // a thread that asked for no stop waits for them all
        for (auto it = ownStops.begin(); it != ownStops.end(); ++it) {
            if (it->first != std::this_thread::get_id()) continue;
            own = it->second;
            ownStops.erase(it);
            break;
        }
    }
    std::uint64_t drained = drainHere(own);
    if (drained == 0) drained = waitDrained(own);
    LX2_DEBUG("received ep\n");
    LX2_DEBUG("processing is completed %d\n", id);
    // Stoppers of one stop reset the process once, one after the other: a
    // derived Reset changes state nothing else guards. The others return
    // only once it is done.
    std::unique_lock<std::mutex> lock(queueMutex);
    resetDone.wait(lock, [this] { return !resetting; });
    if (own <= resetThrough) return;
    resetThrough = drained;
    resetting = true;
    lock.unlock();
    Reset();
    lock.lock();
    resetting = false;
    lock.unlock();
    resetDone.notify_all();
}

// The worker asked to drain may not have been given a processor yet: what
// it has not taken, the stopper, which would only wait for it, handles
// itself, in order, and reports the drain for it.
std::uint64_t Process::drainHere(std::uint64_t own) {
    std::unique_lock<std::mutex> lock(queueMutex);
    {
        // Drained already: what is queued now is a later stop's.
        std::lock_guard<std::mutex> completion(completionMutex);
        if (stopsDrained >= own) return stopsDrained;
    }
    if (running || !wakeFlag || exitFlag) return 0;
    running = true;
    while (!signals.empty()) {
        SignalPtr signal = std::move(signals.front());
        signals.pop_front();
        lock.unlock();
        handle(signal);
        signal.reset();
        lock.lock();
    }
    wakeFlag = false;  // reported here: the worker sleeps on
    // Other threads may wait for this stop: the drain is theirs too.
    const bool waiting = markDrained();
    const std::uint64_t covers = stopsAsked;
    giveBack();
    lock.unlock();
    announceDrained(waiting);
    return covers;
}

void Process::Reset() {
    std::lock_guard<std::mutex> lock(queueMutex);
    exitFlag = false;
    refuseFlag = true;
    state = 0;
}

void Process::Done() {
    {
        // Set under the lock, so the worker cannot test the flags, miss the
        // change and sleep for ever while this joins it.
        std::lock_guard<std::mutex> lock(queueMutex);
        refuseFlag = true;
        exitFlag = true;
    }
    queueReady.notify_all();
    if (worker && worker->joinable() && worker->get_id() != std::this_thread::get_id()) worker->join();
}

void Process::Push(SignalPtr signal) {
    std::condition_variable* wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (refuseFlag) return;
        signals.push_back(std::move(signal));
        // A worker that is busy finds the signal before it sleeps again, one
        // already woken needs no second call, and a lender running this
        // process handles everything queued before it gives it back.
        if (!idleFlag || running) return;
        if (lentTo != nullptr && runsOnLentWorker) {
            running = true;  // the sleeping worker stays asleep
            lentTo->push_back(this);
            return;
        }
        if (served) {
            running = true;  // the worker stays asleep
            serverOwns = true;
            if (!serverSleeps) return;
            serverSleeps = false;
            wake = &serverReady;
        } else {
            idleFlag = false;
            wake = &queueReady;
        }
    }
    if (wake != nullptr) {
        wake->notify_one();
        CountHandOff();
    }
}

bool Process::Empty() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return signals.empty();
}

bool Process::Refusing() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return refuseFlag;
}

Tag* Process::GetCfg() {
    if (manager == nullptr || manager->GetCfg == nullptr) return nullptr;
    Tag** root = manager->GetCfg();
    return root != nullptr ? *root : nullptr;
}

Tag* Process::getVendorTag(std::string name) {
    Tag* root = GetCfg();
    if (root == nullptr) return nullptr;
    Tag* vendor = root->Find(kBF50);
    return vendor != nullptr ? vendor->Find(name) : nullptr;
}

bool Process::wait_and_pop(SignalPtr& out) {
    std::unique_lock<std::mutex> lock(queueMutex);
    // The worker's own handler is done. A worker that took nothing (its
    // first take, or right after reporting a stop) may meet a stopper
    // draining the queue: that claim is the stopper's to give back.
    if (workerOwns) {
        workerOwns = false;
        running = false;
    }
    while (running || (!exitFlag && !wakeFlag && signals.empty())) {
        idleFlag = true;
        queueReady.wait(lock);
        idleFlag = false;
    }
    if (!signals.empty()) {
        out = std::move(signals.front());
        signals.pop_front();
        running = true;
        workerOwns = true;
        return true;
    }
    out.reset();
    wakeFlag = false;
    const bool refusing = refuseFlag;
    const bool exiting = exitFlag;
    const bool waiting = refusing && markDrained();
    lock.unlock();
    if (refusing) announceDrained(waiting);
    return !exiting;
}

void Process::notifyProcessingCompleted() {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        waiting = markDrained();
    }
    announceDrained(waiting);
}

void Process::waitEndProcessing() {
    waitDrained(stopsAskedNow());
    LX2_DEBUG("received ep\n");
}

std::uint64_t Process::stopsAskedNow() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return stopsAsked;
}

// Counted where the queue was found empty, under its lock: a stop asked
// after that, for a later run, is never taken as drained by this report.
bool Process::markDrained() {
    std::lock_guard<std::mutex> lock(completionMutex);
    stopsDrained = stopsAsked;
    return completionWaiters > 0;
}

void Process::announceDrained(bool waiting) {
    completionReady.notify_all();
    if (waiting) CountHandOff();
    LX2_DEBUG("notify ep %d\n", id);
}

std::uint64_t Process::waitDrained(std::uint64_t asked) {
    std::unique_lock<std::mutex> lock(completionMutex);
    ++completionWaiters;
    completionReady.wait(lock, [this, asked] { return stopsDrained >= asked; });
    --completionWaiters;
    return stopsDrained;
}

void Process::handle(SignalPtr& signal) {
    // Nothing thrown while handling one signal may end the worker (and
    // with it the program); the signal is dropped and the next one handled.
    try {
        OnSignal(signal);
    } catch (const std::exception& e) {
        LX2_DEBUG("process %d dropped a signal: %s\n", id, e.what());
    } catch (...) {
        LX2_DEBUG("process %d dropped a signal\n", id);
    }
}

void Process::giveBack() {
    running = false;
    // Told under the lock, as the process may go once its worker has ended.
    if (idleFlag && (wakeFlag || exitFlag || !signals.empty())) {
        idleFlag = false;
        queueReady.notify_one();
        CountHandOff();
    }
}

void Process::runLent() {
    for (;;) {
        SignalPtr signal;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (signals.empty()) {
                giveBack();
                return;
            }
            signal = std::move(signals.front());
            signals.pop_front();
        }
        handle(signal);
    }
}

void Process::handleLending(SignalPtr& signal, std::vector<Process*>& lent) {
    std::vector<Process*>* const outer = lentTo;
    lentTo = &lent;
    handle(signal);
    // Taken over while its own handler ran, and while theirs ran.
    for (std::size_t i = 0; i < lent.size(); ++i) lent[i]->runLent();
    lent.clear();
    lentTo = outer;
}

bool Process::Serve(SignalPtr first) {
    std::unique_lock<std::mutex> lock(queueMutex);
    if (refuseFlag) return false;
    if (served) {
        lock.unlock();
        Push(std::move(first));
        return false;
    }
    served = true;
    released = false;
    signals.push_back(std::move(first));
    // A worker that is awake, or a lender running the process, takes it.
    if (idleFlag && !running) {
        running = true;
        serverOwns = true;
    }
    std::vector<Process*> lent;
    for (;;) {
        if (serverOwns) {
            // Once released, the caller returns at once: what is still
            // queued is the worker's.
            if (!signals.empty() && !released) {
                SignalPtr signal = std::move(signals.front());
                signals.pop_front();
                lock.unlock();
                handleLending(signal, lent);
                signal.reset();
                lock.lock();
                continue;
            }
            serverOwns = false;
            giveBack();
        }
        if (released) break;
        serverSleeps = true;
        serverReady.wait(lock);
        serverSleeps = false;
    }
    served = false;
    return true;
}

void Process::Release() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        released = true;
        wake = serverSleeps;
        serverSleeps = false;
    }
    if (wake) {
        serverReady.notify_one();
        CountHandOff();
    }
}

void Process::operator()() {
    LX2_DEBUG("process %d starts\n", id);
    SignalPtr signal;
    std::vector<Process*> lent;
    while (wait_and_pop(signal)) {
        if (!signal) continue;
        if (lendsWorker) {
            handleLending(signal, lent);
        } else {
            handle(signal);
        }
    }
    LX2_DEBUG("process %d ends\n", id);
}
