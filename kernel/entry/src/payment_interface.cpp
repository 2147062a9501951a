/*
 * Provides the C entry points the terminal calls for payments, clean requests, card-layer control
 * and messages. A payment call builds a request tree from the caller's bytes, installs the
 * processes of one interface (1 for contact, 2 for contactless) through `m_pmgr`, and copies the
 * encoded outcome into `out`. It then ends the transaction with `Done` and `clearPool`. The
 * contactless entries add second-tap and restart handling and run under `guarded`, so nothing
 * thrown reaches the caller. Card-layer calls go through `contact_api` and `contactless_api`, and
 * a missing entry gives -8. `_global_flags` enables the card-removal waits, and `stop_discover`
 * ends the polling loops.
 */
#include "kernel_entry/payment_api.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>

#include "process_contact_s.h"
#include "process_m.h"
#include "process_manager.h"
#include "records.h"

namespace tags = entry::tags;
namespace records = entry::records;

// Bit 2 enables the wait for contactless card removal, and bit 1 enables the wait for contact card
// removal. `set_global_flags` replaces the whole value.
int _global_flags = 0;
// Set to 1 by `stop` and cleared to 0 when `discover` and `rediscover_contactless` begin. Their
// polling loops check it on each pass.
std::atomic<std::uint8_t> stop_discover{0};

namespace {

typedef std::vector<std::uint8_t> Bytes;

// Only `stop` takes this lock in the code here, so it serializes stop requests with each other.
std::mutex _mgr_lock;
const std::string kDatabaseExport("!");

// The request tree from the caller's bytes; null when they do not parse.
Tag* makeRequest(const std::string& name, const std::uint8_t* data, int len) {
    // A zero length builds an empty tree without touching `data`, so null data is accepted there.
    // A negative length, or null data with a positive length, gives null.
    if (len < 0 || (data == nullptr && len > 0)) return nullptr;
    if (len == 0) return Tag::Create(name, true);
    return Tag::Create(name, data, std::uint32_t(len), true);
}

// Copies the outcome's encoding into `out` (kOutcomeCapacity bytes). An
// encoding that does not fit loses the database export first; when it
// still does not fit nothing is written.
int copyOutcome(Tag* outcome, std::uint8_t* out) {
    if (outcome == nullptr || out == nullptr) return 0;
    // Written in place, sized once per try: no copy of the encoding on the way.
    const std::uint32_t capacity = std::uint32_t(kOutcomeCapacity);
    // A returned size above the capacity means the encoding did not fit. The second try reuses the
    // same buffer after the export has been removed.
    std::uint32_t size = outcome->EncodeTo(out, capacity);
    if (size > capacity) {
        outcome->Remove(kDatabaseExport);
        size = outcome->EncodeTo(out, capacity);
        if (size > capacity) {
            LX2_DEBUG("outcome of %d bytes does not fit\n", int(size));
            return 0;
        }
    }
    return int(size);
}

// Releases the installed processes, then clears the tag pool. Every payment entry ends with these
// two calls, so no tree from one request is left for the next.
void endTransaction() {
    m_pmgr.Done();
    Tag::clearPool();
}

// Installs the processes of one interface and runs the request to its
// outcome. Null when no main process is installed for the interface.
Tag* runPayment(int type, Tag* request) {
    // `Init` must come before the check, because it installs the processes that
    // `m_pm.slot(PROCESS_M)` looks up.
    m_pmgr.Init(type);
    if (m_pm.slot(PROCESS_M) == nullptr) {
        LX2_DEBUG("no main process for interface %d\n", type);
        return nullptr;
    }
    return m_pmgr.payment(request);
}

void showRecord(const Bytes& record) { jibe_message_ex(&record); }

// What the exception being handled says, whatever was thrown.
std::string describeCurrent() {
    // Rethrows the exception currently being handled to inspect its type. It works only inside a
    // catch block, which is where `guarded` calls it.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (int code) {
        return "int " + std::to_string(code);
    } catch (...) {
        return "unknown exception";
    }
}

