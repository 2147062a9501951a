#include "kernel_core/logging.h"

#include <syslog.h>

#include <spdlog/fmt/bin_to_hex.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

std::atomic<bool> SpdDebugEnabled{false};
std::shared_ptr<spdlog::logger> syslog_logger;
std::shared_ptr<spdlog::logger> console_logger;
std::shared_ptr<spdlog::logger>* const logger = &syslog_logger;

namespace {

std::shared_ptr<spdlog::logger> active() { return std::atomic_load(&syslog_logger); }

}  // namespace

extern "C" int init_lx2_logger(int level) {
    // A second call throws spdlog_ex from the registry and leaves the loggers in place.
    auto sys = spdlog::syslog_logger_mt("lx2", "", 0, LOG_USER, true);
    sys->set_pattern("%n %L %v", spdlog::pattern_time_type::local);
    std::atomic_store(&syslog_logger, sys);
    auto con = spdlog::stdout_logger_mt("LX2");
    con->set_pattern("%m:%d %T.%e %n %^%L%$ %v", spdlog::pattern_time_type::local);
    std::atomic_store(&console_logger, con);
    return set_log_level(level);
}

extern "C" int set_log_level(int level) {
    auto log = active();
    if (!log) return 0;
    const int stored = (level >= 0 && level <= 5) ? level : 6;
    log->set_level(static_cast<spdlog::level::level_enum>(stored));
    SpdDebugEnabled.store(static_cast<unsigned>(level) <= 1u);
    return 0;
}

extern "C" int set_log_type(int type) {
    if (type != 0) {
        auto con = std::atomic_load(&console_logger);
        if (con) std::atomic_store(&syslog_logger, con);
    }
    return 0;
}

extern "C" void done_lx2_logger() {}

void lx2_debug_print(std::string text) {
    auto log = active();
    if (!log) return;
    log->log(spdlog::level::debug, spdlog::string_view_t(text.data(), text.size()));
}

void lx2_debug_print_hex(const char* label, const void* data, unsigned len) {
    auto log = active();
    if (!log) return;
    const auto* p = static_cast<const unsigned char*>(data);
    if (len == 0 || p == nullptr) {
        static const unsigned char none = 0;
        log->debug("{}: {}", label ? label : "", spdlog::to_hex(&none, &none));
        return;
    }
    log->debug("{}: {}", label ? label : "", spdlog::to_hex(p, p + len));
}

bool lx2_trace_enabled() {
    auto log = active();
    return log && log->level() == spdlog::level::trace;
}

