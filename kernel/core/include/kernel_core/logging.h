// Logging of the level-2 kernel stack: two spdlog loggers (syslog and
// console), the switch every call site tests before formatting, and the
// print functions the kernel libraries call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel_core_export.h"

namespace spdlog {
class logger;
}

// True while the active logger's level is trace or debug. Every call site
// tests it before it evaluates or formats anything.
KERNEL_CORE_EXPORT extern std::atomic<bool> SpdDebugEnabled;

// The active logger (syslog after init, console after set_log_type(1)) and
// the console logger. Read and replaced only through std::atomic_load/store.
KERNEL_CORE_EXPORT extern std::shared_ptr<spdlog::logger> syslog_logger;
KERNEL_CORE_EXPORT extern std::shared_ptr<spdlog::logger> console_logger;
KERNEL_CORE_EXPORT extern std::shared_ptr<spdlog::logger>* const logger;

extern "C" {
KERNEL_CORE_EXPORT int init_lx2_logger(int level);
KERNEL_CORE_EXPORT int set_log_level(int level);
KERNEL_CORE_EXPORT int set_log_type(int type);
KERNEL_CORE_EXPORT void done_lx2_logger();
}

// Writes text unchanged as one debug line through the active logger.
KERNEL_CORE_EXPORT void lx2_debug_print(std::string text);
// Writes "label: <hex dump>" as one debug line.
KERNEL_CORE_EXPORT void lx2_debug_print_hex(const char* label, const void* data, unsigned len);

// Hexadecimal text of a tag value with cardholder data masked: PAN-like
// values keep their first 6 and last 4 digits, issuer script commands their
// 4-byte header, names, track 1 data, PIN blocks and kept DOL related data
// are replaced by '*' entirely. Every dump of card data goes through it.
KERNEL_CORE_EXPORT std::string lx2_mask_value(const std::string& name, const std::vector<std::uint8_t>& value);
// True when the active logger writes trace lines (level 0): only then are
// whole APDU bodies printed.
KERNEL_CORE_EXPORT bool lx2_trace_enabled();
// True for the tag names whose values lx2_mask_value hides.
KERNEL_CORE_EXPORT bool lx2_is_sensitive_tag(const std::string& name);
// Hexadecimal text of a BER-TLV encoding (templates followed inside) with
// every value masked as lx2_mask_value does. Bytes that do not read as
// BER-TLV are not shown: only their count is.
KERNEL_CORE_EXPORT std::string lx2_mask_tlv(const void* data, std::size_t len);
// Writes "label: <masked hex>" of a BER-TLV encoding as one debug line.
KERNEL_CORE_EXPORT void lx2_debug_print_tlv(const char* label, const void* data, std::size_t len);

// One argument of a printf-style debug line, held as the formatter holds it:
// small integers as int or unsigned, longer ones as long long, strings as
// views. Kept free of the formatting library, which every kernel file
// includes through this header.
struct Lx2DebugArg {
    enum class Kind : unsigned char { Int, UInt, LongLong, ULongLong, Bool, Char, Double, LongDouble, CString, String, Pointer };
    Kind kind;
    union {
        int i;
        unsigned u;
        long long ll;
        unsigned long long ull;
        bool b;
        char c;
        double d;
        long double ld;
        const char* s;
        const void* p;
    };
    std::size_t size = 0;  // of a String

    // Built in place, never returned by value: GCC notes an ABI change for
    // every function that returns a union holding a long double.
    template <typename T>
    explicit Lx2DebugArg(const T& value) : kind(Kind::Int), ll(0) {
        set(value);
    }

private:
    template <typename T>
    void set(const T& value) {
        if constexpr (std::is_enum_v<T>) {
            set(static_cast<std::underlying_type_t<T>>(value));
        } else if constexpr (std::is_same_v<T, bool>) {
            kind = Kind::Bool, b = value;
        } else if constexpr (std::is_same_v<T, char>) {
            kind = Kind::Char, c = value;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            if constexpr (sizeof(T) <= sizeof(int)) kind = Kind::Int, i = value;
            else kind = Kind::LongLong, ll = value;
        } else if constexpr (std::is_integral_v<T>) {
            if constexpr (sizeof(T) <= sizeof(unsigned)) kind = Kind::UInt, u = value;
            else kind = Kind::ULongLong, ull = value;
        } else if constexpr (std::is_same_v<T, long double>) {
            kind = Kind::LongDouble, ld = value;
        } else if constexpr (std::is_floating_point_v<T>) {
            kind = Kind::Double, d = value;
        } else if constexpr (std::is_convertible_v<T, const char*>) {
            kind = Kind::CString, s = value;
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            const std::string_view v = value;
            kind = Kind::String, s = v.data(), size = v.size();
        } else {
            static_assert(std::is_pointer_v<T> || std::is_null_pointer_v<T>, "not a printf argument");
            kind = Kind::Pointer, p = value;
        }
    }
};

// printf-style debug line; one trailing line feed is dropped. The format is
// always a literal at the call site. A format that does not fit its arguments
// is written as it stands rather than throwing on a worker thread.
KERNEL_CORE_EXPORT void lx2_debug_vprint(const char* format, const Lx2DebugArg* args, std::size_t count);

// Only the arguments are packed at the call site; the formatting itself is
// compiled once, in the library, not in every file that logs.
template <typename... Args>
void lx2_debug_print_helper(const char* format, Args... args) {
    if constexpr (sizeof...(Args) == 0) {
        lx2_debug_vprint(format, nullptr, 0);
    } else {
        const Lx2DebugArg packed[] = {Lx2DebugArg(args)...};
        lx2_debug_vprint(format, packed, sizeof...(Args));
    }
}

// The call-site rule in one place: nothing is evaluated or formatted while
// debug output is off.
#define LX2_DEBUG(...)                                                           \
    do {                                                                         \
        if (SpdDebugEnabled.load(std::memory_order_relaxed)) lx2_debug_print_helper(__VA_ARGS__); \
    } while (0)
#define LX2_DEBUG_TLV(label, data, len)                                          \
    do {                                                                         \
        if (SpdDebugEnabled.load(std::memory_order_relaxed)) lx2_debug_print_tlv(label, data, len); \
    } while (0)
#define LX2_DEBUG_HEX(label, data, len)                                          \
    do {                                                                         \
        if (SpdDebugEnabled.load(std::memory_order_relaxed)) lx2_debug_print_hex(label, data, len); \
    } while (0)
