#pragma once
// The level-1 and terminal function tables through which the entry point
// reaches the card and the host. Entries take and return byte vectors; an
// unset (null) entry is skipped or answered with a neutral value by the
// caller.
#include <cstdint>
#include <vector>

#include "kernel_entry_export.h"

typedef std::vector<std::uint8_t> L2Bytes;

struct _L1_API {
    int (*open)();
    int (*close)();
    int (*start)();
    int (*stop)();
    int (*probe)();
    int (*poweron)();
    int (*poweroff)();
    int (*settimeout)(int ms);
    int (*apdu)(const L2Bytes& command, L2Bytes& response);
    int (*beep)(bool pay);
    int (*setled)(int leds);
};

struct _TERMINAL_API {
    L2Bytes (*message)(const L2Bytes& in);
    L2Bytes (*advice)(const L2Bytes& in);
    L2Bytes (*referral)(const L2Bytes& in);
    L2Bytes (*onlinerequest)(const L2Bytes& in);
    L2Bytes (*selectaid)(const L2Bytes& in);
    L2Bytes (*getlanguage)(const L2Bytes& in);
    int (*get_online_pinblock)(const L2Bytes& pan, L2Bytes& pinBlock, const L2Bytes& parameter);
    int (*get_offline_pin)(int type, L2Bytes& out, const L2Bytes& parameter);
    L2Bytes (*reversal)(const L2Bytes& in);
    L2Bytes (*batch)(const L2Bytes& in);
    L2Bytes (*dek)(const L2Bytes& in);
    void (*outcome)(const L2Bytes& in);
    L2Bytes (*getrandom)(int n);
    int (*ioctl)(int type, const L2Bytes& in, L2Bytes& out);
};

extern "C" {
KERNEL_ENTRY_EXPORT extern _L1_API contact_api;
KERNEL_ENTRY_EXPORT extern _L1_API contactless_api;
KERNEL_ENTRY_EXPORT extern _TERMINAL_API terminal_api;
}
