/*
 * KernelBase carries what kernels share: checks on CVM codes and dates, lookups of CA keys and
 * revocation entries in the configuration, DOL data building, and the sending of tags to other
 * processes. Each command sent through sendCA or sendDEK also adds two bytes to the exchange
 * trace, which createEmvDiscretionaryData later copies into the discretionary data. A one-shot
 * timer runs on a thread that the first startTimer creates and the destructor ends. Its state is
 * guarded by waitMutex, and start and stop are also serialized by timerMutex. When a running
 * timer's deadline passes, the thread sends TIMEOUT to PROCESS_K.
 */
#include "kernel_core/kernel_base.h"

#include <chrono>

#include "kernel_core/logging.h"

namespace {

// Tag names held as raw bytes, compared with Tag names and child keys. The two kIndex values are
// database indexes passed to Set and Find.
const std::string kBF33("\xBF\x33", 2);
const std::string kBF36("\xBF\x36", 2);
const std::string kBF41("\xBF\x41", 2);
const std::string kBF34("\xBF\x34", 2);
const std::string kBF38("\xBF\x38", 2);
const std::string kBF39("\xBF\x39", 2);
const std::string k9F36("\x9F\x36", 2);
const std::string k9F3B("\x9F\x3B", 2);
const std::string k9F3A("\x9F\x3A", 2);
const std::string kFF0F("\xFF\x0F", 2);
const std::string kDF0B("\xDF\x0B", 2);
const std::string kDF810C("\xDF\x81\x0C", 3);
const std::string k9C("\x9C", 1);
const std::string k9F42("\x9F\x42", 2);
const std::string k5F2A("\x5F\x2A", 2);
const std::string k9F02("\x9F\x02", 2);
const std::string k9A("\x9A", 1);
constexpr int kIndexFF8106 = 43;
constexpr int kIndexDF8115 = 65;

void debug(const char* line) {
    LX2_DEBUG("%s", line);
}

// Logs only when traced is true, so the fkey-N steps show for findCAKey and stay silent for
// isKeyInRevocationList.
void mark(bool traced, const char* line) {
    if (traced) debug(line);
}

void hex(const char* label, const std::string& s) {
    if (SpdDebugEnabled) lx2_debug_print_hex(label, s.data(), unsigned(s.size()));
}

void hex(const char* label, const ByteVector& v) {
    if (SpdDebugEnabled) lx2_debug_print_hex(label, v.data(), unsigned(v.size()));
}

// Reads one packed BCD byte as a decimal number: 0x25 gives 25. A nibble above 9 is not rejected:
// 0xA5 gives 105, which is why callers range-check the result.
int bcd(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// When a timer of ms fires: at ms below half a second, else at the next
// multiple of half a second at or above it.
unsigned timeoutAfter(std::uint16_t ms) { return ms < 500 ? ms : ((ms + 499u) / 500u) * 500u; }

// Returns false for a null tag or an empty value, so an entry that lacks k9F3B matches no index.
bool firstByteIs(Tag* t, std::uint8_t index) { return t != nullptr && !t->value.empty() && t->value[0] == index; }

}  // namespace

// The timer starts out stopped and not fired, so the first startTimer passes its running check.
// That first start is also the one that creates the thread.
KernelBase::KernelBase()
    : services(nullptr),
      database(nullptr),
      process(nullptr),
      selectedCombination(nullptr),
      kernelState(nullptr),
      exchangeTrace(nullptr),
      kernelId(0),
      expiryCheckDisabled(0),
      timerStopped(true),
      timerFired(false) {}

// Stopping first means no TIMEOUT is still in flight. timerQuit is then set under waitMutex and
// the thread is woken so that timerLoop returns. The join is skipped when the destructor runs on
// the timer thread itself, because a thread cannot join itself.
KernelBase::~KernelBase() {
    stopTimer();
    {
        std::lock_guard<std::mutex> w(waitMutex);
        timerQuit = true;
    }
    waitCv.notify_all();
    if (timer.joinable() && timer.get_id() != std::this_thread::get_id()) timer.join();
}

// Clears the per-transaction trace and lists and stops the timer. The thread stays alive and waits
// for the next start.
void KernelBase::reset() {
    if (exchangeTrace) exchangeTrace->clear();
    for (auto& l : lists) l.clear();
    stopTimer();
}

bool KernelBase::isConditionCodeRecognized(std::uint8_t code) { return code <= 9; }

// Codes 0 and 3 need no data. Codes 1, 2, 4 and 5 need k9C, and codes 6 to 9 need all three of
// k9F42, k5F2A and k9F02. Without a database, and for any other code, the result is false.
bool KernelBase::isCvmConditionDataPresent(std::uint8_t code) {
    switch (code) {
        case 0:
        case 3: return true;
        case 1:
        case 2:
        case 4:
        case 5: return database != nullptr && database->IsPresentTag(k9C);
        case 6:
        case 7:
        case 8:
        case 9:
            return database != nullptr && database->IsPresentTag(k9F42) && database->IsPresentTag(k5F2A) &&
                   database->IsPresentTag(k9F02);
        default: return false;
    }
}

bool KernelBase::isCvmCodeRecognized(std::uint8_t code) {
    // For example, 0x3F and 0x7F both give 0x3F here and are rejected. 0x5E leaves 0x1E and is
    // accepted. 0x06 leaves 0x06, which is above 0x05, so it is rejected.
    if ((code & 0x3F) == 0x3F) return false;
    const std::uint8_t low = code & 0x1F;
    return low <= 0x05 || low == 0x1E || low == 0x1F;
}

// Fills the entry at kIndexFF8106 with three things in order: a copy of the kIndexDF8115 entry
// when it exists, the exchange trace as kDF0B (empty when there is no trace), and kernelId as the
// single byte of kDF810C.
Tag* KernelBase::createEmvDiscretionaryData() {
    if (database == nullptr) return nullptr;
    Tag* dd = database->Set(kIndexFF8106);
    if (Tag* ei = database->Find(kIndexDF8115)) dd->Add(ei);
    dd->Add(Tag::Create(kDF0B, exchangeTrace ? *exchangeTrace : ByteVector(), true));
    dd->Add(Tag::Create(kDF810C, ByteVector{kernelId}, true));
    return dd;
}

void KernelBase::send(int destination, Tag* data) {
    if (process != nullptr) process->Send(destination, data);
}

void KernelBase::sendCA(Tag* command) {
    if (command == nullptr) return;
    // The trace records only each command's first two bytes. A command starting 80 A8 appends 80
    // A8. A command shorter than two bytes is sent but leaves no trace.
    if (exchangeTrace && command->value.size() >= 2)
        exchangeTrace->insert(exchangeTrace->end(), command->value.begin(), command->value.begin() + 2);
    send(PROCESS_P, command);
}

void KernelBase::sendDEK(Tag* dek) {
    if (exchangeTrace) {
        // The letters D and K are the marker for a DEK, so the trace stays a sequence of two-byte
        // entries.
        exchangeTrace->push_back('D');
        exchangeTrace->push_back('K');
    }
    send(PROCESS_M, dek);
}

// Arming and stopping only change the timer's state: the timer's thread is
// woken only when it sleeps past the new deadline. A kernel that arms a timer
// around each card command, and stops it when the answer comes, leaves the
// thread asleep until its first deadline, where it finds the timer stopped or
// due later and sleeps on.
void KernelBase::startTimer(std::uint16_t ms) {
    std::lock_guard<std::mutex> lock(timerMutex);
    // A start while a timer is still running is ignored, and the first deadline stands. After the
    // timer fires or is stopped, a start arms it again.
    if (!timerStopped && !timerFired) return;  // one is running
    LX2_DEBUG("start timer for %d ms\n", ms);
    bool wake = false;
    const bool spawn = !timer.joinable();
    {
        std::unique_lock<std::mutex> w(waitMutex);
        // A fired timer's TIMEOUT is on its way before the next one is armed.
        waitCv.wait(w, [this] { return !timerSending; });
        timerStopped = false;
        timerFired = false;
        timerMs = ms;
        timerStart = std::chrono::steady_clock::now();
        // An ms of 0 gives a deadline that never fires. Otherwise the delay is rounded: 1200 ms
        // arms 1500 ms, and 400 ms stays 400 ms.
        timerDeadline = ms == 0 ? std::chrono::steady_clock::time_point::max()
                                : timerStart + std::chrono::milliseconds(timeoutAfter(ms));
        // timerWakeAt holds min while the thread is awake, max while it waits without a limit, and
        // otherwise the time it sleeps until. Only a deadline earlier than that time needs a
        // notify.
        wake = timerDeadline < timerWakeAt;
        if (wake) timerWakeAt = timerDeadline;  // woken once, however often armed before it runs
        // The thread looks at this timer when it is started, awake or woken
        // for it; asleep until a nearer deadline, it looks only then.
        timerTaken = spawn || wake || timerWakeAt == std::chrono::steady_clock::time_point::min();
    }
    LX2_DEBUG("timer is working %d\n", int(ms));
    if (spawn) {
        // The new thread takes waitMutex and sees the armed timer on its first pass through the
        // loop.
        timer = std::thread([this] { timerLoop(); });
    } else if (wake) {
        waitCv.notify_all();
        Process::CountHandOff();
    }
}

// The loop holds waitMutex at all times except while it waits and while it sends. Each pass
// recomputes from the shared state what to do.
void KernelBase::timerLoop() {
    std::unique_lock<std::mutex> lock(waitMutex);
    for (;;) {
        if (timerQuit) return;
        const bool running = !timerStopped && !timerFired;
        if (running && timerDeadline != std::chrono::steady_clock::time_point::max() &&
            std::chrono::steady_clock::now() >= timerDeadline) {
            const unsigned effective = timeoutAfter(timerMs);
            timerFired = true;
            timerSending = true;
            // The lock is released so that startTimer and stopTimer are not blocked during the
            // send. timerSending makes them wait until the TIMEOUT has been handed over.
            lock.unlock();
            LX2_DEBUG("Timer is timed out in %d ms (stop = %d)\n", int(effective), 0);
            send(PROCESS_K, Tag::Create(tagname::TIMEOUT, true));
            lock.lock();
            timerSending = false;
            waitCv.notify_all();
            // After firing, running is false, so the next pass waits without a limit until a start
            // notifies it.
            continue;
        }
        if (running) {
            // Marking the timer taken tells stopTimer that the thread was already counting down
            // this timer.
            timerTaken = true;
            timerWakeAt = timerDeadline;
        } else {
            timerWakeAt = std::chrono::steady_clock::time_point::max();
        }
        // Woken early by a nearer deadline, or at this one: either way the
        // state is looked at afresh.
        if (timerWakeAt == std::chrono::steady_clock::time_point::max()) waitCv.wait(lock);
        else waitCv.wait_until(lock, timerWakeAt);
        // Set after every return from a wait, whether timed out, notified or spurious, so
        // startTimer treats the thread as awake until it waits again.
        timerWakeAt = std::chrono::steady_clock::time_point::min();  // awake
    }
}

// Returns true only while the thread waits with a finite wake time.
bool KernelBase::timerThreadSleepsUntilDeadline() {
    std::lock_guard<std::mutex> w(waitMutex);
    return timerWakeAt != std::chrono::steady_clock::time_point::min() &&
           timerWakeAt != std::chrono::steady_clock::time_point::max();
}

// Returns the rounded delay that was armed: a start of 1200 ms reports 1500. An armed ms of 0
// reports -1.
long KernelBase::armedTimeoutMs() {
    std::lock_guard<std::mutex> w(waitMutex);
    if (timerDeadline == std::chrono::steady_clock::time_point::max()) return -1;
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(timerDeadline - timerStart).count());
}

