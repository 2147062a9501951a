// Adapter tables: vector-form level-1 and terminal tables whose entries call
// the caller's pointer-and-length tables. Every copy into a vector is bounded
// by the buffer the adapter handed out, whatever length the callee reports.
#include <memory>
#include <new>

#include <kernel_core/logging.h>

#include "kernel_entry/entry_api.h"

namespace {

typedef std::vector<std::uint8_t> Bytes;

// Sizes of the answer buffers the adapters hand to the callees; each bounds how much of an answer
// is ever copied back.
constexpr std::uint32_t kContactApduBuffer = 1024;
constexpr std::uint32_t kContactlessApduBuffer = 512;
constexpr int kHostBuffer = 8192;
constexpr int kOnlineBuffer = 4096;
constexpr std::uint32_t kIoctlBuffer = 8192;
constexpr std::uint32_t kIoctlMaxBuffer = 65536;
constexpr int kMaxRandom = 65536;

// Sends one command through a level-1 table's apdu entry into a zeroed buffer of room bytes. A
// missing entry gives -1 and a buffer that cannot be allocated gives 0; both leave the response
// empty.
int apdu(const _L1_API2& api, std::uint32_t room, const Bytes& command, Bytes& response) {
    response.clear();
    if (api.apdu == nullptr) return -1;
    // An answer buffer that cannot be had is an empty answer, not an
    // exception through the kernel's level-1 call.
    const std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[room]());
    if (!buffer) return 0;
    std::uint32_t length = 0;
    const int rc = api.apdu(command.data(), static_cast<std::uint32_t>(command.size()), buffer.get(), &length);
    // The answer is kept only when both the return code and the reported length fit the buffer.
    // Otherwise the response stays empty, but rc is still passed through, so a caller can see a
    // nonnegative code with no data.
    if (rc >= 0 && static_cast<std::uint32_t>(rc) <= room && length <= room)
        response.assign(buffer.get(), buffer.get() + length);
    return rc;
}