// Runs a payment behind the C interface, which lets no exception through:
// whatever the payment throws ends its transaction and gives 0.
template <class Payment>
int guarded(const char* failure, Payment payment) {
    // Returns the payment's own count on success. On any throw it logs, ends the transaction and
    // returns 0.
    try {
        return payment();
    } catch (...) {
        LX2_DEBUG("%s", failure);
        LX2_DEBUG("ex = %s\n", describeCurrent().c_str());
        endTransaction();
        return 0;
    }
}

// -8 marks a missing card-layer entry. `setled` uses the same value when neither table has an LED
// entry.
int callL1(int (*entry)()) { return entry != nullptr ? entry() : -8; }

}  // namespace

extern "C" {

// A single pass on the contactless interface with no second tap and no restart. The card-removal
// wait runs before the outcome is copied, whether or not there is an outcome.
int direct_contactless_payment(const std::uint8_t* data, int len, std::uint8_t* out) {
    LX2_DEBUG("Core build: %s %s\n", __DATE__, __TIME__);
    LX2_DEBUG("kernel contactless payment\n");
    return guarded("direct payment fatal error:\n", [&] {
        Tag* request = makeRequest(tags::kFF7C, data, len);
        Tag* outcome = request != nullptr ? runPayment(2, request) : nullptr;
        detect_contactless_card_removal();
        if (outcome == nullptr) {
            LX2_DEBUG("payment returns null\n");
            endTransaction();
            return 0;
        }
        const int n = copyOutcome(outcome, out);
        // The same two steps as `endTransaction`, with logging between them.
        m_pmgr.Done();
        LX2_DEBUG("DIRECT PAYMENT END-4\n");
        Tag::clearPool();
        LX2_DEBUG("DIRECT PAYMENT END-5\n");
        LX2_DEBUG_TLV("kernel response = ", out, std::size_t(n));
        return n;
    });
}

// The outer loop runs again only after a restart at B with a successful rediscovery. Each pass
// rebuilds the request from the same caller bytes. Every other path returns from inside the loop.
int contactless_payment(const std::uint8_t* data, int len, std::uint8_t* out) {
    LX2_DEBUG("Core build: %s %s\n", __DATE__, __TIME__);
    LX2_DEBUG("contactless payment\n");
    // Declared outside the lambda and captured by reference, so once a second tap has happened it
    // stays true across restart passes.
    bool secondTap = false;
    return guarded("contactless_payment fatal error:\n", [&] {
        for (;;) {
            // 2. The caller's request.
            Tag* request = makeRequest(tags::kFF7C, data, len);
            if (request == nullptr) return 0;
            // Kept from the request to fill the amount and currency of the restart message below.
            Tag* amount = request->Find(tags::k9F02);
            Tag* currency = request->Find(tags::k5F2A);
            LX2_DEBUG("begin payment\n");
            Tag* first = runPayment(2, request);
            LX2_DEBUG("end payment\n");
            // The first outcome's DF8129 is taken before the second tap. The tap changes `first`
            // only inside its FF8106.
            Tag* firstOps = first != nullptr ? first->Find(tags::kDF8129) : nullptr;
            // 3. Second tap.
            Tag* secondTapRequest = first != nullptr ? first->Find(tags::kFF6A) : nullptr;
            if (secondTapRequest != nullptr) {
                secondTap = true;
                // Each pass ends the first run's processes, waits for removal, and cycles the
                // field. It then rediscovers and runs the second-tap request. It repeats only when
                // the second outcome asks for a start at B. A field start failure, failed
                // rediscovery or missing DF8129 ends it.
                for (;;) {
                    m_pmgr.Done();
                    detect_contactless_card_removal();
                    if (contactless_api.stop != nullptr) contactless_api.stop();
                    if (callL1(contactless_api.start) != 0) break;
                    jibe_message(0x21, 2);
                    if (!rediscover_contactless()) break;
                    Tag* second = runPayment(2, secondTapRequest);
                    Tag* ops = second != nullptr ? second->Find(tags::kDF8129) : nullptr;
                    if (ops == nullptr) break;
                    if (ops->value.size() > 1 && (ops->value[1] >> 4) == records::kStartB) continue;
                    // Tag 9F5B from the second outcome replaces any earlier copy in the first
                    // outcome's FF8106, which is created when absent. This way the first outcome
                    // carries it to the caller.
                    if (Tag* scripts = second->Find(entry::tagName({0x9F, 0x5B}))) {
                        Tag* dd = first->Find(tags::kFF8106);
                        if (dd == nullptr) dd = first->Add(tags::kFF8106, true);
                        dd->Remove(scripts->GetName());
                        dd->Add(scripts);
                    }
                    break;
                }
            }
            // 4. Restart at B.
            if (firstOps != nullptr && firstOps->value.size() >= 8 && (firstOps->value[1] >> 4) == records::kStartB) {
                LX2_DEBUG("restart field\n");
                bool restarted = true;
                // 0xFF in byte 6 turns the field off before it is started again. Any other value
                // only starts it.
                if (firstOps->value[6] == 0xFF) {
                    const int stopped = callL1(contactless_api.stop);
                    LX2_DEBUG("stop field %d\n", stopped);
                }
                const int started = callL1(contactless_api.start);
                LX2_DEBUG("start field %d\n", started);
                if (started != 0) {
                    LX2_DEBUG("start b. failed to restart field\n");
                    restarted = false;
                }
                if (restarted) {
                    LX2_DEBUG("dbg-1\n");
                    // A message record is built here only when the top two bits of byte 4 are
                    // clear. For example, 0x3F builds one and 0x40 does not.
                    if ((firstOps->value[4] & 0xC0) == 0) {
                        LX2_DEBUG("no message\n");
                        Bytes ui(records::kUserInterfaceRequestSize, 0);
                        ui[0] = 0x15;
                        ui[1] = 0x02;
                        // The amount goes into bytes 14 to 19, and byte 13 is set, only when it
                        // has exactly 6 bytes. The currency fills bytes 20 and 21 only at exactly
                        // 2 bytes. Otherwise those two bytes get the fixed pair below.
                        if (amount != nullptr && amount->value.size() == 6) {
                            std::copy(amount->value.begin(), amount->value.end(), ui.begin() + 14);
                            ui[13] = 0x10;
                        }
                        if (currency != nullptr && currency->value.size() == 2) {
                            ui[20] = currency->value[0];
                            ui[21] = currency->value[1];
                        } else {
                            ui[20] = 0x06;
                            ui[21] = 0x43;
                        }
                        LX2_DEBUG("send restart message2 %02X\n", ui[0]);
                        showRecord(ui);
                    }
                    LX2_DEBUG("rediscover\n");
                    // A found card ends this transaction and starts the outer loop again with a
                    // new request.
                    if (rediscover_contactless()) {
                        endTransaction();
                        continue;
                    }
                    LX2_DEBUG("rediscover is failed\n");
                    // The outcome is changed in place, so the copy below passes the rewritten
                    // first two bytes to the caller.
                    if (firstOps->value[0] == 0x70) {
                        firstOps->value[0] = 0x40;
                        firstOps->value[1] = 0xF0;
                    }
                }
            }
            // 5. The first outcome's message again after a second tap.
            if (secondTap && first != nullptr) {
                if (Tag* ui = first->Find(tags::kDF8116)) showRecord(ui->value);
            }
            detect_contactless_card_removal();
            // 0 when there is no first outcome or its encoding cannot fit even without the export.
            const int n = copyOutcome(first, out);
            if (n > 0) LX2_DEBUG_TLV("resp x = ", out, std::size_t(n));
            endTransaction();
            return n;
        }
    });
}

// Order: show the message, run interface 1, stop the contact field, wait for removal, copy the
// outcome, end the transaction. This entry has no `guarded` wrapper.
int contact_payment(const std::uint8_t* data, int len, std::uint8_t* out) {
    jibe_message(0x16, 3);
    Tag* request = makeRequest(tags::kFF7C, data, len);
    Tag* outcome = request != nullptr ? runPayment(1, request) : nullptr;
    if (contact_api.stop != nullptr) contact_api.stop();
    detect_contact_card_removal();
    LX2_DEBUG("contact card removal passed\n");
    const int n = copyOutcome(outcome, out);
    endTransaction();
    if (outcome != nullptr) LX2_DEBUG("exit contact payment\n");
    return n;
}

// A clean request is a CLEAN tree run through the same process setup as a payment on interface 2.
int contactless_clean(const std::uint8_t* data, int len, std::uint8_t* out) {
    return guarded("clean fatal error:\n", [&] {
        Tag* request = makeRequest(tagname::CLEAN, data, len);
        Tag* outcome = request != nullptr ? runPayment(2, request) : nullptr;
        if (outcome == nullptr) LX2_DEBUG("rsp = NULL\n");
        const int n = copyOutcome(outcome, out);
        endTransaction();
        return n;
    });
}

int contact_clean(const std::uint8_t* data, int len, std::uint8_t* out) {
    Tag* request = makeRequest(tagname::CLEAN, data, len);
    Tag* outcome = request != nullptr ? runPayment(1, request) : nullptr;
    if (outcome == nullptr) LX2_DEBUG("rsp = NULL\n");
    const int n = copyOutcome(outcome, out);
    endTransaction();
    return n;
}

void stop() {
    std::lock_guard<std::mutex> lock(_mgr_lock);
    LX2_DEBUG("BEGIN STOP SIGNAL\n");
    // The flag is set before `SendStop` so that any running discover or rediscover loop also ends.
    stop_discover = 1;
    m_pmgr.SendStop();
    LX2_DEBUG("END STOP SIGNAL\n");
}

void jibe_message(int message, int status) {
    // A message is a full `kUserInterfaceRequestSize` record with only its first two bytes set, so
    // `jibe_message_ex` accepts its size.
    Bytes ui(records::kUserInterfaceRequestSize, 0);
    ui[0] = std::uint8_t(message);
    ui[1] = std::uint8_t(status);
    showRecord(ui);
}

int set_global_flags(int flags) {
    _global_flags = flags;
    return flags;
}

void detect_contactless_card_removal() {
    LX2_DEBUG("detect contactless card removal %d\n", _global_flags);
    // Probe result 0 means the card is still there. The loop polls with no pause until that
    // changes, showing one message at the start of the wait and another at the end.
    if ((_global_flags & 2) == 0 || contactless_api.probe == nullptr) return;
    bool shown = false;
    while (contactless_api.probe() == 0) {
        if (!shown) {
            jibe_message(0x10, 0xFF);
            shown = true;
        }
    }
    if (shown) jibe_message(0x1E, 0xFF);
}

void detect_contact_card_removal() {
    // The same line as the contactless wait.
    LX2_DEBUG("detect contactless card removal %d\n", _global_flags);
    if ((_global_flags & 1) == 0 || contact_api.probe == nullptr) return;
    bool shown = false;
    while (contact_api.probe() == 0) {
        if (!shown) {
            jibe_message(0x10, 0xFF);
            shown = true;
        }
    }
    if (shown) jibe_message(0x1E, 0xFF);
}

int open_contact() {
    LX2_DEBUG("open contact\n");
    if (contact_api.open == nullptr) LX2_DEBUG("Contact api is not initialized\n");
    return callL1(contact_api.open);
}
int open_contactless() {
    LX2_DEBUG("open contactless interface\n");
    if (contactless_api.open == nullptr) LX2_DEBUG("Contactless api is not initialized\n");
    return callL1(contactless_api.open);
}
int probe_contact() { return callL1(contact_api.probe); }
int probe_contactless() { return callL1(contactless_api.probe); }
int start_contact() { return callL1(contact_api.start); }
int start_contactless() { return callL1(contactless_api.start); }
int stop_contact() { return callL1(contact_api.stop); }
int stop_contactless() { return callL1(contactless_api.stop); }
int close_contact() { return callL1(contact_api.close); }
int close_contactless() { return callL1(contactless_api.close); }
int field_on() { return callL1(contactless_api.poweron); }
int field_off() { return callL1(contactless_api.poweroff); }
int setled(int leds) {
    // The contactless LED entry wins when both tables have one.
    if (contactless_api.setled != nullptr) return contactless_api.setled(leds);
    if (contact_api.setled != nullptr) return contact_api.setled(leds);
    return -8;
}

int discover() {
    stop_discover = 0;
    // Returns 0 when a card is found, or the last probe result when the loop ends. It returns 100
    // with no probe entry, or when stop was already set and no probe ran. The limit compares whole
    // seconds using `<= 30`, so polling can go on until just under 31 seconds.
    if (contactless_api.probe == nullptr) return 100;
    const auto start = std::chrono::steady_clock::now();
    int res = 100;
    while (stop_discover == 0 &&
           std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() <= 30) {
        res = contactless_api.probe();
        if (res == 0) break;
    }
    return res;
}

}  // extern "C"