void KernelBase::stopTimer() {
    // Locks in the same order as startTimer, timerMutex then waitMutex. On the timer thread itself
    // it does not wait for timerSending, because that thread is the one doing the send.
    std::lock_guard<std::mutex> lock(timerMutex);
    std::unique_lock<std::mutex> w(waitMutex);
    if (!timerStopped) {
        // The thread, asleep until a deadline of this timer, wakes then and
        // finds it stopped: nothing fires after this. Said as the thread
        // would: cancelled while it counted, or stopped before it looked.
        if (!timerFired) {
            if (timerTaken) debug("timer cancelled\n");
            else LX2_DEBUG("Timer is timed out in %d ms (stop = %d)\n", 0, 1);
        }
        // A fired timer is also marked stopped here. Either way the next startTimer arms it again.
        timerStopped = true;
        debug("stop timer\n");
    }
    // A TIMEOUT already being sent arrives before stopTimer returns.
    if (timer.get_id() != std::this_thread::get_id()) waitCv.wait(w, [this] { return !timerSending; });
}

// Needs both selectedCombination and the combination it points to. When this returns false, out is
// left untouched.
bool KernelBase::rid(ByteVector& out, bool traced) {
    if (selectedCombination == nullptr || *selectedCombination == nullptr) return false;
    mark(traced, "fkey-4\n");
    Tag* conf = (*selectedCombination)->Find(kFF0F);
    if (conf == nullptr) return false;
    mark(traced, "fkey-5\n");
    Tag* r = conf->Find(k9F36);
    if (r == nullptr) return false;
    mark(traced, "fkey-6\n");
    out = r->value;
    return true;
}

