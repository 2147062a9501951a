/*
 * Checks the two-digit-year calendar behind TimeImpl against the C library's UTC calendar and
 * against fixed expectations. A TimeImpl holds seconds, minutes, hours, day, month, a two-digit
 * year and a century, and converts to and from unsigned second counts in a window running from
 * 1970 through 2069. The tests cover breaking seconds down and rebuilding them, validating dates
 * and spans, adding spans and months, formatting by numbered form, parsing digit texts, clamping
 * to the window and swapping date fields.
 */
#include "zu/utilkit/time_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

// The reference: the C library's own calendar (UTC), independent of ours.
unsigned utc(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
    // The zero-initialised tm leaves every unset field at zero, and timegm reads the fields as
    // UTC, so the result does not depend on TZ; months come in 1-based and go into the 0-based
    // tm_mon.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return static_cast<unsigned>(::timegm(&tm));
}

// Prints all seven fields on one line, so whole records compare as strings and a mismatch shows
// every field; the order follows the aggregate initialisers, seconds first and century last.
std::string fields(const TimeImpl& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d %02d/%02d/%02d c%d", t.hour, t.min, t.sec, t.day, t.month,
                  t.year, t.century);
    return text;
}

// Every day of the window, at a time of day that varies, against gmtime and
// strftime: breaking down, converting back, the weekday, months and forms.
TEST(TimeImpl, AgreesWithTheCLibraryOnEveryDayOfTheWindow) {
    const unsigned end = utc(2070, 1, 1);
    int failures = 0;
    // Stops at the first day starting at or after 2070-01-01, or after five failures, so a broken
    // conversion reports a handful of days rather than thousands.
    for (unsigned day = 0; day * 86400u < end && failures < 5; ++day) {
        // Moves the time of day by 7919 seconds per day, modulo a day: day 1 gets 7919 s, which is
        // 02:11:59, and day 2 gets 15838 s, which is 04:23:58.
        const unsigned t = day * 86400u + (day * 7919u) % 86400u;
        const std::time_t tt = t;
        std::tm ref{};
        ::gmtime_r(&tt, &ref);
        TimeImpl r;
        UTime2TimeImpl(t, &r, 0);
        // Keeps the year's last two digits and picks the century from tm_year: 1999 (tm_year 99)
        // becomes year 99, century 19, and 2000 (tm_year 100) becomes year 0, century 20.
        const TimeImpl want = {ref.tm_sec, ref.tm_min, ref.tm_hour, ref.tm_mday, ref.tm_mon + 1, ref.tm_year % 100,
                               ref.tm_year >= 100 ? 20 : 19};
        char text[UTIME_TEXT_MAX], expected[32];
        std::strftime(expected, sizeof expected, "%d/%m/%Y %H:%M:%S", &ref);
        UTime2Str_r(t, 6, text);
        // Each day must also validate as a date, convert back to the same second, give tm_wday's
        // Sunday-based weekday, count months from January 1970 (March 1971 is 12 + 2 = 14), map
        // that count back to the month's first second, and print as form 6.
        const bool ok = fields(r) == fields(want) && CheckTimeImpl(&r, 0) == 1 && TimeImpl2UTime(&r, 0) == t &&
                        dayOfWeek(&r) == ref.tm_wday &&
                        MonthFromUTime(t) == (ref.tm_year - 70) * 12 + ref.tm_mon &&
                        UTimeFromMonth(MonthFromUTime(t)) == utc(ref.tm_year + 1900, ref.tm_mon + 1, 1) &&
                        std::string(text) == expected;
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "t=" << t << " got " << fields(r) << " want " << fields(want) << " text " << text;
        }
    }
}

