#include "zu/utilkit/time.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

using namespace zu::utilkit::time;
namespace pt = boost::posix_time;

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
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

struct Recorder : TimeSyncObserverBase {
    std::vector<unsigned> shifts;
    void onTimeShift(unsigned shift) override { shifts.push_back(shift); }
};

}  // namespace

TEST(Time, TimestampIsLocalTimeCountedAsUtc) {
    ZoneGuard zone("UTC-3");  // POSIX sign: three hours east of Greenwich
    const long long utc = std::time(nullptr);
    const long long stamp = getUnixCurrentTimeStamp();
    EXPECT_NEAR(static_cast<double>(stamp - utc), 3 * 3600.0, 2.0);
}

TEST(Time, FormatsTimestamps) {
    const unsigned leap = 951782400 + 13 * 3600 + 5 * 60 + 9;  // 2000-02-29 13:05:09
    EXPECT_EQ(convertToDateString(leap), "29/02/00");
    EXPECT_EQ(convertToTimeString(leap), "13:05:09");
    EXPECT_EQ(uTimeToString(leap, "%Y-%m-%d %H:%M"), "2000-02-29 13:05");
    EXPECT_EQ(toString(leap, 3, 0, "%Y-%m-%d %H:%M:%S %Q"), "2000-02-29 13:05:09 +03:00");
    EXPECT_EQ(unixtimeToBoostPtime(86400), pt::ptime(boost::gregorian::date(1970, 1, 2)));
    EXPECT_EQ(dateStr2UnixTime("2000-02-29"), 951782400);
    EXPECT_EQ(dateStr2UnixTime("2000/Feb/29"), 951782400);
    EXPECT_ANY_THROW(dateStr2UnixTime("2000-02-30"));
    EXPECT_EQ(getFormattedTimeStamp_FMT_YYMMDDHHMMSS().size(), 12u);
    EXPECT_EQ(getFormattedTimeStamp_FMT_DDMMCCYY_HH_MM_SS().size(), 17u);
    const std::string http = getHttpCurrentTimeStamp();
    EXPECT_EQ(http.size(), 29u) << http;
    EXPECT_EQ(http.substr(http.size() - 4), " GMT");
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
    EXPECT_EQ(makeTimeZoneStr(25, 0), "+01:00");
    EXPECT_EQ(makeTimeZone(3, 0)->base_utc_offset(), pt::hours(3));
}

TEST(Time, StopwatchRunsThenHolds) {
    Stopwatch w;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto running = w.getTime();
    EXPECT_GE(running, 30);
    w.stop();
    const auto held = w.getTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.getTime(), held);
    EXPECT_GE(held, running);
}

TEST(TimeSynchronizer, SetsTheClockOnlyWhenItIsOffByTwoSecondsOrMore) {
    TimeSynchronizer sync;
    auto observer = boost::make_shared<Recorder>();
    sync.registerObserver(observer);
    std::vector<unsigned> set;
    auto setter = [&](unsigned t) { set.push_back(t); };

    sync.setTime(getUnixCurrentTimeStamp(), 0, setter);
    EXPECT_TRUE(set.empty());
    EXPECT_TRUE(observer->shifts.empty());
    EXPECT_TRUE(sync.isTimeCaptured());

    const unsigned now = getUnixCurrentTimeStamp();
    sync.setTimeWithMinutesTimezone(now + 100 - 3600 - 1800, 1, 30, setter);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0], now + 100);
    ASSERT_EQ(observer->shifts.size(), 1u);
    EXPECT_NEAR(observer->shifts[0], 100.0, 1.0);

    // A backward shift arrives in two's complement.
    sync.setTime(getUnixCurrentTimeStamp() - 50, 0, setter);
    ASSERT_EQ(observer->shifts.size(), 2u);
    EXPECT_NEAR(static_cast<double>(static_cast<std::int32_t>(observer->shifts[1])), -50.0, 1.0);

    EXPECT_THROW(sync.setTime(getUnixCurrentTimeStamp() + 100, 0, TimeSynchronizer::SetClock()),
                 boost::bad_function_call);
}

TEST(TimeSynchronizer, DropsOnlineAnswersOlderThan29Seconds) {
    std::int64_t nowMs = 1000000;
    TimeSynchronizer sync([&] { return nowMs; });
    int calls = 0;
    auto setter = [&](unsigned) { ++calls; };
    const long far = static_cast<long>(getUnixCurrentTimeStamp()) + 1000;

    sync.setTimeFromOnlineSvc(far, 0, setter);  // never marked: dropped
    EXPECT_EQ(calls, 0);

    sync.markStartTime();
    EXPECT_NEAR(sync.getStartTime(), getUnixCurrentTimeStamp(), 2.0);
    nowMs += 30000;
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
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(header), "Sun, 06 Nov 1994 08:49:37 GMT");
    std::string noDate = "Server: x GMT";
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(noDate), "");
    std::string noGmt = "Date: today";
    EXPECT_EQ(TimeSynchronizer::getDateStringFromHttpHeader(noGmt), "");
}