int jibe_message_ex(const std::vector<std::uint8_t>* message) {
    // Only a record of exactly `kUserInterfaceRequestSize` bytes is shown. Any other size, or
    // null, gives -1 without calling the host.
    if (message == nullptr || message->size() != records::kUserInterfaceRequestSize) return -1;
    // Freed even when the host's message entry throws.
    const std::unique_ptr<Tag> ui(Tag::Create(tags::kDF8116, *message, false));
    DisplayMessage(ui.get());
    return 0;
}

void DisplayMessage(Tag* dF8116) {
    if (dF8116 == nullptr || terminal_api.message == nullptr) return;
    // The host gets the complete DF8116 TLV, not just its value.
    const Bytes tlv = dF8116->GetTLV();
    LX2_DEBUG_HEX("MESSAGE TLV:", tlv.data(), unsigned(tlv.size()));
    terminal_api.message(tlv);
    LX2_DEBUG("MESSAGE PROCESSED\r\n");
}

bool rediscover_contactless() {
    const auto start = std::chrono::steady_clock::now();
    // LED state 2 is set before polling starts.
    if (contactless_api.setled != nullptr) contactless_api.setled(2);
    stop_discover = 0;
    LX2_DEBUG("rediscover contactless\n");
    bool found = false, shown = false;
    int res = 100;
    // Without a probe entry no card can be found.
    while (contactless_api.probe != nullptr) {
        if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() > 30) {
            LX2_DEBUG("rediscover timeout\n");
            break;
        }
        // The loop ends on 0 (found), on 3, on a stop request, or after more than 30 seconds. A
        // result of -13 shows a message once, and a closing message follows when the loop ends.
        res = contactless_api.probe();
        if (res == 0) {
            found = true;
            break;
        }
        if (res == 3) break;
        if (res == -13 && !shown) {
            jibe_message(0x19, 2);
            shown = true;
        }
        if (stop_discover != 0) break;
    }
    if (shown) jibe_message(0x1E, 2);
    LX2_DEBUG("res = %d found = %d, cd = %d\n", res, int(found), int(stop_discover));
    return found;
}