TEST(TimeImpl, BreaksDownTheEdgesOfTheWindow) {
    struct Case { const char* what; unsigned t; TimeImpl want; };
    // The last two rows show that seconds from 2070 on wrap: year 70 is read with century 19, so
    // 2070-01-01 breaks down exactly like the epoch.
    const Case cases[] = {
        {"epoch", 0, {0, 0, 0, 1, 1, 70, 19}},
        {"29 February 2000", utc(2000, 2, 29), {0, 0, 0, 29, 2, 0, 20}},
        {"last second of the window", utc(2069, 12, 31, 23, 59, 59), {59, 59, 23, 31, 12, 69, 20}},
        {"2070 reads as 1970", utc(2070, 1, 1), {0, 0, 0, 1, 1, 70, 19}},
        {"2071 reads as 1971", utc(2071, 3, 5, 6, 7, 8), {8, 7, 6, 5, 3, 71, 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimeImpl r;
        UTime2TimeImpl(c.t, &r, 0);
        EXPECT_EQ(fields(r), fields(c.want));
    }
    TimeImpl r;
    UTime2TimeImpl(utc(2071, 3, 5, 6, 7, 8), &r, 0);
    // Because the breakdown wrapped, converting it back yields the 1971 second; inside the window,
    // as with 29 February 2000, the round trip is exact.
    EXPECT_EQ(TimeImpl2UTime(&r, 0), utc(1971, 3, 5, 6, 7, 8));
    UTime2TimeImpl(utc(2000, 2, 29), &r, 0);
    EXPECT_EQ(TimeImpl2UTime(&r, 0), utc(2000, 2, 29));
}

TEST(TimeImpl, ChecksRecordsAndSpans) {
    struct Case { const char* what; TimeImpl t; int isSpan; int want; };
    // The flag picks the rules: as a date, centuries 19, 20 and 21 pass and 0 fails, while as a
    // span century 19 fails and 0 passes; 1 means accepted, 0 rejected.
    const Case cases[] = {
        {"valid", {0, 0, 0, 29, 2, 0, 20}, 0, 1},
        {"century 21", {0, 0, 0, 1, 1, 0, 21}, 0, 1},
        {"century 0 as a date", {0, 0, 0, 1, 1, 0, 0}, 0, 0},
        {"century 19 as a span", {0, 0, 0, 1, 1, 0, 19}, 1, 0},
        {"empty span", {0, 0, 0, 1, 1, 0, 0}, 1, 1},
        {"29 February of 2001", {0, 0, 0, 29, 2, 1, 20}, 0, 0},
        {"negative second", {-1, 0, 0, 1, 1, 0, 20}, 0, 0},
        {"hour 24", {0, 0, 24, 1, 1, 0, 20}, 0, 0},
        {"month 13", {0, 0, 0, 1, 13, 0, 20}, 0, 0},
        {"day 0", {0, 0, 0, 0, 1, 0, 20}, 0, 0},
        {"year 101", {0, 0, 0, 1, 1, 101, 20}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckTimeImpl(&c.t, c.isSpan), c.want);
    }
    EXPECT_EQ(CheckTimeImpl(nullptr, 0), 0);
    const TimeImpl badMonth = {0, 0, 0, 1, 0, 0, 20};
    EXPECT_EQ(TimeImpl2UTime(&badMonth, 0), UTIME_INVALID);
    EXPECT_EQ(dayOfWeek(&badMonth), -1);
}

TEST(TimeImpl, AddsAndSubtractsSpans) {
    // 1 day, 2 hours, 3 minutes, 4 seconds.
    const TimeImpl span = {4, 3, 2, 2, 1, 0, 0};
    // Day and month start at 1 as in a date, so day 2 of month 1 is one day in: 86400 + 2 × 3600 +
    // 3 × 60 + 4 = 93784.
    EXPECT_EQ(TimeImpl2UTime(&span, 1), 93784u);
    unsigned t = utc(2000, 2, 28, 23);
    // The sum passes through 29 February 2000: 28 February 23:00 plus 26 h 3 min 4 s lands on 1
    // March at 01:03:04.
    EXPECT_EQ(UTimeAdd(&span, &t), utc(2000, 3, 1, 1, 3, 4));
    // UTimeAdd also stored the sum in t, so subtracting the same span from t returns to the start.
    EXPECT_EQ(UTimeSub(&span, &t), utc(2000, 2, 28, 23));
    TimeImpl r;
    UTime2TimeImpl(utc(1999, 12, 31, 23), &r, 0);
    TimeImplAdd(&span, &r);
    EXPECT_EQ(TimeImpl2UTime(&r, 0), utc(2000, 1, 2, 1, 3, 4));
    TimeImplSub(&span, &r);
    EXPECT_EQ(TimeImpl2UTime(&r, 0), utc(1999, 12, 31, 23));
    TimeImpl a, b, out;
    UTime2TimeImpl(utc(2003, 3, 1), &a, 0);
    UTime2TimeImpl(utc(2001, 3, 1), &b, 0);
    // The two dates are two years apart with no 29 February between them.
    TimeImplSubSpan(&a, &b, &out);
    EXPECT_EQ(TimeImpl2UTime(&out, 1), utc(2003, 3, 1) - utc(2001, 3, 1));
    EXPECT_EQ(out.century, 0);
    EXPECT_EQ(out.year, 2);  // 730 days after 1970-01-01 is 1972-01-01
}

TEST(TimeImpl, FormatsEveryForm) {
    const unsigned t = utc(2024, 7, 9, 5, 6, 7);
    struct Case { int form; const char* want; };
    const Case cases[] = {
        {0, "240709050607"}, {1, "09/07/2024 05:06"}, {2, "09/07 05:06"}, {3, "09/07/2024"}, {4, "202407"},
        {5, "09/07/24"}, {6, "09/07/2024 05:06:07"}, {7, "09072024050607"}, {8, "20240709050607"},
        {9, "05:06:07"}, {10, "05:06"}, {19, "20240709"}, {20, "2024"}, {21, "09/07"}, {22, "09/07/24 05:06"},
        {23, "09072024 05:06:07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        char buf[UTIME_TEXT_MAX];
        // Each form is checked both with the caller's buffer and through the variant that takes no
        // buffer.
        EXPECT_STREQ(UTime2Str_r(t, static_cast<char>(c.form), buf), c.want);
        EXPECT_STREQ(UTime2Str(t, static_cast<char>(c.form)), c.want);
    }
    // From 2100 on the year field has three digits (and 2100 counts as a
    // leap year); every form is written whole.
    const Case late[] = {
        {1, "06/02/19106 06:28"}, {3, "06/02/19106"}, {4, "1910602"}, {6, "06/02/19106 06:28:15"},
        {7, "060219106062815"}, {8, "191060206062815"}, {20, "19106"}, {23, "060219106 06:28:15"},
    };
    for (const auto& c : late) {
        SCOPED_TRACE(c.form);
        char buf[UTIME_TEXT_MAX];
        EXPECT_STREQ(UTime2Str_r(0xFFFFFFFFu, static_cast<char>(c.form), buf), c.want);
        EXPECT_STREQ(UTime2Str(0xFFFFFFFFu, static_cast<char>(c.form)), c.want);
    }
    char first[UTIME_TEXT_MAX];
    EXPECT_STREQ(UTime2Str_r(4102444800u, 6, first), "01/01/19100 00:00:00");
    // Unlisted forms, including -1, write nothing: the buffer keeps its old text and is still
    // returned.
    for (int form : {11, 18, 24, -1}) {
        char buf[UTIME_TEXT_MAX] = "untouched";
        EXPECT_STREQ(UTime2Str_r(t, static_cast<char>(form), buf), "untouched") << form;
    }
    char now[UTIME_TEXT_MAX] = "";
    EXPECT_EQ(std::strlen(CurTime2Str_r(8, now)), 14u);
}

TEST(TimeImpl, ParsesDigitTextsAndRefusesTheRest) {
    struct Case { const char* what; unsigned (*parse)(const char*); const char* text; unsigned want; };
    // Digit codes are combined without a range check, so "0:" reads as 0 × 10 + 10 = 10:
    // "0:0100000000" is 10 January 2000, and hour "0:" with minute "1:" gives 10:20. Date2UTime
    // accepts 1970-01-01 through 2069-12-31 with any separators.
    const Case cases[] = {
        {"DDMMYY 29 February 2000", Str2Utime, "290200000000", utc(2000, 2, 29)},
        {"DDMMYY 30 February", Str2Utime, "300200000000", UTIME_INVALID},
        {"DDMMYY 1999", Str2Utime, "311299235958", utc(1999, 12, 31, 23, 59, 58)},
        {"DDMMYY short", Str2Utime, "29020000000", UTIME_INVALID},
        {"DDMMYY letter", Str2Utime, "2902000000a0", UTIME_INVALID},
        {"DDMMYY blank", Str2Utime, "2902 0000000", UTIME_INVALID},
        {"DDMMYY null", Str2Utime, nullptr, UTIME_INVALID},
        // Characters are read by their codes, not tested to be digits: ":" is one past "9".
        {"DDMMYY day 0:", Str2Utime, "0:0100000000", utc(2000, 1, 10)},
        {"YYMMDD hour 0: and minute 1:", TranStr2Utime, "2407090:1:00", utc(2024, 7, 9, 10, 20)},
        {"YYMMDD", TranStr2Utime, "240709050607", utc(2024, 7, 9, 5, 6, 7)},
        {"YYMMDD hour 24", TranStr2Utime, "240709240000", UTIME_INVALID},
        {"YYMMDD empty", TranStr2Utime, "", UTIME_INVALID},
        {"date", Date2UTime, "2024-07-09", utc(2024, 7, 9)},
        {"date other separators", Date2UTime, "1970/01/01", 0},
        {"date before the window", Date2UTime, "1969-12-31", UTIME_INVALID},
        {"date after the window", Date2UTime, "2070-01-01", UTIME_INVALID},
        {"last date of the window", Date2UTime, "2069-12-31", utc(2069, 12, 31)},
        {"date with no separator", Date2UTime, "2024", UTIME_INVALID},
        {"date cut short", Date2UTime, "2024-07-0", UTIME_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size copy, so a read past the terminator is caught.
        std::unique_ptr<char[]> exact;
        // A null text stays null: the empty unique_ptr's get() hands nullptr to the parser.
        if (c.text) {
            exact.reset(new char[std::strlen(c.text) + 1]);
            std::strcpy(exact.get(), c.text);
        }
        EXPECT_EQ(c.parse(exact.get()), c.want);
    }
}

TEST(TimeImpl, MovesByCalendarMonths) {
    struct Case { const char* what; unsigned from; int n; unsigned want; };
    // A day past the target month's end rolls forward: 30 February 2000 is one day past the 29th,
    // so 1 March, and 31 February 2001 is three days past the 28th, so 3 March.
    const Case cases[] = {
        {"back over a year", utc(2001, 1, 15), -1, utc(2000, 12, 15)},
        {"back a whole year", utc(2001, 1, 15), -12, utc(2000, 1, 15)},
        {"back thirteen", utc(2001, 1, 15), -13, utc(1999, 12, 15)},
        {"30 November plus three is 30 February: 1 March", utc(1999, 11, 30, 12), 3, utc(2000, 3, 1, 12)},
        {"31 January counts on into March", utc(2001, 1, 31), 1, utc(2001, 3, 3)},
        {"none", utc(2010, 6, 6), 0, utc(2010, 6, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned t = c.from;
        EXPECT_EQ(UTimeAddMonths(&t, c.n), c.want);
        EXPECT_EQ(t, c.want);
    }
}

TEST(TimeImpl, ClampsSwapsAndNamesTheWeekday) {
    // A record before 1970 clamps to the epoch, one from 2070 (year 70, century 20) clamps to the
    // window's last second, and one inside stays as it is.
    TimeImpl early = {5, 5, 5, 5, 5, 60, 19};
    EXPECT_EQ(fields(*RestrictTimeImplInUTime(&early)), fields({0, 0, 0, 1, 1, 70, 19}));
    TimeImpl late = {5, 5, 5, 5, 5, 70, 20};
    EXPECT_EQ(fields(*RestrictTimeImplInUTime(&late)), fields({59, 59, 23, 31, 12, 69, 20}));
    TimeImpl inside = {5, 5, 5, 5, 5, 24, 20};
    EXPECT_EQ(fields(*RestrictTimeImplInUTime(&inside)), fields({5, 5, 5, 5, 5, 24, 20}));

    struct SwapCase {
        const char* in;
        const char* out;
    } swaps[] = {{"090724", "240709"}, {"311299", "991231"}, {"0907241530", "2407091530"}, {"0907", "0907"}, {"", ""}};
    // SwapDate exchanges the first and third two-character groups of the first six characters in
    // place and keeps the rest, so swapping twice restores the text; the four-character and empty
    // texts come back unchanged.
    for (const SwapCase& c : swaps) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        EXPECT_STREQ(SwapDate(&text[0]), c.out);
        EXPECT_STREQ(SwapDate(&text[0]), c.in) << "swapped back";
    }
    EXPECT_EQ(SwapDate(nullptr), nullptr);

    const TimeImpl epoch = {0, 0, 0, 1, 1, 70, 19};
    // Weekdays count from Sunday as 0, as tm_wday does, so Thursday 1970-01-01 gives 4.
    EXPECT_EQ(dayOfWeek(&epoch), 4);
    EXPECT_EQ(UTimeFromMonth(-1), UTIME_INVALID);
}

}  // namespace
