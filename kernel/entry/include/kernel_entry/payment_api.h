#pragma once
// Payment interface of the entry point: payments and cleans that copy the
// outcome's BER-TLV into the caller's buffer, stop from another thread,
// messages, card-removal waits, rediscovery and level-1 shortcuts.
//
// Callbacks: while a payment runs, the terminal's callbacks (outcome, data
// exchange, online PIN, authorisation, messages) may come on the paying
// thread as well as on the stack's own threads; none comes once the payment
// has returned. A callback must not wait for the paying thread.
//
// Outcome buffers: `out` must hold kOutcomeCapacity bytes. A longer
// encoding first loses the kernel database export; when still too long
// nothing is written and the result is 0.
#include <atomic>
#include <cstdint>
#include <vector>

#include "kernel_entry_export.h"

class Tag;

constexpr int kOutcomeCapacity = 8196;

extern "C" {
KERNEL_ENTRY_EXPORT int direct_contactless_payment(const std::uint8_t* data, int len, std::uint8_t* out);
KERNEL_ENTRY_EXPORT int contactless_payment(const std::uint8_t* data, int len, std::uint8_t* out);
KERNEL_ENTRY_EXPORT int contact_payment(const std::uint8_t* data, int len, std::uint8_t* out);
KERNEL_ENTRY_EXPORT int contactless_clean(const std::uint8_t* data, int len, std::uint8_t* out);
KERNEL_ENTRY_EXPORT int contact_clean(const std::uint8_t* data, int len, std::uint8_t* out);

KERNEL_ENTRY_EXPORT void stop();
KERNEL_ENTRY_EXPORT void jibe_message(int message, int status);
KERNEL_ENTRY_EXPORT int set_global_flags(int flags);
KERNEL_ENTRY_EXPORT void detect_contactless_card_removal();
KERNEL_ENTRY_EXPORT void detect_contact_card_removal();

KERNEL_ENTRY_EXPORT int open_contact();
KERNEL_ENTRY_EXPORT int open_contactless();
KERNEL_ENTRY_EXPORT int probe_contact();
KERNEL_ENTRY_EXPORT int probe_contactless();
KERNEL_ENTRY_EXPORT int start_contact();
KERNEL_ENTRY_EXPORT int start_contactless();
KERNEL_ENTRY_EXPORT int stop_contact();
KERNEL_ENTRY_EXPORT int stop_contactless();
KERNEL_ENTRY_EXPORT int close_contact();
KERNEL_ENTRY_EXPORT int close_contactless();
KERNEL_ENTRY_EXPORT int field_on();
KERNEL_ENTRY_EXPORT int field_off();
KERNEL_ENTRY_EXPORT int setled(int leds);
KERNEL_ENTRY_EXPORT int discover();

KERNEL_ENTRY_EXPORT extern int _global_flags;
KERNEL_ENTRY_EXPORT extern std::atomic<std::uint8_t> stop_discover;

// -1 unless the vector holds exactly 22 bytes; else shows it and returns 0.
KERNEL_ENTRY_EXPORT int jibe_message_ex(const std::vector<std::uint8_t>* message);
// Passes the DF8116 TLV to the terminal table's message entry.
KERNEL_ENTRY_EXPORT void DisplayMessage(Tag* dF8116);
// True when a card answers the probe within 30 s; ends on probe result 3
// or on stop().
KERNEL_ENTRY_EXPORT bool rediscover_contactless();
// A canned END APPLICATION outcome tree's BER-TLV, by error kind. An
// unmangled name with a C++ result, as the others take C++ arguments.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
KERNEL_ENTRY_EXPORT std::vector<std::uint8_t> l2_get_outcome(int type);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
// True for an END APPLICATION outcome with a level-1 error.
KERNEL_ENTRY_EXPORT bool L1_error(Tag* const& outcome);
}