// The first BF36 whose RID matches decides; later entries of the same RID
// are not searched.
Tag* KernelBase::keysOfRid(const std::string& childName, bool traced) {
    // The path is: configuration root, then kBF33, then the kBF36 entries whose k9F36 equals the
    // selected combination's value from rid, then the child named childName.
    Tag* root = process != nullptr ? process->GetCfg() : nullptr;
    if (root == nullptr) return nullptr;
    mark(traced, "fkey-2\n");
    Tag* keys = root->Find(kBF33);
    if (keys == nullptr) return nullptr;
    mark(traced, "fkey-3\n");
    ByteVector ridValue;
    if (!rid(ridValue, traced)) return nullptr;
    for (auto& kv : keys->children) {
        mark(traced, "fkey-7\n");
        Tag* entry = kv.second;
        // Children with other names, and null entries, are skipped.
        if (kv.first != kBF36 || entry == nullptr) continue;
        mark(traced, "fkey-8\n");
        Tag* r = entry->Find(k9F36);
        if (r == nullptr) continue;
        mark(traced, "fkey-9\n");
        if (r->value != ridValue) continue;
        mark(traced, "fley-10\n");
        return entry->Find(childName);
    }
    return nullptr;
}

// Returns the first kBF34 entry whose k9F3B starts with index. Every step is logged, because
// traced is true here.
Tag* KernelBase::findCAKey(std::uint8_t index) {
    debug("fkey-1\n");
    Tag* list = keysOfRid(kBF41, true);
    if (list == nullptr) return nullptr;
    debug("fkey-11\n");
    for (auto& kv : list->children) {
        debug("fkey-12\n");
        if (kv.first == kBF34 && kv.second != nullptr && firstByteIs(kv.second->Find(k9F3B), index)) {
            debug("fkey-13\n");
            return kv.second;
        }
    }
    debug("DBG-7\n");
    return nullptr;
}

