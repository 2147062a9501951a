/*
 * Time helpers on Boost.Date_Time and std::chrono. They convert between Unix seconds and ptime,
 * format times with facets, and build fixed-offset zones. They also give a local timestamp that
 * counts the local wall clock as if it were UTC, and a stopwatch. TimeSynchronizer sets the clock
 * through a callback the caller supplies and tells registered observers how far it moved, keeping
 * all its state under one recursive mutex. markStartTime must come before setTimeFromOnlineSvc,
 * which ignores an answer unless it was marked recently.
 */
#include "zu/utilkit/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/date_time/gregorian/gregorian.hpp>

namespace zu {
namespace utilkit {
namespace time {

namespace pt = boost::posix_time;
namespace lt = boost::local_time;

namespace {

// Days from 1970-01-01 in the Gregorian calendar, counting years from March so that the leap day
// comes last. For 1970-03-01: era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139 - 719468 =
// 59, which is 31 January days plus 28 February days.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format(const pt::ptime& t, const char* pattern) {
    std::ostringstream out;
    // The locale takes ownership of the facet allocated here.
    out.imbue(std::locale(std::cout.getloc(), new pt::time_facet(pattern)));
    out << t;
    return out.str();
}

pt::ptime utcNowSeconds() {
    const pt::ptime now = pt::second_clock::universal_time();
    return now;
}

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::uint32_t getUnixCurrentTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");
    const std::int64_t days = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                            static_cast<unsigned>(local.tm_mday));
    // The local broken-down time is counted as if it were UTC, so the result is Unix time shifted
    // by the local offset; local midnight on 1970-01-02 gives 86400 in any zone.
    return static_cast<std::uint32_t>(days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

pt::ptime getUnixEpochStart() {
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch;
}

pt::ptime unixtimeToBoostPtime(std::int64_t seconds) { return getUnixEpochStart() + pt::seconds(seconds); }

std::int64_t dateStr2UnixTime(const std::string& date) {
    // The date string must be one Boost's from_string accepts, and the time is taken as midnight.
    const pt::ptime t(boost::gregorian::from_string(date));
    return (t - getUnixEpochStart()).total_seconds();
}

std::string convertToDateString(unsigned t) { return format(unixtimeToBoostPtime(t), "%d/%m/%y"); }

std::string convertToTimeString(unsigned t) { return format(unixtimeToBoostPtime(t), "%H:%M:%S"); }

std::string uTimeToString(unsigned t, const char* pattern) { return format(unixtimeToBoostPtime(t), pattern); }

std::string toString(const lt::local_date_time& t, const char* pattern) {
    std::ostringstream out;
    out.imbue(std::locale(std::cout.getloc(), new lt::local_time_facet(pattern)));
    out << t;
    return out.str();
}

std::string toString(unsigned t, lt::time_zone_ptr zone, const char* pattern) {
    const pt::ptime p = unixtimeToBoostPtime(t);
    // The UTC wall-clock time of t is taken as the local time in zone, not converted. A local time
    // that does not exist or is ambiguous gives not-a-date-time instead of an exception.
    const lt::local_date_time local(p.date(), p.time_of_day(), zone, lt::local_date_time::NOT_DATE_TIME_ON_ERROR);
    return toString(local, pattern);
}

std::string toString(unsigned t, int hours, int minutes, const char* pattern) {
    return toString(t, makeTimeZone(hours, minutes), pattern);
}

std::string getFormattedTimeStamp_FMT_DDMMCCYY_HH_MM_SS() { return format(utcNowSeconds(), "%d%m%Y %H:%M:%S"); }

std::string getFormattedTimeStamp_FMT_YYMMDDHHMMSS() { return format(utcNowSeconds(), "%y%m%d%H%M%S"); }

std::string getHttpCurrentTimeStamp() { return format(utcNowSeconds(), "%a, %d %b %Y %H:%M:%S GMT"); }

std::string toShortRusString(const pt::ptime& t) {
    static const char* const kMonths[12] = {"янв", "фев", "мар", "апр", "май", "июн",
                                             "июл", "авг", "сен", "окт", "ноя", "дек"};
    // Special values such as not-a-date-time or the infinities print as "--".
    if (t.is_special()) return "--";
    try {
        const auto ymd = t.date().year_month_day();
        const auto tod = t.time_of_day();
        char hm[8];
        std::snprintf(hm, sizeof hm, "%02d:%02d", static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()));
        // The month runs from 1 to 12, so it is shifted by one to index the table.
        return std::to_string(static_cast<int>(ymd.day)) + "-" + kMonths[ymd.month - 1] + " " + hm;
    } catch (const std::out_of_range&) {
        return "--";
    }
}

std::string makeTimeZoneStr(int hours, int minutes) {
    char buf[16];
    // hours % 24 keeps the hours between -23 and 23, and the sign comes from the hours alone:
    // hours -3 and minutes 30 give "-03:30", while hours 0 and minutes -30 give "+00:30".
    std::snprintf(buf, sizeof buf, "%+03d:%02d", hours % 24, std::abs(minutes % 60));
    return buf;
}

lt::time_zone_ptr makeTimeZone(int hours, int minutes) {
    return lt::time_zone_ptr(new lt::posix_time_zone(makeTimeZoneStr(hours, minutes)));
}

Stopwatch::Stopwatch() : start_(std::chrono::steady_clock::now()) {}

Stopwatch::~Stopwatch() = default;

void Stopwatch::stop() {
    stop_ = std::chrono::steady_clock::now();
    running_ = false;
}

std::int64_t Stopwatch::getTime() const {
    // While running this measures up to now; once stopped the value stays fixed, and a later stop
    // moves the stop time.
    const auto end = running_ ? std::chrono::steady_clock::now() : stop_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start_).count();
}

TimeSyncObserverBase::~TimeSyncObserverBase() = default;

TimeSynchronizer::TimeSynchronizer() : clock_(&steadyMs) {}

// An empty clock falls back to the steady clock in milliseconds.
TimeSynchronizer::TimeSynchronizer(MonotonicClock clock) : clock_(clock ? clock : MonotonicClock(&steadyMs)) {}

TimeSynchronizer::~TimeSynchronizer() = default;

void TimeSynchronizer::markStartTime() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    startTime_ = getUnixCurrentTimeStamp();
    // The wall time and the monotonic time are taken together, so setTimeFromOnlineSvc can measure
    // age without trusting the wall clock.
    startMs_ = clock_();
    startMarked_ = true;
}

