// The level-1 and terminal function tables through which the kernel stack
// reaches the card and the host. The core fills none of them: the entry
// point copies the facade's (or a host's) tables in before a transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel_core_export.h"

// The byte type shared by every vector-form slot below.
typedef std::vector<std::uint8_t> ByteVector;

// Level 1, byte-vector form. A null entry is not provided.
struct _L1_API {
    int (*open)();
    int (*close)();
    int (*start)();
    int (*stop)();
    int (*probe)();
    int (*poweron)();
    int (*poweroff)();
    int (*settimeout)(int);
    // Sends command to the card; the answer comes back in response.
    int (*apdu)(const ByteVector& command, ByteVector& response);
    int (*beep)(bool);
    int (*setled)(int);
};

// Host services, byte-vector form.
struct _TERMINAL_API {
    // Each host service in this table takes its input and returns its answer as a byte vector.
    ByteVector (*message)(const ByteVector&);
    ByteVector (*advice)(const ByteVector&);
    ByteVector (*referral)(const ByteVector&);
    ByteVector (*onlinerequest)(const ByteVector&);
    ByteVector (*selectaid)(const ByteVector&);
    ByteVector (*getlanguage)(const ByteVector&);
    // The PIN block is written into the second argument; the int is the call's own result.
    int (*get_online_pinblock)(const ByteVector& input, ByteVector& pinBlock, const ByteVector& parameter);
    int (*get_offline_pin)(int type, ByteVector& output, const ByteVector& parameter);
    ByteVector (*reversal)(const ByteVector&);
    ByteVector (*batch)(const ByteVector&);
    ByteVector (*dek)(const ByteVector&);
    void (*outcome)(const ByteVector&);
    // Supplies count random bytes from the host.
    ByteVector (*getrandom)(int count);
    int (*ioctl)(int type, const ByteVector& input, ByteVector& output);
};

// Pointer-and-length twins, same slot order.
struct _L1_API2 {
    int (*open)();
    int (*close)();
    int (*start)();
    int (*stop)();
    int (*probe)();
    int (*poweron)();
    int (*poweroff)();
    int (*settimeout)(int);
    // The answer comes back through response and responseLength rather than through a vector.
    int (*apdu)(const std::uint8_t* command, std::uint32_t commandLength, std::uint8_t* response,
                std::uint32_t* responseLength);
    int (*beep)(bool);
    int (*setled)(int);
};

// advice, referral, onlinerequest, selectaid, getlanguage, reversal, batch and dek get an output
// buffer but no capacity for it; only get_online_pinblock, get_offline_pin and ioctl also receive
// a length pointer.
struct _TERMINAL_API2 {
    int (*message)(const std::uint8_t* input, std::uint32_t length);
    int (*advice)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*referral)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*onlinerequest)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*selectaid)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*getlanguage)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    // parameter8 is passed as a raw pointer with no length.
    int (*get_online_pinblock)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* pinBlock,
                               std::uint32_t* written, const std::uint8_t* parameter8);
    int (*get_offline_pin)(int type, std::uint8_t* output, std::uint32_t* written, const std::uint8_t* parameter8);
    int (*reversal)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*batch)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*dek)(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output);
    int (*outcome)(const std::uint8_t* input, std::uint32_t length);
    int (*getrandom)(std::uint8_t* buffer, int count);
    int (*ioctl)(int type, const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                 std::uint32_t* size);
};

// The contact and contactless readers share one table type. These are filled from outside the core
// before a transaction.
KERNEL_CORE_EXPORT extern _L1_API contact_api;
KERNEL_CORE_EXPORT extern _L1_API contactless_api;
KERNEL_CORE_EXPORT extern _TERMINAL_API terminal_api;
// The pointer-and-length twins of the three tables above.
KERNEL_CORE_EXPORT extern _L1_API2 contact_api2;
KERNEL_CORE_EXPORT extern _L1_API2 contactless_api2;
KERNEL_CORE_EXPORT extern _TERMINAL_API2 terminal_api2;