std::vector<std::uint8_t> l2_get_outcome(int type) {
    Bytes error;
    // Each outcome type selects a fixed DF8115 error value, and any unlisted type uses the
    // default. The tree is built unpooled, encoded and deleted here, so the caller gets only
    // bytes.
    switch (type) {
    case 2: error = {0x00, 0x00, 0x02, 0x00, 0x00, 0xFF}; break;
    case 4: error = {0x00, 0x0A, 0x00, 0x00, 0x00, 0xFF}; break;
    case 1: error = {0x01, 0x00, 0x00, 0x00, 0x00, 0xFF}; break;
    case 3: error = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFF}; break;
    default: error = {0x03, 0x00, 0x00, 0x00, 0x00, 0xFF}; break;
    }
    Tag* out = Tag::Create(tagname::OUT, false);
    out->Add(tags::kDF8129, records::kEndApplicationOutcome, false);
    out->Add(tags::kFF8106, false)->Add(tags::kDF8115, error, false);
    const Bytes tlv = out->GetTLV();
    delete out;
    return tlv;
}

bool L1_error(Tag* const& outcome) {
    if (outcome == nullptr) return false;
    Tag* ops = outcome->Find(tags::kDF8129);
    Tag* dd = outcome->Find(tags::kFF8106);
    Tag* errors = dd != nullptr ? dd->Find(tags::kDF8115) : nullptr;
    // True only when DF8129 starts with 0x40 and the first byte of the DF8115 in FF8106 is
    // nonzero. A missing outcome, part or byte gives false.
    return ops != nullptr && !ops->value.empty() && ops->value[0] == 0x40 && errors != nullptr &&
           !errors->value.empty() && errors->value[0] != 0;
}
