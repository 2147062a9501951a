#pragma once
// Debug lines of the entry point. Formatting a line costs a string and a
// logger look-up, so nothing is formatted while debug output is off.
#include <atomic>

#include <kernel_core/logging.h>

template <typename... Args>
inline void debugLine(const char* format, Args... args) {
    if (SpdDebugEnabled.load(std::memory_order_relaxed)) lx2_debug_print_helper(format, args...);
}

inline void debugHex(const char* label, const void* data, unsigned len) {
    if (SpdDebugEnabled.load(std::memory_order_relaxed)) lx2_debug_print_hex(label, data, len);
}
