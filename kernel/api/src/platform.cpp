/*
 * Supplies timing, sleeping, clock setting, logging and a mutex to the kernel layer on POSIX. A
 * platform object keeps its timestamps in a Record: counter_reset and counter_get_in_us measure
 * microseconds from a mark, while reset_zu_time starts a session that print_zu_time splits into
 * card and terminal milliseconds. The named spdlog logger is created when the library loads and is
 * used by print_zu_time. set_system_datetime turns a digit string into local time and hands it to
 * the replaceable setClock.
 */
#include "kernel_api/platform.h"

#include <pthread.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace KernelApi {
namespace Platform {

namespace {
typedef std::chrono::system_clock Clock;

const char* const kLoggerName = "kernel_api";

// Sets whole seconds only, with microseconds left at zero; any settimeofday failure becomes -1.
int setSystemClock(std::int64_t seconds) {
    timeval tv{};
    tv.tv_sec = time_t(seconds);
    return settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

// The logger exists from library load to process end.
struct LoggerAtLoad {
    LoggerAtLoad() { platform::init_logger(); }
} loggerAtLoad;
}  // namespace

// Replaceable so set_system_datetime can run without changing the real clock; a replacement must
// return 0 on success.
int (*platform::setClock)(std::int64_t) = setSystemClock;

// CT and TT are running millisecond totals of card and terminal time since the last reset_zu_time;
// lastPrint marks where the next interval starts.
struct platform::Record {
    Clock::time_point counterStart{};
    Clock::time_point resetPoint{};
    Clock::time_point lastPrint{};
    std::int64_t CT = 0;
    std::int64_t TT = 0;
};

platform::platform() : d(std::make_shared<Record>()) {}

void platform::init() {}

void platform::counter_reset() { d->counterStart = Clock::now(); }

std::int64_t platform::counter_get_in_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - d->counterStart).count();
}

// Callers holding a non-const timer link against this form.
std::int64_t platform::counter_get_in_us() { return static_cast<const platform*>(this)->counter_get_in_us(); }

void platform::reset_zu_time() {
    d->resetPoint = d->lastPrint = Clock::now();
    d->CT = d->TT = 0;
}

// Each call charges the time since the previous print (or reset) to one side: card time when card
// is true, terminal time otherwise. Only texts starting with 'B' are logged. Example: reset at 0,
// a call at 40 ms with card true, then a 'B' text at 100 ms with card false logs total 100, +60,
// TT=60, CT=40.
void platform::print_zu_time(const char* text, bool card) {
    const Clock::time_point now = Clock::now();
    const std::int64_t delta = std::chrono::duration_cast<std::chrono::milliseconds>(now - d->lastPrint).count();
    d->lastPrint = now;
    (card ? d->CT : d->TT) += delta;
    if (text == nullptr || text[0] != 'B') return;
    const std::int64_t total = std::chrono::duration_cast<std::chrono::milliseconds>(now - d->resetPoint).count();
    if (auto log = spdlog::get(kLoggerName))
        log->info("TIME. {}: {} : +{} : TT={} : CT={})", text, total, delta, d->TT, d->CT);
}

// Splits ms into whole seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns; a sleep cut
// short by a signal resumes with the time that was left.
void platform::sleep(int ms) {
    if (ms <= 0) return;
    timespec request{ms / 1000, long(ms % 1000) * 1000000L}, remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Expects at least 14 characters: four for the year, then two each for month, day, hour, minute
// and second; anything after is ignored. mktime reads the fields as local time and normalises
// out-of-range ones, so a month field of 13 rolls into the next year. Only a time mktime cannot
// represent or a failing setClock yields -8.
int platform::set_system_datetime(const std::string& text) {
    if (text.size() < 14) return -8;
    // Each position counts by its character code less '0', digit or not.
    auto field = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (static_cast<unsigned char>(text[i]) - '0');
        return v;
    };
    std::tm t{};
    int year = field(0, 4);
    if (year < 1900) year = 1900;
    t.tm_year = year - 1900;
    t.tm_mon = field(4, 2) - 1;
    t.tm_mday = field(6, 2);
    t.tm_hour = field(8, 2);
    t.tm_min = field(10, 2);
    t.tm_sec = field(12, 2);
    t.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&t);
    if (seconds == std::time_t(-1)) return -8;
    return setClock(std::int64_t(seconds)) == 0 ? 0 : -8;
}

// Returns early when a logger with this name is registered, so the load-time object and any later
// caller can both call it.
void platform::init_logger() {
    if (spdlog::get(kLoggerName)) return;
    try {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        auto log = std::make_shared<spdlog::logger>(kLoggerName, sink);
        log->set_level(spdlog::level::info);
        spdlog::register_logger(log);
    } catch (const spdlog::spdlog_ex&) {
        // Registered meanwhile by another thread: that logger serves.
    }
}

struct mutex::Record {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    ~Record() { pthread_mutex_destroy(&m); }
};

mutex::mutex() : d(std::make_shared<Record>()) {}

// A pthread error is thrown as std::system_error rather than returned; unlock ignores its result.
void mutex::lock() {
    const int rc = pthread_mutex_lock(&d->m);
    if (rc != 0) throw std::system_error(rc, std::system_category(), "mutex lock");
}

void mutex::unlock() { pthread_mutex_unlock(&d->m); }

}  // namespace Platform
}  // namespace KernelApi
