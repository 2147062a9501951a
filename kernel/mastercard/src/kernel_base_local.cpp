/*
 * Gives the kernel base its shared behaviour: vendor configuration lookup, DOL parsing and DOL
 * data building, CVM condition and code checks, the discretionary data template, and sending
 * signals through the owning process while logging them in the exchange trace. A one-shot timer
 * thread posts TIMEOUT to the kernel process unless stopTimer wakes it first. startTimer and
 * stopTimer are serialised on timerMutex, while waitMutex and the condition variable carry the
 * stop flag to the waiting thread. The owner sets database, process and exchangeTrace. database
 * must be set before the CVM, discretionary-data and DOL methods run.
 */
#include "kernel_mastercard/kernel_base_local.h"

#include <chrono>

#include "kernel_core/logging.h"

namespace mcl_local {

namespace {

const std::string kBF50("\xBF\x50", 2);
const std::string kFF8106("\xFF\x81\x06", 3);
const std::string kDF0B("\xDF\x0B", 2);
const std::string kDF810C("\xDF\x81\x0C", 3);
constexpr int kSlotFF8106 = 43;
constexpr int kSlotDF8115 = 65;

}  // namespace

Process::~Process() = default;

// Gives null when there is no configuration root or the root holds no BF50 template.
Tag* Process::getVendorTag(const std::string& name) {
    Tag* root = GetCfg();
    if (root == nullptr) return nullptr;
    Tag* vendor = root->Find(kBF50);
    return vendor != nullptr ? vendor->Find(name) : nullptr;
}

// Example: bytes 9F 02 06 9A 03 give entries 9F02/6 and 9A/3. A first byte whose low five bits are
// all set starts a multi-byte name, and each later byte with bit 8 set continues it. Any malformed
// entry discards the entries already parsed.
std::list<DolEntry> ParseDOL(const Bytes& dol) {
    std::list<DolEntry> out;
    std::size_t p = 0;
    while (p < dol.size()) {
        DolEntry e;
        const std::uint8_t first = dol[p++];
        e.name.push_back(char(first));
        if ((first & 0x1F) == 0x1F) {
            for (;;) {
                // The size is checked before each added byte, so names are capped at four bytes. A
                // fifth byte, or input that ends inside the name, gives an empty list.
                if (p >= dol.size() || e.name.size() > 3) return {};
                const std::uint8_t b = dol[p++];
                e.name.push_back(char(b));
                if ((b & 0x80) == 0) break;
            }
        }
        // A name with no length byte after it makes the whole DOL invalid.
        if (p >= dol.size()) return {};
        e.length = dol[p++];
        out.push_back(e);
    }
    return out;
}

KernelBase::KernelBase() = default;

// Stopping here joins the timer thread, so it cannot post TIMEOUT through a destroyed object.
KernelBase::~KernelBase() { stopTimer(); }

// Clears the trace and all seven working lists. The pointers set by the owner are kept.
void KernelBase::reset() {
    if (exchangeTrace != nullptr) exchangeTrace->clear();
    for (Bytes& l : lists) l.clear();
}

bool KernelBase::isConditionCodeRecognized(std::uint8_t code) { return code < 0x0A; }

// Conditions 00 and 03 need no data. 01, 02, 04 and 05 need tag 9C. 06 to 09 need all of 9F42,
// 5F2A and 9F02. Any other code counts as lacking its data.
bool KernelBase::isCvmConditionDataPresent(std::uint8_t code) {
    using namespace std::string_literals;
    switch (code) {
    case 0x00:
    case 0x03:
        return true;
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x05:
        return database->IsPresentTag("\x9C"s);
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
        return database->IsPresentTag("\x9F\x42"s) && database->IsPresentTag("\x5F\x2A"s) &&
               database->IsPresentTag("\x9F\x02"s);
    default:
        return false;
    }
}

// A code with its low six bits all set (3F, 7F, BF, FF) is rejected. Otherwise only the low five
// bits decide. Example: 0x42 has low bits 02 and is recognised, and 0x5E has 1E and is recognised,
// while 0x46 has 06 and is not.
bool KernelBase::isCvmCodeRecognized(std::uint8_t code) {
    if ((code & 0x3F) == 0x3F) return false;
    const std::uint8_t low = code & 0x1F;
    return low <= 0x05 || low == 0x1E || low == 0x1F;
}

// Replaces database slot 43 with a new FF8106. DF0B is empty when there is no trace.
Tag* KernelBase::createEmvDiscretionaryData() {
    Tag* dd = Tag::Create(kFF8106, true);
    (*database)[kSlotFF8106] = dd;
    if (Tag* ei = database->Get(kSlotDF8115)) dd->Add(ei);
    dd->Add(Tag::Create(kDF0B, exchangeTrace != nullptr ? *exchangeTrace : Bytes{}, true));
    dd->Add(Tag::Create(kDF810C, Bytes{kernelId}, true));
    return dd;
}

// A null process or signal is dropped without notice.
void KernelBase::send(int destination, Tag* signal) {
    if (process != nullptr && signal != nullptr) process->Send(destination, signal);
}

// The first two command bytes go into the trace before the command leaves for the level-1 process.
// Shorter commands are sent but not traced.
void KernelBase::sendCA(Tag* cmd) {
    if (cmd == nullptr) return;
    if (exchangeTrace != nullptr && cmd->value.size() >= 2) {
        exchangeTrace->push_back(cmd->value[0]);
        exchangeTrace->push_back(cmd->value[1]);
    }
    send(0, cmd);
}

void KernelBase::sendDEK(Tag* dek) {
    if (exchangeTrace != nullptr) {
        exchangeTrace->push_back('D');
        exchangeTrace->push_back('K');
    }
    send(4, dek);
}

// A timer that is still running is left as it is, and the new duration is ignored. A finished
// thread must be joined before the thread object is reassigned, because assigning to a joinable
// std::thread terminates the program.
void KernelBase::startTimer(std::uint16_t ms) {
    std::lock_guard<std::mutex> lock(timerMutex);
    if (!timerStopped.load()) return;
    if (timer.joinable()) timer.join();
    if (SpdDebugEnabled) lx2_debug_print_helper("start timer for %d ms\n", int(ms));
    timerStopped = false;
    timer = std::thread(&KernelBase::timerBody, this, ms);
}

void KernelBase::stopTimer() {
    std::lock_guard<std::mutex> lock(timerMutex);
    {
        std::lock_guard<std::mutex> wl(waitMutex);
        timerStopped = true;
    }
    waitReady.notify_all();
    if (timer.joinable()) {
        timer.join();
        if (SpdDebugEnabled) lx2_debug_print_helper("stop timer\n");
    }
}

// With a duration of 0, the thread only waits for stopTimer and never posts anything.
void KernelBase::timerBody(std::uint16_t ms) {
    std::unique_lock<std::mutex> lock(waitMutex);
    if (ms == 0) {
        waitReady.wait(lock, [this] { return timerStopped.load(); });
        return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The wait gives true when it was stopped before the due time, and then no TIMEOUT is sent.
    if (waitReady.wait_until(lock, due, [this] { return timerStopped.load(); })) return;
    // The lock is released first, so stopTimer can take waitMutex while the signal is being sent.
    lock.unlock();
    send(2, Tag::Create(tagname::TIMEOUT, true));
}

// Example: entry 9F02 of length 6 holding 3 bytes of format n gives 3 zero bytes followed by the
// value. Constructed names (bit 0x20 of the first byte) and absent tags give r zero bytes. Longer
// values are cut: n keeps the rightmost bytes and others the leftmost.
Bytes KernelBase::makeDOLData(const std::list<DolEntry>& entries, bool isDsdol) {
    Bytes out;
    std::size_t n = 0;
    for (const DolEntry& e : entries) {
        ++n;
        // std::list has no index, so the last entry is found by counting.
        const bool last = n == entries.size();
        const std::uint32_t r = e.length;
        Tag* found = (std::uint8_t(e.name[0]) & 0x20) ? nullptr : database->FindTag(e.name);
        if (found == nullptr) {
            out.insert(out.end(), r, 0x00);
            continue;
        }
        const Bytes& d = found->value;
        const std::uint16_t major = TVF_MAJOR_CODE(found->GetFormat());
        if (r == d.size()) {
            out.insert(out.end(), d.begin(), d.end());
        } else if (r < d.size()) {
            if (major == TVF_N) {
                out.insert(out.end(), d.end() - r, d.end());
            } else {
                out.insert(out.end(), d.begin(), d.begin() + r);
            }
        } else if (isDsdol && last) {
            out.insert(out.end(), d.begin(), d.end());
        } else if (major == TVF_N) {
            out.insert(out.end(), r - d.size(), 0x00);
            out.insert(out.end(), d.begin(), d.end());
        } else if (major == TVF_CN) {
            out.insert(out.end(), d.begin(), d.end());
            out.insert(out.end(), r - d.size(), 0xFF);
        } else {
            out.insert(out.end(), d.begin(), d.end());
            out.insert(out.end(), r - d.size(), 0x00);
        }
    }
    return out;
}

}  // namespace mcl_local