namespace {

// True for the tag names whose values lx2_mask_value hides.
bool lx2_is_sensitive_tag(const std::string& name) {
    // Beside the cardholder data: issuer script commands, and the DOL related
    // data a kernel keeps. CDOL1 and DRDOL data hold whatever the card's DOLs
    // asked for, its PAN and track 2 too. PDOL data never hold the PAN or
    // track 2 (the FCI may not carry them), but can hold the FCI objects the
    // PDOL asks for: 5F2D, 9F5D, proprietary BF0C tags.
    static const char* const kNames[] = {"\x5A",         "\x57",         "\x56",         "\x9F\x6B",
                                         "\x9F\x1F",     "\x5F\x20",     "\x99",         "\xD0",
                                         "\xDF\x7C",     "\x86",         "\xDF\x81\x07", "\xDF\x81\x11",
                                         "\xDF\x81\x13"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

// The longest PAN a card carries; a longer run of digits is no PAN.
constexpr std::size_t kMaxPanDigits = 19;

// Masks hex[from, from + digits * width), the PAN's digits, each `width`
// characters wide: the first 6 and the last 4 stay, unless there are no more
// than 10 (then all of them would show).
void maskPanDigits(std::string& hex, std::size_t from, std::size_t digits, std::size_t width) {
    for (std::size_t d = 0; d < digits; ++d) {
        if (digits > 10 && (d < 6 || d + 4 >= digits)) continue;
        for (std::size_t k = 0; k < width; ++k) hex[from + d * width + k] = '*';
    }
}

// Where the PAN of a packed-BCD value ends (5A, and the track 2 images 57
// and 9F6B): at the first character that is no decimal digit, the
// separator D or the padding F. Its digits show masked, the separator as it
// is, and all after it (expiry date, service code, discretionary data, where
// issuers put PIN verification and card verification digits) is hidden.
void maskBcdPan(std::string& hex) {
    std::size_t digits = 0;
    while (digits < hex.size() && hex[digits] <= '9') ++digits;
    if (digits > kMaxPanDigits) digits = 0;  // no PAN to show: hide it all
    maskPanDigits(hex, 0, digits, 1);
    const std::size_t shown = digits > 0 && digits < hex.size() ? digits + 1 : digits;
    for (std::size_t i = shown; i < hex.size(); ++i) hex[i] = '*';
}

// Track 1 (56) is text: the format code B, the PAN up to the separator '^',
// then the name, the expiry date, the service code and the discretionary
// data. The PAN's digits show as the PAN of track 2 does, B and '^' as they
// are; a value of another shape is hidden whole.
void maskTrack1(std::string& hex, const std::vector<std::uint8_t>& value) {
    std::size_t digits = 0;
    while (1 + digits < value.size() && value[1 + digits] >= '0' && value[1 + digits] <= '9') ++digits;
    const bool shaped = !value.empty() && value[0] == 'B' && digits > 0 && digits <= kMaxPanDigits &&
                        1 + digits < value.size() && value[1 + digits] == '^';
    const std::size_t shown = shaped ? 2 * (digits + 2) : 0;
    if (shaped) maskPanDigits(hex, 2, digits, 2);
    for (std::size_t i = shown; i < hex.size(); ++i) hex[i] = '*';
}

}  // namespace

std::string lx2_mask_value(const std::string& name, const std::vector<std::uint8_t>& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(value.size() * 2);
    for (std::uint8_t b : value) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
    }
    if (!lx2_is_sensitive_tag(name)) return hex;
    if (name == "\x5A" || name == "\x57" || name == "\x9F\x6B") {
        maskBcdPan(hex);
    } else if (name == "\x56") {
        maskTrack1(hex, value);
    } else {
        // An issuer script command keeps its header: its data may carry a
        // PIN or keys. Everything else of cardholder data is hidden.
        const std::size_t keep = name == "\x86" ? 8 : 0;
        for (std::size_t i = keep; i < hex.size(); ++i) hex[i] = '*';
    }
    return hex;
}

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHexDigits[p[i] >> 4]);
        out.push_back(kHexDigits[p[i] & 0x0F]);
    }
}

// Templates nest no deeper than this in anything the stack dumps.
constexpr int kMaxTlvDepth = 16;

std::string hidden(const std::uint8_t* p, std::size_t n) {
    return lx2_mask_value(std::string("\x99", 1), std::vector<std::uint8_t>(p, p + n));
}

// One level of data objects, masked into `out`. Returns the number of bytes
// read as whole data objects (n when all of them were); nothing of the first
// object that does not read is written.
std::size_t maskLevel(const std::uint8_t* p, std::size_t n, int depth, std::string& out) {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] == 0x00) {  // filler between objects
            out += "00";
            ++i;
            continue;
        }
        const std::size_t tagAt = i;
        std::size_t at = i + 1;
        if ((p[tagAt] & 0x1F) == 0x1F) {
            do {
                if (at >= n || at - tagAt >= 4) return tagAt;
            } while (p[at++] & 0x80);
        }
        const std::string name(reinterpret_cast<const char*>(p + tagAt), at - tagAt);
        if (at >= n) return tagAt;
        std::size_t len = p[at++];
        if (len & 0x80) {
            const std::size_t count = len & 0x7F;
            if (count == 0 || count > 4 || count > n - at) return tagAt;
            len = 0;
            for (std::size_t k = 0; k < count; ++k) len = (len << 8) | p[at++];
        }
        if (len > n - at) return tagAt;
        appendHex(out, p + tagAt, at - tagAt);
        if ((p[tagAt] & 0x20) != 0) {
            // A template shows its objects; one whose content does not read
            // as objects shows nothing of it.
            std::string inner;
            if (depth < kMaxTlvDepth && maskLevel(p + at, len, depth + 1, inner) == len) {
                out += inner;
            } else {
                out += hidden(p + at, len);
            }
        } else {
            out += lx2_mask_value(name, std::vector<std::uint8_t>(p + at, p + at + len));
        }
        i = at + len;
    }
    return n;
}

}  // namespace

std::string lx2_mask_tlv(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string text;
    if (p == nullptr || len == 0) return text;
    const std::size_t read = maskLevel(p, len, 0, text);
    // The rest may be anything, so only its size shows.
    if (read < len) text += " +" + std::to_string(len - read) + " bytes not BER-TLV";
    return text;
}

void lx2_debug_print_tlv(const char* label, const void* data, std::size_t len) {
    auto log = active();
    if (!log) return;
    log->debug("{}: {}", label ? label : "", lx2_mask_tlv(data, len));
}
