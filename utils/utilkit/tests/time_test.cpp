/*
 * Tests the wall-clock helpers: local timestamps, text formats, Russian short dates, zone texts, a
 * stopwatch and TimeSynchronizer. Several tests set TZ through ZoneGuard, which changes
 * process-wide state and restores it when the guard leaves scope. TimeSynchronizer tests pass a
 * setter callback and register observers, then check what was set, the shift each observer
 * received and whether the time counts as captured. An injected millisecond clock drives the age
 * limit on online answers.
 */
#include "zu/utilkit/time.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace zu::utilkit::time;
namespace pt = boost::posix_time;

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
    // Saves any existing TZ so the destructor can restore it, or unset TZ if there was none; tzset
    // makes the C library reread the variable after each change.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (hadOld_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

// Keeps every shift it is told of, in arrival order.
struct Recorder : TimeSyncObserverBase {
    std::vector<unsigned> shifts;
    void onTimeShift(unsigned shift) override { shifts.push_back(shift); }
};

}  // namespace

TEST(Time, TimestampIsLocalTimeCountedAsUtc) {
    ZoneGuard zone("UTC-3");  // POSIX sign: three hours east of Greenwich
    const long long utc = std::time(nullptr);
    const long long stamp = getUnixCurrentTimeStamp();
    // In a zone three hours east, the stamp runs 10800 s ahead of time(); the 2 s tolerance
    // absorbs a tick between the two reads.
    EXPECT_NEAR(static_cast<double>(stamp - utc), 3 * 3600.0, 2.0);
}

TEST(Time, FormatsTimestamps) {
    const unsigned leap = 951782400 + 13 * 3600 + 5 * 60 + 9;  // 2000-02-29 13:05:09
    EXPECT_EQ(convertToDateString(leap), "29/02/00");
    EXPECT_EQ(convertToTimeString(leap), "13:05:09");
    EXPECT_EQ(uTimeToString(leap, "%Y-%m-%d %H:%M"), "2000-02-29 13:05");
    // The expected text keeps 13:05:09, so here the hour and minute arguments only fill the %Q
    // zone label.
    EXPECT_EQ(toString(leap, 3, 0, "%Y-%m-%d %H:%M:%S %Q"), "2000-02-29 13:05:09 +03:00");
    EXPECT_EQ(unixtimeToBoostPtime(86400), pt::ptime(boost::gregorian::date(1970, 1, 2)));
    pt::ptime (*const epoch)() = &getUnixEpochStart;  // the epoch as a value
    EXPECT_EQ(epoch(), pt::ptime(boost::gregorian::date(1970, 1, 1)));
    EXPECT_EQ(dateStr2UnixTime("2000-02-29"), 951782400);
    // Month names are accepted as well as numbers, and an impossible date throws rather than
    // rolling over.
    EXPECT_EQ(dateStr2UnixTime("2000/Feb/29"), 951782400);
    EXPECT_ANY_THROW(dateStr2UnixTime("2000-02-30"));
}

// Against the C library's UTC breakdown of the same second, in a zone three
// hours away from UTC.
TEST(Time, FormatsTheCurrentUtcTime) {
    ZoneGuard zone("UTC-3");
    struct Case {
        const char* what;
        std::string (*read)();
        const char* pattern;
    };
    const Case cases[] = {
        {"DDMMCCYY HH:MM:SS", getFormattedTimeStamp_FMT_DDMMCCYY_HH_MM_SS, "%d%m%Y %H:%M:%S"},
        {"YYMMDDHHMMSS", getFormattedTimeStamp_FMT_YYMMDDHHMMSS, "%y%m%d%H%M%S"},
        {"HTTP", getHttpCurrentTimeStamp, "%a, %d %b %Y %H:%M:%S GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text, want;
        // The clock may tick between the readings: then read again.
        for (std::time_t before = 0, after = -1; before != after;) {
            before = std::time(nullptr);
            text = c.read();
            after = std::time(nullptr);
            std::tm utc{};
            ::gmtime_r(&before, &utc);
            char buffer[64];
            // The wanted text comes from gmtime, so these readers must print UTC although TZ is
            // three hours away; strftime returns the length it wrote, and only that many bytes are
            // kept.
            want.assign(buffer, std::strftime(buffer, sizeof buffer, c.pattern, &utc));
        }
        EXPECT_EQ(text, want);
    }
}

TEST(Time, ShortRussianDates) {
    EXPECT_EQ(toShortRusString(pt::ptime(boost::gregorian::date(2024, 1, 7), pt::hours(9) + pt::minutes(5))),
              "7-янв 09:05");
    EXPECT_EQ(toShortRusString(pt::ptime(boost::gregorian::date(2023, 12, 31), pt::hours(23))), "31-дек 23:00");
    EXPECT_EQ(toShortRusString(pt::ptime(pt::not_a_date_time)), "--");
}

TEST(Time, TimeZoneTexts) {
    EXPECT_EQ(makeTimeZoneStr(3, 0), "+03:00");
    EXPECT_EQ(makeTimeZoneStr(-5, 30), "-05:30");
    EXPECT_EQ(makeTimeZoneStr(-5, -30), "-05:30");  // the minutes' absolute value
    // Hours wrap modulo 24, so 25 gives +01:00.
    EXPECT_EQ(makeTimeZoneStr(25, 0), "+01:00");
    EXPECT_EQ(makeTimeZone(3, 0)->base_utc_offset(), pt::hours(3));
}

TEST(Time, StopwatchRunsThenHolds) {
    Stopwatch w;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto running = w.getTime();
    // After stop, getTime holds its reading, so a further sleep leaves it unchanged.
    EXPECT_GE(running, 30);
    w.stop();
    const auto held = w.getTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.getTime(), held);
    EXPECT_GE(held, running);
}