// An entry is revoked only when its k9F3B first byte equals index and its k9F3A equals serial byte
// for byte. Without a list, no key counts as revoked.
bool KernelBase::isKeyInRevocationList(std::uint8_t index, ByteVector serial) {
    LX2_DEBUG("Is key in revocation list %02X\n", index);
    Tag* crl = keysOfRid(kBF38, false);
    if (crl == nullptr) return false;
    for (auto& kv : crl->children) {
        if (kv.first != kBF39 || kv.second == nullptr) continue;
        Tag* number = kv.second->Find(k9F3A);
        if (firstByteIs(kv.second->Find(k9F3B), index) && number != nullptr && number->value == serial) {
            debug("Certificate is revoked\n");
            return true;
        }
    }
    return false;
}

// Each listed tag that is not yet present is requested through services->ioctl with its type
// number. It is stored only when the call returns 0 and the answer has exactly the listed length
// of 4, 8 or 15 bytes; otherwise the tag stays absent.
void KernelBase::requestTags() {
    debug("Request Tags");
    static const struct {
        const char* name;
        int type;
        std::size_t length;
    } kWanted[] = {{"\x9F\x41", 1, 4}, {"\x9F\x1C", 4, 8}, {"\x9F\x16", 5, 15}};
    if (database != nullptr && services != nullptr && services->ioctl != nullptr) {
        for (auto& w : kWanted) {
            const std::string name(w.name, 2);
            if (database->IsPresentTag(name)) continue;
            ByteVector out;
            if (services->ioctl(w.type, ByteVector(), out) == 0 && out.size() == w.length)
                database->SetTag(Tag::Create(name, out, true));
        }
    }
    debug("Request Tags end");
}

