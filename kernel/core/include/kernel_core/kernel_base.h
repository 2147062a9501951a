// KernelBase: the abstract base of every payment kernel. A kernel has no
// thread of its own: the kernel process wires these fields and calls
// dispatch on its worker for every signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel_core/function_tables.h"
#include "kernel_core/process.h"
#include "kernel_core/tag_base.h"
#include "kernel_core_export.h"

// The kernel process's services: random bytes and the host's ioctl.
struct KernelServices {
    ByteVector (*random)(int count);
    int (*ioctl)(int type, const ByteVector& input, ByteVector& output);
};

class KERNEL_CORE_EXPORT KernelBase {
public:
    KernelBase();
    // Stops a running or fired timer, so destruction never meets a joinable thread.
    virtual ~KernelBase();
    KernelBase(const KernelBase&) = delete;
    KernelBase& operator=(const KernelBase&) = delete;

    virtual void dispatch(int state, Tag* signal) = 0;
    // Empties the exchange trace and the working lists and stops the timer.
    virtual void reset();
    virtual bool isConditionCodeRecognized(std::uint8_t code);
    virtual bool isCvmConditionDataPresent(std::uint8_t code);
    virtual bool isCvmCodeRecognized(std::uint8_t code);
    virtual Tag* createEmvDiscretionaryData();

    void send(int destination, Tag* data);
    // Sends a command to P and notes CLA INS in the exchange trace; a null
    // command (one a builder refused) sends nothing.
    void sendCA(Tag* command);
    void sendDEK(Tag* dek);
    // One-shot timer: TIMEOUT to K after ms (below 500) or at the next
    // multiple of 500 at or above ms; 0 never expires. Ignored while one runs;
    // a timer that fired is re-armed.
    void startTimer(std::uint16_t ms);
    // Stops the timer at once; once it returns no TIMEOUT of it is on its way.
    void stopTimer();
    Tag* findCAKey(std::uint8_t index);
    bool isKeyInRevocationList(std::uint8_t index, ByteVector serial);
    void requestTags();
    ByteVector makeDOLData(std::list<Tag*> entries, bool isDsdol);
    static bool verifyDate(ByteVector date);
    static int daysInMonth(int year, int month);
    time_t getTransactionDate();

    KernelServices* services;
    TagBase* database;
    Process* process;
    Tag** selectedCombination;
    int* kernelState;
    ByteVector* exchangeTrace;
    // Where every kernel keeps the card's recovered keys among its working
    // lists; each kernel names the others.
    enum KeyList : int { ICC_PK_MODULUS = 0, ICC_PK_EXPONENT = 1, ISSUER_PK_MODULUS = 2, ISSUER_PK_EXPONENT = 3 };
    ByteVector lists[7];
    std::uint8_t kernelId;
    // Set by each kernel from its own bit of the vendor data; the core never reads it.
    std::uint8_t expiryCheckDisabled;

protected:
    std::thread timer;
    std::mutex timerMutex;
    std::atomic<bool> timerStopped;
    // The timer's thread sleeps until a deadline: a later one armed now
    // does not wake it.
    bool timerThreadSleepsUntilDeadline();
    // Milliseconds from the arming of the timer armed last to its TIMEOUT
    // (whether it has fired or was stopped since); -1 when it never expires.
    long armedTimeoutMs();

private:
    // The timer's thread, started with the first timer and kept until the
    // kernel object goes.
    void timerLoop();
    // The child of the key entries (BF36) of the selected combination's RID;
    // a key lookup (traced) prints its markers along the way.
    bool rid(ByteVector& out, bool traced);
    Tag* keysOfRid(const std::string& childName, bool traced);

    std::mutex waitMutex;
    std::condition_variable waitCv;
    std::atomic<bool> timerFired;
    // Guarded by waitMutex: the armed timer (its length, start and deadline;
    // time_point::max() never comes), when the thread wakes by itself
    // (max() while it waits without a deadline, min() while awake), a
    // TIMEOUT being sent, and the request to end the thread.
    std::uint16_t timerMs = 0;
    std::chrono::steady_clock::time_point timerStart;
    std::chrono::steady_clock::time_point timerDeadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point timerWakeAt = std::chrono::steady_clock::time_point::min();
    bool timerSending = false;
    bool timerQuit = false;
    // The thread has looked at the armed timer since it was armed.
    bool timerTaken = false;
};
