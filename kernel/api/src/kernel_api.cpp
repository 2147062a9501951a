/*
 * Exposes the EMV kernel and card reader through one flat set of functions. init must come first:
 * it starts the kernel core, seeds and wires the reader layer, stores the event callbacks in
 * _events and gives the kernel three function tables, for contact, contactless and terminal
 * callbacks. done then releases the reader, the configuration and the logger in turn.
 * Configuration, preprocessing and message calls pass straight to kernel functions. The five
 * payment calls all go through runPayment using the replaceable paymentEntries table, and the
 * reader calls forward to Reader one for one.
 */
#include "kernel_api/kernel_api.h"

#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>

#include "kernel_api/reader.h"
#include "kernel_api/tlv_functions.h"
#include "payment_runner.h"
#include "kernel_entry/entry_api.h"
#include "kernel_entry/payment_api.h"

namespace KernelApi {

// Event callbacks copied in by init or setEvents and read back by getEvents; they stay zeroed
// until one of those runs.
_L2Events _events = {};
// Set to 1 by stopPayment; nothing in this file clears it again.
std::uint8_t CancelFlag = 0;

namespace {
// Handed to the kernel by address in init, so they live at namespace scope rather than as locals
// that would end with the call.
_L1_API contactTable;
_L1_API contactlessTable;
_TERMINAL_API terminalTable;

// Passes a configuration blob to one of the kernel's configure functions as a pointer and an int
// length, and returns that function's code unchanged; an empty blob goes through as length 0.
int configure(int (*function)(const std::uint8_t*, int), const Bytes& data) {
    return function(data.data(), int(data.size()));
}
}  // namespace

// Each step returns at the first non-zero code. A failing emv2_init leaves the reader untouched,
// and a failing Reader::init (for example -8 when random seeding fails) leaves the events and
// tables as they were. Returns 0 only when every step passed.
int init(const _L2Events& events) {
    int rc = emv2_init();
    if (rc != 0) return rc;
    rc = Reader::init();
    if (rc != 0) return rc;
    _events = events;
    lx2_debug_print_helper("EMV setup completed");
    // Reader::init has just installed its own tables through the same setters; these are installed
    // after them and route beep and LEDs through Reader::beep and Reader::setLeds.
    contactTable = _L1_API{Reader::contactOpen,    Reader::contactClose,    Reader::contactStart,
                           Reader::contactStop,    Reader::contactProbe,    Reader::contactPowerOn,
                           Reader::contactPowerOff, Reader::contactSetTimeout, Reader::contactApdu,
                           Reader::beep,           Reader::setLeds};
    set_contact_api(&contactTable);
    // Entries are matched to _TERMINAL_API fields by position, so their order must follow that
    // struct; the slot given nullptr gets no callback.
    terminalTable = _TERMINAL_API{message,  advice, referral, onlineRequest, selectAid, getLanguage, getOnlinePinblock,
                                  nullptr,  reversal, batch,  dek,           outcome,   getRandom,   ioctl};
    set_terminal_api(&terminalTable);
    contactlessTable = _L1_API{Reader::contactlessOpen,    Reader::contactlessClose,    Reader::contactlessStart,
                               Reader::contactlessStop,    Reader::contactlessProbe,    Reader::contactlessPowerOn,
                               Reader::contactlessPowerOff, Reader::contactlessSetTimeout, Reader::contactlessApdu,
                               Reader::beep,               Reader::setLeds};
    set_contactless_api(&contactlessTable);
    return 0;
}

// Runs in the reverse order of init: it frees the random generator, then the kernel's stored
// configuration, then the logger. Events and tables are left as they were set.
void done() {
    Reader::done();
    release_configuration();
    done_lx2_logger();
}

void getEvents(_L2Events& events) { events = _events; }
void setEvents(const _L2Events& events) { _events = events; }

int initLog(int level) { return init_lx2_logger(level); }
int setLogLevel(int level) { return set_log_level(level); }
int setLogType(int type) { return set_log_type(type); }
int contactlessSetLogLevel(int level) { return Reader::contactlessSetLogLevel(level); }
int contactSetLogLevel(int level) { return Reader::contactSetLogLevel(level); }

int configurePublicKeys(const Bytes& data) { return configure(configure_public_keys, data); }
int configureTef(const Bytes& data) { return configure(configure_tef, data); }
int configureVendor(const Bytes& data) { return configure(configure_vendor, data); }
int configureEmvContactless(const Bytes& data) { return configure(configure_emv_contactless, data); }
int configureEmvContact(const Bytes& data) { return configure(configure_emv_contact, data); }

// Negative timeouts are refused with -4 and the stored value is kept. Any other value is stored by
// Reader for later contactlessStop calls, and 0 is returned whatever Reader returns.
int contactlessSetCardRemovalTimeout(int timeout) {
    if (timeout < 0) return -4;
    Reader::contactlessSetCardRemovalTimeout(timeout);
    return 0;
}

// A negative return from the entry function wraps to an unsigned value above the buffer size and
// takes the same branch as an oversize one, so both give an empty outcome body. A return of 120
// instead trims the zeroed buffer to 120 bytes before makeFinalOutcome.
Bytes runPayment(PaymentFunction function, const Bytes& request, bool reportLength) {
    Bytes buffer(kPaymentBufferSize, 0);
    const unsigned written = unsigned(function(request.data(), int(request.size()), buffer.data()));
    unsigned length = written;
    if (written > unsigned(kPaymentBufferSize)) {
        // Converting back to int shows the original signed return in the log, for example -1.
        if (reportLength) lx2_debug_print_helper("Incorrect data length %d", int(written));
        length = 0;
    }
    buffer.resize(length);
    return makeFinalOutcome(buffer);
}

// Entries are in PaymentEntries field order: direct contactless, contactless, contact, then the
// two clean-up functions.
PaymentEntries paymentEntries = {direct_contactless_payment, contactless_payment, contact_payment,
                                 contactless_clean, contact_clean};

// Only the direct contactless payment reports a length above the buffer.
Bytes contactlessKernelPayment(const Bytes& request) {
    return runPayment(paymentEntries.directContactless, request, true);
}
Bytes contactlessPayment(const Bytes& request) { return runPayment(paymentEntries.contactless, request); }
Bytes contactPayment(const Bytes& request) { return runPayment(paymentEntries.contact, request); }
Bytes contactlessClean(const Bytes& request) { return runPayment(paymentEntries.contactlessClean, request); }
Bytes contactClean(const Bytes& request) { return runPayment(paymentEntries.contactClean, request); }

int contactlessPreprocessing(const Bytes& request) { return contactless_preprocessing(request); }
int contactPreprocessing(const Bytes& request) { return contact_preprocessing(request); }
int displayMessage(const Bytes& uiRequestData) { return jibe_message_ex(&uiRequestData); }
void displayMessage(int message, int status) { jibe_message(message, status); }
int setFlags(std::uint8_t flags) { return set_global_flags(flags); }
int emvL2GetVersion() { return L2_get_version(); }
int emvL2GetKernelVersion(std::uint8_t kernelId) { return L2_get_kernel_version(kernelId); }

// Raises CancelFlag first, then asks the kernel to stop; the flag stays raised afterwards.
void stopPayment() {
    CancelFlag = 1;
    stop();
}

int contactlessGetVersion() { return Reader::contactlessGetVersion(); }
int contactlessOpen() { return Reader::contactlessOpen(); }
int contactlessStart() { return Reader::contactlessStart(); }
int contactlessStop() { return Reader::contactlessStop(); }
int contactlessClose() { return Reader::contactlessClose(); }
int contactlessProbe() { return Reader::contactlessProbe(); }
int contactlessSetTimeout(int timeout) { return Reader::contactlessSetTimeout(timeout); }
int contactGetVersion() { return Reader::contactGetVersion(); }
int contactOpen() { return Reader::contactOpen(); }
int contactStart() { return Reader::contactStart(); }
int contactStop() { return Reader::contactStop(); }
int contactClose() { return Reader::contactClose(); }
int contactProbe() { return Reader::contactProbe(); }
int contactSetTimeout(int timeout) { return Reader::contactSetTimeout(timeout); }
// Both LED setters and the beep reach the contactless hardware calls inside Reader.
int readerBeep(bool pay) { return Reader::beep(pay); }
int setEmvLedsState(int leds) { return Reader::setLeds(leds); }
int setLeds(int leds) { return Reader::setLeds(leds); }

}  // namespace KernelApi