unsigned TimeSynchronizer::getStartTime() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return startTime_;
}

bool TimeSynchronizer::isTimeCaptured() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return timeCaptured_;
}

void TimeSynchronizer::setTimeCaptured(bool captured) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timeCaptured_ = captured;
}

void TimeSynchronizer::registerObserver(boost::shared_ptr<TimeSyncObserverBase> observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observers_.push_back(std::move(observer));
}

void TimeSynchronizer::notifyObservers(unsigned shift) {
    // Already held when the clock was set; taken for an outside caller.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // By index, on copies: an observer may register another one meanwhile.
    for (std::size_t i = 0; i < observers_.size(); ++i) {
        const boost::shared_ptr<TimeSyncObserverBase> observer = observers_[i];
        // Empty entries are skipped.
        if (observer) observer->onTimeShift(shift);
    }
}

void TimeSynchronizer::setTimeWithMinutesTimezone(unsigned utc, int hours, int minutes, SetClock setClock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const unsigned now = getUnixCurrentTimeStamp();
    // The target is local time, like getUnixCurrentTimeStamp. A negative offset wraps in unsigned
    // arithmetic and subtracts in effect: utc 10000 with hours -1 gives 6400.
    const unsigned target = utc + static_cast<unsigned>(minutes * 60) + static_cast<unsigned>(hours * 3600);
    const auto shift = static_cast<std::int32_t>(target - now);
    // Only a shift beyond one second sets the clock: now 5000 and target 4998 give shift -2.
    // Either way the time counts as captured afterwards.
    if (shift < -1 || shift > 1) {
        setClock(target);
        // A negative shift arrives as its unsigned wrap, so -2 becomes 4294967294.
        notifyObservers(static_cast<unsigned>(shift));
    }
    timeCaptured_ = true;
}

void TimeSynchronizer::setTime(unsigned utc, int hours, SetClock setClock) {
    setTimeWithMinutesTimezone(utc, hours, 0, setClock);
}

void TimeSynchronizer::setTimeFromOnlineSvc(long utc, int hours, SetClock setClock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Measured on the monotonic clock: a clock set meanwhile must not make
    // a stale answer look fresh or a fresh one stale.
    if (!startMarked_) return;
    const std::int64_t elapsedMs = clock_() - startMs_;
    // 29999 ms gives 29 and is accepted; 30000 ms gives 30 and the answer is dropped.
    if (elapsedMs < 0 || elapsedMs / 1000 > 29) return;
    setTime(static_cast<unsigned>(utc), hours, setClock);
}

std::string TimeSynchronizer::getDateStringFromHttpHeader(std::string& header) {
    static const std::string kDate = "Date: ";
    static const std::string kGmt = "GMT";
    const auto begin = header.find(kDate);
    const auto gmt = header.find(kGmt);
    if (begin == std::string::npos || gmt == std::string::npos) return std::string();
    const auto from = begin + kDate.size();
    const auto to = gmt + kGmt.size();
    if (to < from) return std::string();
    // The result runs from just after "Date: " through the end of the first "GMT" anywhere in the
    // header, so "Date: X GMT" gives "X GMT". A "GMT" that comes before "Date: " gives an empty
    // string.
    return header.substr(from, to - from);
}

}  // namespace time
}  // namespace utilkit
}  // namespace zu
