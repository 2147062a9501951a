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

bool lx2_is_sensitive_tag(const std::string& name) {
    static const char* const kNames[] = {"\x5A", "\x57", "\x56", "\x9F\x6B", "\x9F\x1F", "\x5F\x20",
                                         "\x99", "\xD0", "\xDF\x7C"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

std::string lx2_mask_value(const std::string& name, const std::vector<std::uint8_t>& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(value.size() * 2);
    for (std::uint8_t b : value) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0x0F]);
    }
    if (!lx2_is_sensitive_tag(name)) return hex;
    // PAN and track 2 images keep the digits that identify the card range and
    // the last four; everything else of cardholder data is hidden.
    const bool panLike = name == "\x5A" || name == "\x57" || name == "\x9F\x6B";
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (panLike && (i < 6 || i + 4 >= hex.size()) && hex.size() > 10) continue;
        hex[i] = '*';
    }
    return hex;
}