// Runs one terminal host callback with a zeroed output buffer of room bytes and takes its return
// value as the answer length.
Bytes hostCall(int (*entry)(const std::uint8_t*, std::uint32_t, std::uint8_t*), int room, const Bytes& in) {
    if (entry == nullptr) return {};
    Bytes buffer(static_cast<std::size_t>(room), 0x00);
    const int n = entry(in.data(), static_cast<std::uint32_t>(in.size()), buffer.data());
    // A null callback, a negative return or a length above room all give an empty answer, so
    // failure and an empty reply look the same to the caller.
    if (n < 0 || n > room) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// Any parameter that is not exactly 8 bytes is replaced by 8 zero bytes, so the callee can always
// read 8 bytes from it.
Bytes parameter8(const Bytes& p) { return p.size() == 8 ? p : Bytes(8, 0x00); }

// Defines rc_<table>_<name>, which forwards a call with no arguments to the stored table; an unset
// entry answers -1.
#define ZU_L1_FORWARD(table, name)                                   \
    int rc_##table##_##name() { return table##_api2.name ? table##_api2.name() : -1; }

ZU_L1_FORWARD(contact, open)
ZU_L1_FORWARD(contact, close)
ZU_L1_FORWARD(contact, start)
ZU_L1_FORWARD(contact, stop)
ZU_L1_FORWARD(contact, probe)
ZU_L1_FORWARD(contact, poweron)
ZU_L1_FORWARD(contact, poweroff)
ZU_L1_FORWARD(contactless, open)
ZU_L1_FORWARD(contactless, close)
ZU_L1_FORWARD(contactless, start)
ZU_L1_FORWARD(contactless, stop)
ZU_L1_FORWARD(contactless, probe)
ZU_L1_FORWARD(contactless, poweron)
ZU_L1_FORWARD(contactless, poweroff)
#undef ZU_L1_FORWARD

int rc_contact_settimeout(int ms) { return contact_api2.settimeout ? contact_api2.settimeout(ms) : -1; }
int rc_contactless_settimeout(int ms) { return contactless_api2.settimeout ? contactless_api2.settimeout(ms) : -1; }
int rc_contact_beep(bool on) { return contact_api2.beep ? contact_api2.beep(on) : -1; }
int rc_contactless_beep(bool on) { return contactless_api2.beep ? contactless_api2.beep(on) : -1; }
int rc_contact_setled(int leds) { return contact_api2.setled ? contact_api2.setled(leds) : -1; }
int rc_contactless_setled(int leds) { return contactless_api2.setled ? contactless_api2.setled(leds) : -1; }

int rc_contact_apdu(const Bytes& command, Bytes& response) {
    return apdu(contact_api2, kContactApduBuffer, command, response);
}

int rc_contactless_apdu(const Bytes& command, Bytes& response) {
    LX2_DEBUG("api2.apdu is set to %d. req size = %d", contactless_api2.apdu != nullptr ? 1 : 0,
              static_cast<int>(command.size()));
    return apdu(contactless_api2, kContactlessApduBuffer, command, response);
}

// The message callback gives no data back, so this entry always answers with an empty vector.
Bytes rc_message(const Bytes& in) {
    if (terminal_api2.message != nullptr) terminal_api2.message(in.data(), static_cast<std::uint32_t>(in.size()));
    return {};
}

void rc_outcome(const Bytes& in) {
    if (terminal_api2.outcome != nullptr) terminal_api2.outcome(in.data(), static_cast<std::uint32_t>(in.size()));
}

Bytes rc_advice(const Bytes& in) { return hostCall(terminal_api2.advice, kHostBuffer, in); }
Bytes rc_referral(const Bytes& in) { return hostCall(terminal_api2.referral, kHostBuffer, in); }
Bytes rc_selectaid(const Bytes& in) { return hostCall(terminal_api2.selectaid, kHostBuffer, in); }
Bytes rc_reversal(const Bytes& in) { return hostCall(terminal_api2.reversal, kHostBuffer, in); }
Bytes rc_batch(const Bytes& in) { return hostCall(terminal_api2.batch, kHostBuffer, in); }
Bytes rc_dek(const Bytes& in) { return hostCall(terminal_api2.dek, kHostBuffer, in); }
Bytes rc_onlinerequest(const Bytes& in) { return hostCall(terminal_api2.onlinerequest, kOnlineBuffer, in); }

Bytes rc_getlanguage(const Bytes& in) {
    LX2_DEBUG_HEX("LANG REQUEST", in.data(), static_cast<unsigned>(in.size()));
    return hostCall(terminal_api2.getlanguage, kHostBuffer, in);
}

// Returns 2 when no callback is set or when the callee wrote anything other than exactly 8 bytes;
// a nonzero callee code is passed through. The block is appended to pinBlock rather than replacing
// its contents.
int rc_get_online_pinblock(const Bytes& input, Bytes& pinBlock, const Bytes& parameter) {
    if (terminal_api2.get_online_pinblock == nullptr) return 2;
    std::uint8_t buffer[8] = {0};
    std::uint32_t written = 0;
    const Bytes p = parameter8(parameter);
    const int rc = terminal_api2.get_online_pinblock(input.data(), static_cast<std::uint32_t>(input.size()), buffer,
                                                     &written, p.data());
    if (rc != 0) return rc;
    if (written != 8) return 2;
    pinBlock.insert(pinBlock.end(), buffer, buffer + 8);
    return 0;
}

// Unlike the online PIN block, any written length from 0 to 8 is accepted here and appended to
// output.
int rc_get_offline_pin(int type, Bytes& output, const Bytes& parameter) {
    if (terminal_api2.get_offline_pin == nullptr) return 2;
    std::uint8_t buffer[8] = {0};
    std::uint32_t written = 0;
    const Bytes p = parameter8(parameter);
    const int rc = terminal_api2.get_offline_pin(type, buffer, &written, p.data());
    if (rc != 0) return rc;
    if (written > 8) return 2;
    output.insert(output.end(), buffer, buffer + written);
    return 0;
}

// Requests outside 1..65536 bytes give an empty vector, and so does a callback whose return is not
// exactly n.
Bytes rc_getrandom(int n) {
    LX2_DEBUG("rc_getrandom size = %d", n);
    if (terminal_api2.getrandom == nullptr || n <= 0 || n > kMaxRandom) return {};
    Bytes buffer(static_cast<std::size_t>(n), 0x00);
    const int rc = terminal_api2.getrandom(buffer.data(), n);
    LX2_DEBUG("rc_getrandom code = %d", rc);
    return rc == n ? buffer : Bytes{};
}

// The call starts with an 8192-byte buffer and size used in both directions: the callee writes
// into size either what it produced or, with -2, what it needs.
int rc_ioctl(int type, const Bytes& in, Bytes& out) {
    out.clear();
    if (terminal_api2.ioctl == nullptr) return -1;
    Bytes buffer(kIoctlBuffer, 0x00);
    std::uint32_t size = kIoctlBuffer;
    int rc = terminal_api2.ioctl(type, in.data(), static_cast<std::uint32_t>(in.size()), buffer.data(), &size);
    if (rc == -2 && size > buffer.size()) {
        // The callee asks for a larger buffer: grow once, within a bound.
        if (size > kIoctlMaxBuffer) return rc;
        buffer.assign(size, 0x00);
        rc = terminal_api2.ioctl(type, in.data(), static_cast<std::uint32_t>(in.size()), buffer.data(), &size);
    }
    // Data is copied only when size fits the buffer now held, so a report that is still too large
    // after the retry leaves out empty while rc is returned. A -2 asking for more than 65536 bytes
    // has already returned with out cleared.
    if (size > 0 && size <= buffer.size()) out.assign(buffer.begin(), buffer.begin() + size);
    return rc;
}

}  // namespace

