/*
 * Wraps the contact and contactless level-1 reader calls and owns the random generator given to
 * the kernels. init seeds an HMAC-DRBG on SHA-256 from entropySource, then builds the cs and ct
 * function tables from this file's wrappers and hands them to the kernel. done frees the
 * generator, and randomBytes gives nothing until a seeding succeeds. Most wrappers pass codes
 * straight through. Some add debug logs, a single reopen, checks on response length, or the stored
 * card-removal timeout used when stopping contactless.
 */
#include "kernel_api/reader.h"

#include <mbedtls/entropy.h>
#include <mbedtls/hmac_drbg.h>
#include <mbedtls/md.h>

#include <bkr/contact_l1.h>
#include <bkr_contactless_l1.h>
#include <kernel_core/function_tables.h>
#include <kernel_core/logging.h>

#include "kernel_entry/entry_api.h"

namespace KernelApi {
namespace Reader {

// Passed to contactless_stop by contactlessStop; changed only through
// contactlessSetCardRemovalTimeout, which stores any value it is given.
std::int32_t contactlessCardRemovalTimeout = 5000;
mbedtls_entropy_context entropy;
mbedtls_hmac_drbg_context hmac_drbg;
_L1_API cs;
_L1_API ct;

namespace {
// True only between a successful init and done; it stops done from freeing twice and randomBytes
// from drawing on an unseeded generator.
bool seeded = false;
// Five bytes: four letters and the terminating NUL.
const unsigned char kPersonalisation[] = "ZuKA";
}  // namespace

// A pointer so the entropy callback can be swapped; seeding hands the generator whichever function
// is in place at that moment.
int (*entropySource)(void*, unsigned char*, std::size_t) = mbedtls_entropy_func;

int init() {
    // A second init first releases the earlier generator, so seeding always starts from freshly
    // initialised contexts.
    if (seeded) done();
    mbedtls_entropy_init(&entropy);
    mbedtls_hmac_drbg_init(&hmac_drbg);
    const int rc = mbedtls_hmac_drbg_seed(&hmac_drbg, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), entropySource,
                                          &entropy, kPersonalisation, sizeof(kPersonalisation));
    // An unseeded generator would hand the kernels predictable numbers: it
    // gives none until a later seeding succeeds.
    if (rc != 0) {
        mbedtls_hmac_drbg_free(&hmac_drbg);
        mbedtls_entropy_free(&entropy);
        lx2_debug_print_helper("random generator seeding failed %d\n", rc);
        return -8;
    }
    seeded = true;
    cs = _L1_API{contactlessOpen,     contactlessClose,    contactlessStart,      contactlessStop,
                 contactlessProbe,    contactlessPowerOn,  contactlessPowerOff,   contactlessSetTimeout,
                 contactlessApdu,     contactlessBeep,     contactlessSetLed};
    set_contactless_api(&cs);
    ct = _L1_API{contactOpen,    contactClose,    contactStart,      contactStop, contactProbe, contactPowerOn,
                 contactPowerOff, contactSetTimeout, contactApdu, contactBeep, contactSetLed};
    set_contact_api(&ct);
    return 0;
}

void done() {
    if (!seeded) return;
    mbedtls_hmac_drbg_free(&hmac_drbg);
    mbedtls_entropy_free(&entropy);
    seeded = false;
}

// Returns an empty vector when n is 0 or less, before a successful init, or when the generator
// refuses the request, which mbedtls does above its per-request size limit.
Bytes randomBytes(int n) {
    if (n <= 0 || !seeded) return Bytes();
    Bytes out(std::size_t(n), 0);
    if (mbedtls_hmac_drbg_random(&hmac_drbg, out.data(), out.size()) != 0) return Bytes();
    return out;
}

// Returns the value it stored; KernelApi rejects negatives before calling here.
int contactlessSetCardRemovalTimeout(int timeout) {
    contactlessCardRemovalTimeout = timeout;
    return timeout;
}

int contactlessSetLogLevel(int level) { return contactless_set_log_level(std::uint8_t(level)); }
int contactSetLogLevel(int) { return 0; }
int contactlessGetVersion() { return 0; }
int contactGetVersion() { return 0; }

// A -8 from the first open leads to one close and a second open, whose code is returned as it
// stands.
int contactlessOpen() {
    int rc = contactless_open();
    lx2_debug_print_helper("cless open res = %d", rc);
    if (rc == -8) {
        contactless_close();
        rc = contactless_open();
    }
    return rc;
}

int contactlessClose() {
    const int rc = contactless_close();
    lx2_debug_print_helper("cless close res = %d", rc);
    return rc;
}

int contactlessStart() {
    const int rc = contactless_start();
    lx2_debug_print_helper("cless start res = %d", rc);
    return rc;
}

int contactlessStop() {
    const int rc = contactless_stop(contactlessCardRemovalTimeout);
    lx2_debug_print_helper("cless stop res = %d", rc);
    return rc;
}

int contactlessProbe() { return contactless_probe(); }
int contactlessPowerOn() { return contactless_poweron(); }
int contactlessPowerOff() { return contactless_poweroff(); }
int contactlessSetTimeout(int) { return 0; }

// Appends to response without clearing it first, unlike contactApdu. A non-zero reader code is
// returned at once; a reported length of 0 or above the answer buffer gives -11. In both cases
// response is left untouched.
int contactlessApdu(const Bytes& command, Bytes& response) {
    Bytes answer(kContactlessAnswerSize, 0);
    std::uint32_t length = 0;
    const int rc = contactless_apdu(command.data(), std::uint32_t(command.size()), answer.data(), &length);
    if (rc != 0) return rc;
    if (length == 0 || length > kContactlessAnswerSize) return -11;
    response.insert(response.end(), answer.begin(), answer.begin() + length);
    return 0;
}

int contactlessBeep(bool pay) { return contactless_beep(pay); }
int contactlessSetLed(int leds) { return contactless_setled(leds); }

int contactOpen() { return contact_open(); }
int contactClose() { return contact_close(); }

// A positive start code is taken to mean a card answered. Its ATR is then fetched and logged only
// when its length is 1 to 63 bytes, and the start code is returned either way.
int contactStart() {
    const int rc = contact_start();
    lx2_debug_print_helper("contact start = %d", rc);
    if (rc > 0) {
        std::uint8_t atr[kContactAnswerSize] = {};
        int length = 0;
        contact_get_atr(atr, &length);
        if (length >= 1 && length <= 63) lx2_debug_print_hex("atr", atr, unsigned(length));
    }
    return rc;
}

int contactStop() { return contact_stop(); }
int contactProbe() { return contact_probe(); }
int contactPowerOn() { return 0; }
int contactPowerOff() { return 0; }
int contactSetTimeout(int) { return 0; }

// Clears response first, so it is empty after any failure; the reader's code is returned even when
// the length check drops the data.
int contactApdu(const Bytes& command, Bytes& response) {
    response.clear();
    Bytes answer(kContactAnswerSize, 0);
    int length = 0;
    const int rc = contact_apdu(command.data(), int(command.size()), answer.data(), &length);
    // Only lengths the buffer can hold are copied.
    if (rc == 0 && length > 0 && std::size_t(length) <= kContactAnswerSize)
        response.insert(response.end(), answer.begin(), answer.begin() + length);
    return rc;
}

// The beep for both interfaces goes to the contactless hardware, and setting contact LEDs always
// answers -14.
int contactBeep(bool pay) { return contactless_beep(pay); }
int contactSetLed(int) { return -14; }

int beep(bool pay) { return contactless_beep(pay); }
int setLeds(int leds) { return contactless_setled(leds); }

}  // namespace Reader
}  // namespace KernelApi
