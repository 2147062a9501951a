// One signal from a process to another and back (push, worker wake-up,
// OnSignal, reply through the manager), beside a bare condition-variable
// ping-pong between two threads in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel_core/process.h"

namespace {

// The replying side's answers land here; the benchmark thread waits on it.
struct Mailbox {
    std::mutex m;
    std::condition_variable cv;
    // Counts the echo's answers; the benchmark thread waits until it equals the number of signals
    // sent so far.
    long count = 0;
} mailbox;

// Set only while BM_ProcessSignalRoundTrip runs; while it is null, managerSend counts every send
// as an answer.
Process* echoProcess = nullptr;

// Stands in for the manager's send: a signal for PROCESS_K is pushed onto the echo's queue, and
// anything else (the echo's reply) raises the mailbox count and wakes the benchmark thread. The
// notify comes after the lock is released, so the woken thread does not block on the mutex.
void managerSend(int destination, int source, Tag* data) {
    if (destination == PROCESS_K && echoProcess != nullptr) {
        echoProcess->Push(Signal::Create(source, data));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mailbox.m);
        ++mailbox.count;
    }
    mailbox.cv.notify_one();
}

_PROCESS_MANAGER_INTERFACE pmi = {nullptr, &managerSend, nullptr, nullptr, nullptr};

class Echo : public Process {
public:
    using Process::Process;
    ~Echo() override { Process::Done(); }
    // Sends the same arguments back to the sender, so the reply comes through managerSend into the
    // mailbox.
    void OnSignal(SignalPtr& signal) override { Send(signal->GetSource(), signal->GetArgs()); }
};

void BM_ProcessSignalRoundTrip(benchmark::State& state) {
    Echo echo(PROCESS_K, &pmi);
    echoProcess = &echo;
    echo.Start();
    // One tag is the payload of every signal, and it is deleted only after the echo has stopped.
    Tag* tag = Tag::Create(tagname::CA, false);
    long expected = 0;
    {
        std::lock_guard<std::mutex> lock(mailbox.m);
        // The mailbox is global and outlives each run of the benchmark, so its count restarts at
        // zero to match expected.
        mailbox.count = 0;
    }
    for (auto _ : state) {
        managerSend(PROCESS_K, PROCESS_M, tag);
        ++expected;
        std::unique_lock<std::mutex> lock(mailbox.m);
        // The predicate covers a notify that arrives before the wait and any spurious wake-up, so
        // each iteration is exactly one round trip.
        mailbox.cv.wait(lock, [&] { return mailbox.count == expected; });
    }
    echo.Stop();
    echoProcess = nullptr;
    delete tag;
}
BENCHMARK(BM_ProcessSignalRoundTrip)->UseRealTime();

void BM_BareConditionVariablePingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable toWorker, toMain;
    long sent = 0, answered = 0;
    bool quit = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // The worker wakes when a request is pending, or when quit is set for shutdown.
            toWorker.wait(lock, [&] { return quit || sent > answered; });
            if (quit) return;
            ++answered;
            toMain.notify_one();
        }
    });
    for (auto _ : state) {
        // Main holds the lock from incrementing sent until the wait releases it, so the worker
        // cannot answer before main is waiting.
        std::unique_lock<std::mutex> lock(m);
        ++sent;
        toWorker.notify_one();
        toMain.wait(lock, [&] { return answered == sent; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        quit = true;
    }
    toWorker.notify_one();
    worker.join();
}
BENCHMARK(BM_BareConditionVariablePingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