extern "C" {

// These tables are installed by the set_*_api2 functions below. Aggregate initialisation matches
// by position, so the order of the adapters must follow the field order of _L1_API and
// _TERMINAL_API.
_L1_API contact_api_converter = {rc_contact_open,     rc_contact_close,    rc_contact_start,
                                 rc_contact_stop,     rc_contact_probe,    rc_contact_poweron,
                                 rc_contact_poweroff, rc_contact_settimeout, rc_contact_apdu,
                                 rc_contact_beep,     rc_contact_setled};
_L1_API contactless_api_converter = {rc_contactless_open,       rc_contactless_close,   rc_contactless_start,
                                     rc_contactless_stop,       rc_contactless_probe,   rc_contactless_poweron,
                                     rc_contactless_poweroff,   rc_contactless_settimeout, rc_contactless_apdu,
                                     rc_contactless_beep,       rc_contactless_setled};
_TERMINAL_API terminal_api_converter = {rc_message,   rc_advice,          rc_referral,
                                        rc_onlinerequest, rc_selectaid,   rc_getlanguage,
                                        rc_get_online_pinblock, rc_get_offline_pin, rc_reversal,
                                        rc_batch,     rc_dek,             rc_outcome,
                                        rc_getrandom, rc_ioctl};

// The caller's table is copied by value before the adapter is installed, so it need not outlive
// the call. A null table changes nothing, neither the stored table nor the installed adapter.
void set_contact_api2(const _L1_API2* api) {
    if (api == nullptr) return;
    contact_api2 = *api;
    set_contact_api(&contact_api_converter);
}

void set_contactless_api2(const _L1_API2* api) {
    if (api == nullptr) return;
    // setled(1) is called on the incoming table before it is stored, so it reaches the new driver
    // and not the previous one.
    if (api->setled != nullptr) api->setled(1);
    contactless_api2 = *api;
    set_contactless_api(&contactless_api_converter);
}

void set_terminal_api2(const _TERMINAL_API2* api) {
    if (api == nullptr) return;
    terminal_api2 = *api;
    set_terminal_api(&terminal_api_converter);
}

// These return the stored tables by value, so a caller cannot alter the tables the adapters call.
_L1_API2 crt_get_contact_api2() { return contact_api2; }
_L1_API2 crt_get_contactless_api2() { return contactless_api2; }
_TERMINAL_API2 crt_get_terminal_api2() { return terminal_api2; }

}  // extern "C"