// Builds the data of each entry in order. A constructed entry, or one missing from the database,
// contributes its own value, so its requested length is kept. A found primitive is cut or padded
// to the requested length as its format decides.
ByteVector KernelBase::makeDOLData(std::list<Tag*> entries, bool isDsdol) {
    ByteVector out;
    std::size_t n = 0;
    for (Tag* entry : entries) {
        ++n;
        if (entry == nullptr) continue;
        // n also counts null entries, so last marks the list's final position even when that entry
        // is null.
        const bool last = n == entries.size();
        const std::size_t requested = entry->value.size();
        const std::string name = entry->GetName();
        Tag* found = (entry->IsConstructed() || database == nullptr) ? nullptr : database->FindTag(name);
        if (entry->IsConstructed()) {
            out.insert(out.end(), entry->value.begin(), entry->value.end());
        } else if (found == nullptr) {
            out.insert(out.end(), entry->value.begin(), entry->value.end());
            hex("tag not found: ", name);
        } else {
            hex("tag found: ", name);
            debug("primitive tag\n");
            const ByteVector& data = found->value;
            const std::size_t have = data.size();
            // The major format is the high byte of GetFormat.
            const std::uint16_t major = found->GetFormat() & 0xFF00;
            if (requested == have) {
                LX2_DEBUG("psz = dsz = %d\n", int(have));
                out.insert(out.end(), data.begin(), data.end());
            } else if (requested < have) {
                if (major == TVF_N) {
                    debug("psz < dsz & TVF_MAJOR_CODE\n");
                    // A numeric value keeps its rightmost bytes: 00 00 12 34 cut to 2 gives 12 34.
                    // Any other format keeps the leftmost bytes.
                    out.insert(out.end(), data.end() - std::ptrdiff_t(requested), data.end());
                } else {
                    if (SpdDebugEnabled)
                        lx2_debug_print_helper("psz < dsz & not TVF_N %d, %d\n %04X", int(requested), int(have),
                                               (unsigned short)found->GetFormat());
                    out.insert(out.end(), data.begin(), data.begin() + std::ptrdiff_t(requested));
                }
            } else {
                debug("psz > dsz\n");
                // The last entry of a DSDOL is copied unpadded, so the output is shorter than the
                // DOL asked for.
                if (isDsdol && last) {
                    debug("isdsdol\n");
                    out.insert(out.end(), data.begin(), data.end());
                } else if (major == TVF_N) {
                    debug("TVF_N\n");
                    // Numeric is padded with zeros on the left: 12 34 asked as 4 gives 00 00 12
                    // 34.
                    out.insert(out.end(), requested - have, 0x00);
                    out.insert(out.end(), data.begin(), data.end());
                } else if (major == TVF_CN) {
                    debug("TVF_CN\n");
                    out.insert(out.end(), data.begin(), data.end());
                    // Compressed numeric is padded with FF on the right: 12 34 asked as 4 gives 12
                    // 34 FF FF.
                    out.insert(out.end(), requested - have, 0xFF);
                } else {
                    debug("TVF_OTHER\n");
                    out.insert(out.end(), data.begin(), data.end());
                    out.insert(out.end(), requested - have, 0x00);
                }
            }
        }
        // The data may hold the card's own numbers: whole only at trace.
        if (lx2_trace_enabled()) hex("data: ", out);
        else LX2_DEBUG("data length = %d\n", int(out.size()));
    }
    return out;
}

// Reads the first three bytes as BCD year, month and day. For example, 24 02 29 means 2024, a leap
// year, and is valid. 23 02 29 fails because February 2023 has 28 days.
bool KernelBase::verifyDate(ByteVector date) {
    if (date.size() < 3) return false;
    const int month = bcd(date[1]);
    if (month < 1 || month > 12) return false;
    int year = bcd(date[0]);
    // Two-digit years up to 49 fall in 2000 to 2049, and the rest in 1900 to 1999.
    year += year <= 49 ? 2000 : 1900;
    const int day = bcd(date[2]);
    return day != 0 && day <= daysInMonth(year, month);
}

int KernelBase::daysInMonth(int year, int month) {
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11: return 30;
        // Gregorian leap years: 2000 gives 29 days, 1900 gives 28. A month outside 1 to 12 falls
        // to 31.
        case 2: return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
        default: return 31;
    }
}

// Any missing or invalid date falls back to the current time. A valid one becomes midnight of that
// day in local time, through mktime.
time_t KernelBase::getTransactionDate() {
    Tag* date = database != nullptr ? database->FindTag(k9A) : nullptr;
    if (date == nullptr || date->value.size() != 3) {
        debug("Invalid date");
        return std::time(nullptr);
    }
    const int yy = bcd(date->value[0]);
    const int month = bcd(date->value[1]);
    const int day = bcd(date->value[2]);
    // A year above 99 can only come from a nibble above 9: 0xA5 gives 105.
    if (yy > 99) {
        LX2_DEBUG("invalid year %d", yy);
        return std::time(nullptr);
    }
    if (month < 1 || month > 12) {
        LX2_DEBUG("Invalid month %d", month - 1);
        return std::time(nullptr);
    }
    const int year = yy < 50 ? 2000 + yy : 1900 + yy;
    // Day 0 or 31 April would roll into another month, and the callers
    // compare months.
    if (day < 1 || day > daysInMonth(year, month)) {
        LX2_DEBUG("Invalid day %d", day);
        return std::time(nullptr);
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}
