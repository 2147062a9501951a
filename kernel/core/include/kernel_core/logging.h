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
#include <utility>
#include <vector>

#include <fmt/printf.h>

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

// Hexadecimal text of a tag value with cardholder data masked: the PAN (5A)
// and the PAN of a track image (57, 9F6B, 56) keep their first 6 and last 4
// digits and their separator, a track's data after its separator is hidden;
// issuer script commands keep their 4-byte header; names, PIN blocks and kept
// DOL related data are replaced by '*' entirely. Every dump of card data goes
// through it.
KERNEL_CORE_EXPORT std::string lx2_mask_value(const std::string& name, const std::vector<std::uint8_t>& value);
// True when the active logger writes trace lines (level 0): only then are
// whole APDU bodies printed.
KERNEL_CORE_EXPORT bool lx2_trace_enabled();
// Hexadecimal text of a BER-TLV encoding (templates followed inside) with
// every value masked as lx2_mask_value does. Bytes that do not read as
// BER-TLV are not shown: only their count is.
KERNEL_CORE_EXPORT std::string lx2_mask_tlv(const void* data, std::size_t len);
// Writes "label: <masked hex>" of a BER-TLV encoding as one debug line.
KERNEL_CORE_EXPORT void lx2_debug_print_tlv(const char* label, const void* data, std::size_t len);

namespace lx2_detail {

// The formatter takes an enumeration as the number it holds.
template <typename T>
auto printfArg(const T& value) {
    if constexpr (std::is_enum_v<T>) return static_cast<std::underlying_type_t<T>>(value);
    else return value;
}

}  // namespace lx2_detail

// printf-style debug line, formatted in the library that logs it; one
// trailing line feed is dropped. The format is always a literal at the call
// site. A format that does not fit its arguments is written as it stands
// rather than throwing on a worker thread.
template <typename... Args>
void lx2_debug_print_helper(const char* format, Args... args) {
    std::string text;
    try {
        text = fmt::sprintf(format, lx2_detail::printfArg(args)...);
    } catch (const std::exception&) {
        text = format;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lx2_debug_print(std::move(text));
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
