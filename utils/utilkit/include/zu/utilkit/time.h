#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>

#include "zu_utilkit_export.h"

namespace zu {
namespace utilkit {
namespace time {

// A timestamp is the local wall-clock time counted as if it were UTC
// seconds since 1970-01-01, so its calendar fields (read as UTC) are the
// local date and time. Timestamps are for showing and stamping; durations
// are measured on the monotonic clock (Stopwatch, TimeSynchronizer).

// Throws std::runtime_error when the local time cannot be worked out.
ZU_UTILKIT_EXPORT std::uint32_t getUnixCurrentTimeStamp();
ZU_UTILKIT_EXPORT boost::posix_time::ptime getUnixEpochStart();
ZU_UTILKIT_EXPORT boost::posix_time::ptime unixtimeToBoostPtime(std::int64_t seconds);
// "2023-01-31", "2023/Jan/31": midnight of that day in seconds since 1970;
// a malformed date throws boost's date error.
ZU_UTILKIT_EXPORT std::int64_t dateStr2UnixTime(const std::string& date);

ZU_UTILKIT_EXPORT std::string convertToDateString(unsigned t);  // "%d/%m/%y"
ZU_UTILKIT_EXPORT std::string convertToTimeString(unsigned t);  // "%H:%M:%S"
ZU_UTILKIT_EXPORT std::string uTimeToString(unsigned t, const char* pattern);
ZU_UTILKIT_EXPORT std::string toString(const boost::local_time::local_date_time& t, const char* pattern);
// The calendar fields of t taken as the local time in `zone` (no shift);
// a time the zone's daylight-saving rules make invalid becomes
// not-a-date-time.
ZU_UTILKIT_EXPORT std::string toString(unsigned t, boost::local_time::time_zone_ptr zone, const char* pattern);
ZU_UTILKIT_EXPORT std::string toString(unsigned t, int hours, int minutes, const char* pattern);
ZU_UTILKIT_EXPORT std::string getFormattedTimeStamp_FMT_DDMMCCYY_HH_MM_SS();  // UTC "%d%m%Y %H:%M:%S"
ZU_UTILKIT_EXPORT std::string getFormattedTimeStamp_FMT_YYMMDDHHMMSS();       // UTC "%y%m%d%H%M%S"
ZU_UTILKIT_EXPORT std::string getHttpCurrentTimeStamp();                       // "Sun, 06 Nov 1994 08:49:37 GMT"
// "7-янв 09:05"; "--" for a time outside the calendar.
ZU_UTILKIT_EXPORT std::string toShortRusString(const boost::posix_time::ptime& t);

// "+03:00", "-05:30"; hours are taken mod 24.
ZU_UTILKIT_EXPORT std::string makeTimeZoneStr(int hours, int minutes);
ZU_UTILKIT_EXPORT boost::local_time::time_zone_ptr makeTimeZone(int hours, int minutes);

// Elapsed milliseconds on the monotonic clock, so setting the system
// clock neither stretches nor cuts a measurement.
class ZU_UTILKIT_EXPORT Stopwatch {
public:
    Stopwatch();
    virtual ~Stopwatch();
    void stop();
    // Running: now minus start; after stop(): stop minus start.
    std::int64_t getTime() const;

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point stop_;
    bool running_ = true;
};

class ZU_UTILKIT_EXPORT TimeSyncObserverBase {
public:
    virtual ~TimeSyncObserverBase();
    // New minus old timestamp as unsigned 32 bits: a backward shift comes
    // in two's complement.
    virtual void onTimeShift(unsigned shift) = 0;
};

// Sets the clock from an outside time source, only when it is off by 2 s
// or more, and tells the observers by how much it moved.
class ZU_UTILKIT_EXPORT TimeSynchronizer : private boost::noncopyable {
public:
    // Milliseconds on a monotonic clock; tests pass their own.
    using MonotonicClock = boost::function<std::int64_t()>;
    using SetClock = boost::function<void(unsigned)>;

    TimeSynchronizer();
    explicit TimeSynchronizer(MonotonicClock clock);
    virtual ~TimeSynchronizer();

    // Marks the moment a request to an online time service starts.
    void markStartTime();
    unsigned getStartTime() const;
    bool isTimeCaptured() const;
    void setTimeCaptured(bool captured);
    void registerObserver(boost::shared_ptr<TimeSyncObserverBase> observer);
    // Calls onTimeShift with shift on each observer in registration order.
    void notifyObservers(unsigned shift);

    // Target = utc + hours and minutes of the zone. setClock (which must
    // not be empty) runs with the lock held, as do the observers.
    void setTimeWithMinutesTimezone(unsigned utc, int hours, int minutes, SetClock setClock);
    void setTime(unsigned utc, int hours, SetClock setClock);
    // Applies the answer only when it came within 29 s of markStartTime;
    // an older one is dropped silently.
    void setTimeFromOnlineSvc(long utc, int hours, SetClock setClock);

    // The text from "Date: " to the end of the first "GMT", or "".
    static std::string getDateStringFromHttpHeader(std::string& header);

private:
    mutable std::recursive_mutex mutex_;
    unsigned startTime_ = 0;
    bool timeCaptured_ = false;
    std::vector<boost::shared_ptr<TimeSyncObserverBase>> observers_;
    MonotonicClock clock_;
    bool startMarked_ = false;
    std::int64_t startMs_ = 0;
};

}  // namespace time
}  // namespace utilkit
}  // namespace zu
