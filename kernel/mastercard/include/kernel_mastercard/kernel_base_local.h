// Local stand-in for the kernel core's kernel base and the part of the
// process the kernel uses, until the core provides the kernel base: the same fields, operations and behaviour that the
// Mastercard kernel uses, in a namespace of its own so the two never clash.
// Replacing it with the core's classes changes only this header's users'
// base-class name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_mastercard_export.h"

namespace mcl_local {

typedef std::vector<std::uint8_t> Bytes;

// The owner process as the kernel sees it: sending signals and reading the
// configuration of the transaction.
class KERNEL_MASTERCARD_EXPORT Process {
public:
    virtual ~Process();
    // 0 level-1 process, 1 display, 2 kernel process, 4 main process.
    virtual void Send(int destination, Tag* signal) = 0;
    // Root of the configuration tree of the transaction, or null.
    virtual Tag* GetCfg() = 0;
    // Child of the vendor template BF50 of the configuration root, or null.
    Tag* getVendorTag(const std::string& name);
};

// The host services handed to a kernel: random bytes and terminal ioctl.
struct KernelServices {
    std::function<Bytes(int count)> random;
    std::function<int(int request, const Bytes& in, Bytes& out)> ioctl;
};

// One DOL entry: tag name and requested length; a malformed DOL gives an
// empty list.
struct DolEntry {
    std::string name;
    std::uint32_t length = 0;
};
KERNEL_MASTERCARD_EXPORT std::list<DolEntry> ParseDOL(const Bytes& dol);

class KERNEL_MASTERCARD_EXPORT KernelBase {
public:
    KernelBase();
    virtual ~KernelBase();
    KernelBase(const KernelBase&) = delete;
    KernelBase& operator=(const KernelBase&) = delete;

    virtual void dispatch(int state, Tag* signal) = 0;
    virtual void reset();
    virtual bool isConditionCodeRecognized(std::uint8_t code);
    virtual bool isCvmConditionDataPresent(std::uint8_t code);
    virtual bool isCvmCodeRecognized(std::uint8_t code);
    virtual Tag* createEmvDiscretionaryData();

    void send(int destination, Tag* signal);
    void sendCA(Tag* command);
    void sendDEK(Tag* dek);
    // Posts TIMEOUT to the kernel process after ms; 0 arms no expiry.
    void startTimer(std::uint16_t ms);
    void stopTimer();
    // DOL related data by the EMV rules (n right-justified, cn F-padded,
    // others left-justified); the DSDOL's last entry is taken as it is.
    Bytes makeDOLData(const std::list<DolEntry>& entries, bool isDsdol);

    KernelServices* services = nullptr;
    TagBase* database = nullptr;
    Process* process = nullptr;
    Tag** selectedCombination = nullptr;
    int* kernelState = nullptr;
    Bytes* exchangeTrace = nullptr;
    Bytes lists[7];
    std::uint8_t kernelId = 0;
    std::uint8_t expiryCheckDisabled = 0;

private:
    void timerBody(std::uint16_t ms);

    std::thread timer;
    std::mutex timerMutex;
    std::mutex waitMutex;
    std::condition_variable waitReady;
    std::atomic<bool> timerStopped{true};
};

}  // namespace mcl_local