TEST(TimeSynchronizer, SetsTheClockOnlyWhenItIsOffByTwoSecondsOrMore) {
    struct Case {
        int off;  // seconds between the target and now
        int hours, minutes;
        bool sets;
    };
    const Case cases[] = {
        {0, 0, 0, false}, {1, 0, 0, false}, {-1, 0, 0, false}, {2, 0, 0, true},
        {-2, 0, 0, true}, {100, 1, 30, true}, {-50, -2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        // The clock may tick between this reading and the synchroniser's:
        // then again.
        for (bool again = true; again;) {
            TimeSynchronizer sync;
            auto observer = boost::make_shared<Recorder>();
            sync.registerObserver(observer);
            std::vector<unsigned> set;
            const unsigned now = getUnixCurrentTimeStamp();
            // The synchroniser is given UTC and adds the zone back: with off -50 and hours -2 it
            // receives target + 7200, yields target and compares it with its own stamp, setting
            // the clock only for a gap of 2 s or more.
            const unsigned target = now + static_cast<unsigned>(c.off);
            sync.setTimeWithMinutesTimezone(target - static_cast<unsigned>(c.hours * 3600 + c.minutes * 60), c.hours,
                                            c.minutes, [&](unsigned t) { set.push_back(t); });
            // A stamp that changed during the call may have altered the gap the synchroniser saw,
            // so the case runs again.
            again = getUnixCurrentTimeStamp() != now;
            if (again) continue;
            EXPECT_TRUE(sync.isTimeCaptured());
            // A backward shift arrives in two's complement.
            EXPECT_EQ(set, c.sets ? std::vector<unsigned>{target} : std::vector<unsigned>{});
            EXPECT_EQ(observer->shifts,
                      c.sets ? std::vector<unsigned>{static_cast<unsigned>(c.off)} : std::vector<unsigned>{});
        }
    }
    TimeSynchronizer sync;
    // A default SetClock is empty, and since a 100 s gap needs a set, calling it throws.
    EXPECT_THROW(sync.setTime(getUnixCurrentTimeStamp() + 100, 0, TimeSynchronizer::SetClock()),
                 boost::bad_function_call);
}

TEST(TimeSynchronizer, NotifiesEveryObserverInOrder) {
    TimeSynchronizer sync;
    std::vector<std::pair<int, unsigned>> calls;
    struct Named : TimeSyncObserverBase {
        Named(int n, std::vector<std::pair<int, unsigned>>& calls) : n(n), calls(calls) {}
        void onTimeShift(unsigned shift) override { calls.emplace_back(n, shift); }
        int n;
        std::vector<std::pair<int, unsigned>>& calls;
    };
    // The member pointer names the registerObserver that takes a shared_ptr to the base, to which
    // each Named converts.
    void (TimeSynchronizer::*const add)(boost::shared_ptr<TimeSyncObserverBase>) = &TimeSynchronizer::registerObserver;
    for (int n : {1, 2}) (sync.*add)(boost::make_shared<Named>(n, calls));
    sync.notifyObservers(7);
    EXPECT_EQ(calls, (std::vector<std::pair<int, unsigned>>{{1, 7}, {2, 7}}));
    // Notifying observers directly does not mark the time as captured.
    EXPECT_FALSE(sync.isTimeCaptured());
}

TEST(TimeSynchronizer, DropsOnlineAnswersOlderThan29Seconds) {
    std::int64_t nowMs = 1000000;
    // The injected millisecond clock alone decides how old an answer is, while getStartTime still
    // follows the Unix stamp.
    TimeSynchronizer sync([&] { return nowMs; });
    int calls = 0;
    auto setter = [&](unsigned) { ++calls; };
    const long far = static_cast<long>(getUnixCurrentTimeStamp()) + 1000;

    sync.setTimeFromOnlineSvc(far, 0, setter);  // never marked: dropped
    EXPECT_EQ(calls, 0);

    sync.markStartTime();
    EXPECT_NEAR(sync.getStartTime(), getUnixCurrentTimeStamp(), 2.0);
    nowMs += 30000;
    // 30000 ms after the mark the answer is dropped; after 29000 ms it is accepted and sets the
    // clock, since far is 1000 s ahead.
    sync.setTimeFromOnlineSvc(far, 0, setter);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(sync.isTimeCaptured());

    sync.markStartTime();
    nowMs += 29000;
    sync.setTimeFromOnlineSvc(far, 0, setter);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sync.isTimeCaptured());
}

TEST(TimeSynchronizer, ObserverMayCallBackOnTheSameThread) {
    TimeSynchronizer sync;
    struct Reentrant : TimeSyncObserverBase {
        TimeSynchronizer* sync = nullptr;
        // Starts true, so the check below also fails if the observer never runs.
        bool sawCaptured = true;
        void onTimeShift(unsigned) override { sawCaptured = sync->isTimeCaptured(); }
    };
    auto o = boost::make_shared<Reentrant>();
    o->sync = &sync;
    sync.registerObserver(o);
    sync.setTime(getUnixCurrentTimeStamp() + 500, 0, [](unsigned) {});
    EXPECT_FALSE(o->sawCaptured);  // the flag is set after the observers ran
}

TEST(TimeSynchronizer, ExtractsTheHttpDate) {
    std::string header = "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    // The result runs from just after "Date: " through "GMT", and is empty when either marker is
    // missing.
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(header), "Sun, 06 Nov 1994 08:49:37 GMT");
    std::string noDate = "Server: x GMT";
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(noDate), "");
    std::string noGmt = "Date: today";
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(noGmt), "");
    // Both searched from the start: a "GMT" before the date leaves no text between.
    std::string gmtFirst = "X-Zone: GMT\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(gmtFirst), "");
}
