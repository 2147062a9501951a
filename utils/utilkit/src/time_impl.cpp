/*
 * Converts between a TimeImpl of separate fields (seconds, minutes, hours, day, month, two-digit
 * year, century) and an unsigned count of seconds from the start of 1970. It also builds text
 * parsing, formatting and month arithmetic on that pair. Adding, subtracting and shifting by
 * months turn fields into seconds or seconds into fields, change them and turn them back. A span
 * lives in the same struct with century 0 and its year counted from 1970, so a span of zero is day
 * 1, month 1, year 0. The text parsers fill a TimeImpl, check it with CheckTimeImpl and only then
 * count its seconds.
 */
#include "zu/utilkit/time_impl.h"

#include <cstdio>
#include <utility>

#include "zu/utilkit/time.h"

namespace {

constexpr unsigned kDay = 86400;
// Days of a common year before each month, indexed by month minus one; the leap day is added
// separately once February has passed.
constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// February of a year counted from 1900 that is a multiple of 4 has 29 days;
// the window holds no century year where that rule fails.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Takes month 1..12, since it indexes the table, and the year counted from 1900 as UTime2TimeImpl
// walks it, so 100 stands for 2000 and gives February 29 days.
int monthLength(int month, int yearFrom1900) {
    return month == 2 && yearFrom1900 % 4 == 0 ? 29 : kMonthDays[month - 1];
}

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

constexpr int kTextEnds = -1000;  // below any value two characters give

// Two characters as one field: the first's code times ten plus the second's,
// less eleven times '0' (the characters are not tested to be digits). A
// terminator gives kTextEnds, so nothing past the end of the text is read.
int twoDigits(const char* p) {
    if (p[0] == '\0' || p[1] == '\0') return kTextEnds;
    // Example: "29" gives 50 * 10 + 57 - 528 = 29.
    return static_cast<unsigned char>(p[0]) * 10 + static_cast<unsigned char>(p[1]) - 528;
}

// Two-digit years 70 and above get century 19, those below 70 get 20, matching the window
// TimeImpl2UTime counts in.
int centuryOf(int twoDigitYear) { return twoDigitYear < 70 ? 20 : 19; }

// The fields are checked as a date before counting, so an out-of-range field yields UTIME_INVALID
// instead of a count that carries into the next unit.
unsigned checkedUTime(const TimeImpl& t) { return CheckTimeImpl(&t, 0) ? TimeImpl2UTime(&t, 0) : UTIME_INVALID; }

// Parses the six two-digit fields at the given offsets of text.
unsigned parseFields(const char* text, const int offsets[6], bool yearFirst) {
    if (!text) return UTIME_INVALID;
    int v[6];
    for (int i = 0; i < 6; ++i) {
        // Offsets grow, so a terminator met here ends the walk before any byte after it.
        v[i] = twoDigits(text + offsets[i]);
        if (v[i] == kTextEnds) return UTIME_INVALID;
    }
    TimeImpl t{};
    // yearFirst false reads DDMMYY and true reads YYMMDD; the time always follows as hhmmss.
    t.day = yearFirst ? v[2] : v[0];
    t.month = v[1];
    t.year = yearFirst ? v[0] : v[2];
    t.hour = v[3];
    t.min = v[4];
    t.sec = v[5];
    t.century = centuryOf(t.year);
    return checkedUTime(t);
}

}  // namespace

extern "C" {

// Returns 1 only when seconds and minutes are 0..59, hours 0..23, month 1..12, the two-digit year
// 0..100 and the day exists in that month, with February at 29 days whenever the two-digit year
// divides by 4.
int CheckTimeImpl(const TimeImpl* t, int isSpan) {
    if (!t) return 0;
    if (!inRange(t->sec, 0, 59) || !inRange(t->min, 0, 59) || !inRange(t->hour, 0, 23)) return 0;
    if (!inRange(t->month, 1, 12) || !inRange(t->year, 0, 100)) return 0;
    const int february = t->year % 4 == 0 ? 29 : 28;
    const int length = t->month == 2 ? february : kMonthDays[t->month - 1];
    if (!inRange(t->day, 1, length)) return 0;
    if (isSpan) return t->century == 0;
    return t->century == 19 || t->century == 20 || t->century == 21;
}

// Takes the time of day off by remainders, then walks whole years and whole months off the day
// count; y counts years from 1900, so 1970 is 70 and 2000 is 100.
void UTime2TimeImpl(unsigned t, TimeImpl* out, int isSpan) {
    if (!out) return;
    out->sec = static_cast<int>(t % 60);
    out->min = static_cast<int>(t / 60 % 60);
    out->hour = static_cast<int>(t / 3600 % 24);
    unsigned d = t / kDay;
    int y = 70;
    if (t >= 365 * kDay) {
        d -= 365;
        y = 71;
        for (unsigned length = y % 4 == 0 ? 366 : 365; d >= length; length = y % 4 == 0 ? 366 : 365) {
            d -= length;
            ++y;
        }
    }
    int month = 1;
    while (d >= static_cast<unsigned>(monthLength(month, y))) {
        d -= static_cast<unsigned>(monthLength(month, y));
        ++month;
    }
    // The days left over are zero-based within the month.
    out->day = static_cast<int>(d) + 1;
    out->month = month;
    const int twoDigit = y >= 100 ? y - 100 : y;
    if (isSpan) {
        // A span's year is years from 1970 through the two-digit window: an end point in 2005
        // gives two-digit 5 and span year 35, while one in 1975 gives 5.
        out->year = twoDigit > 69 ? twoDigit - 70 : twoDigit + 30;
        out->century = 0;
    } else {
        out->year = twoDigit;
        // Two-digit years above 69 read as 19xx and the rest as 20xx.
        out->century = twoDigit > 69 ? 19 : 20;
    }
}

// Only the month is checked, because it indexes the table; the other fields are added as they
// stand. b is years from 1900: a span's year plus 70, or a date's two-digit year as is when above
// 69 and plus 100 otherwise. The century field is not used.
unsigned TimeImpl2UTime(const TimeImpl* t, int isSpan) {
    if (!t || !inRange(t->month, 1, 12)) return UTIME_INVALID;
    const int b = isSpan ? t->year + 70 : (t->year > 69 ? t->year : t->year + 100);
    // Unsigned from here: the result wraps as the count does, never overflows.
    unsigned days = 365u * static_cast<unsigned>(b - 70) + static_cast<unsigned>(t->day - 1) +
                    static_cast<unsigned>((b - 69) / 4) + static_cast<unsigned>(kDaysBeforeMonth[t->month - 1]);
    // (b - 69) / 4 counted the leap years before b; this adds b's own leap day once February is
    // past. Example 2000-02-29: b = 100, days = 10950 + 28 + 7 + 31 = 11016, and 11016 * 86400 =
    // 951782400.
    if (b % 4 == 0 && t->month > 2) ++days;
    return ((days * 24 + static_cast<unsigned>(t->hour)) * 60 + static_cast<unsigned>(t->min)) * 60 +
           static_cast<unsigned>(t->sec);
}

// Adds the span's seconds to the date's and rebuilds the fields in place; a null argument leaves t
// as it was.
void TimeImplAdd(const TimeImpl* span, TimeImpl* t) {
    if (!span || !t) return;
    UTime2TimeImpl(TimeImpl2UTime(t, 0) + TimeImpl2UTime(span, 1), t, 0);
}

void TimeImplSub(const TimeImpl* span, TimeImpl* t) {
    if (!span || !t) return;
    UTime2TimeImpl(TimeImpl2UTime(t, 0) - TimeImpl2UTime(span, 1), t, 0);
}

// Returns the new count. With a null span, t is left and returned as is; with a null t, the result
// is UTIME_INVALID.
unsigned UTimeAdd(const TimeImpl* span, unsigned* t) {
    if (!span || !t) return t ? *t : UTIME_INVALID;
    *t += TimeImpl2UTime(span, 1);
    return *t;
}

unsigned UTimeSub(const TimeImpl* span, unsigned* t) {
    if (!span || !t) return t ? *t : UTIME_INVALID;
    *t -= TimeImpl2UTime(span, 1);
    return *t;
}

// Gives a minus b as a span, rebuilt with century 0, so dates one day apart give day 2, month 1,
// year 0.
void TimeImplSubSpan(const TimeImpl* a, const TimeImpl* b, TimeImpl* out) {
    if (!a || !b || !out) return;
    UTime2TimeImpl(TimeImpl2UTime(a, 0) - TimeImpl2UTime(b, 0), out, 1);
}

// Fills buf by form code. An unknown form writes nothing and returns buf as it was. For 2000-02-29
// at midnight, form 0 gives 000229000000, form 1 gives 29/02/2000 00:00 and form 4 gives 200002.
const char* UTime2Str_r(unsigned t, char form, char* buf) {
    if (!buf) return buf;
    TimeImpl r;
    UTime2TimeImpl(t, &r, 0);
    const unsigned ss = static_cast<unsigned>(r.sec), mi = static_cast<unsigned>(r.min),
                   hh = static_cast<unsigned>(r.hour), dd = static_cast<unsigned>(r.day),
                   mo = static_cast<unsigned>(r.month), yy = static_cast<unsigned>(r.year),
                   cc = static_cast<unsigned>(r.century);
    // Every field is below 100 but the year, which reaches 106 from 2100 on:
    // no form writes more than UTIME_TEXT_MAX bytes.
    const std::size_t n = UTIME_TEXT_MAX;
    switch (form) {
    case 0: std::snprintf(buf, n, "%02u%02u%02u%02u%02u%02u", yy, mo, dd, hh, mi, ss); break;
    case 1: std::snprintf(buf, n, "%02u/%02u/%02u%02u %02u:%02u", dd, mo, cc, yy, hh, mi); break;
    case 2: std::snprintf(buf, n, "%02u/%02u %02u:%02u", dd, mo, hh, mi); break;
    case 3: std::snprintf(buf, n, "%02u/%02u/%02u%02u", dd, mo, cc, yy); break;
    case 4: std::snprintf(buf, n, "%02u%02u%02u", cc, yy, mo); break;
    case 5: std::snprintf(buf, n, "%02u/%02u/%02u", dd, mo, yy); break;
    case 6: std::snprintf(buf, n, "%02u/%02u/%02u%02u %02u:%02u:%02u", dd, mo, cc, yy, hh, mi, ss); break;
    case 7: std::snprintf(buf, n, "%02u%02u%02u%02u%02u%02u%02u", dd, mo, cc, yy, hh, mi, ss); break;
    case 8: std::snprintf(buf, n, "%02u%02u%02u%02u%02u%02u%02u", cc, yy, mo, dd, hh, mi, ss); break;
    case 9: std::snprintf(buf, n, "%02u:%02u:%02u", hh, mi, ss); break;
    case 10: std::snprintf(buf, n, "%02u:%02u", hh, mi); break;
    case 19: std::snprintf(buf, n, "%02u%02u%02u%02u", cc, yy, mo, dd); break;
    case 20: std::snprintf(buf, n, "%02u%02u", cc, yy); break;
    case 21: std::snprintf(buf, n, "%02u/%02u", dd, mo); break;
    case 22: std::snprintf(buf, n, "%02u/%02u/%02u %02u:%02u", dd, mo, yy, hh, mi); break;
    case 23: std::snprintf(buf, n, "%02u%02u%02u%02u %02u:%02u:%02u", dd, mo, cc, yy, hh, mi, ss); break;
    default: break;
    }
    return buf;
}

const char* UTime2Str(unsigned t, char form) {
    // One buffer is shared by every call, so each call overwrites the text the previous call
    // returned.
    static char buffer[44];
    return UTime2Str_r(t, form, buffer);
}

const char* CurTime2Str_r(char form, char* buf) {
    // Any exception from reading the clock is caught here, so none leaves this extern "C"
    // function.
    try {
        return UTime2Str_r(zu::utilkit::time::getUnixCurrentTimeStamp(), form, buf);
    } catch (...) {
        return buf;  // no local time: the buffer stays as it was
    }
}

const char* CurTime2Str(char form) {
    static char buffer[44];
    return CurTime2Str_r(form, buffer);
}

// Reads DDMMYYhhmmss: 290200000000 gives 29 February 2000 at midnight, 951782400.
unsigned Str2Utime(const char* text) {
    static const int offsets[6] = {0, 2, 4, 6, 8, 10};
    return parseFields(text, offsets, false);
}

// Reads the same fields ordered YYMMDDhhmmss.
unsigned TranStr2Utime(const char* text) {
    static const int offsets[6] = {0, 2, 4, 6, 8, 10};
    return parseFields(text, offsets, true);
}

// Reads CCYY?MM?DD, such as 2000-02-29, at midnight. The characters at 4 and 7 are only tested
// against the terminator.
unsigned Date2UTime(const char* text) {
    if (!text) return UTIME_INVALID;
    const int cc = twoDigits(text);
    if (cc == kTextEnds) return UTIME_INVALID;
    const int yy = twoDigits(text + 2);
    // Testing text[4] before reading at 5 keeps the parse from stepping over the end of a short
    // text.
    if (yy == kTextEnds || text[4] == '\0') return UTIME_INVALID;
    const int mm = twoDigits(text + 5);
    if (mm == kTextEnds || text[7] == '\0') return UTIME_INVALID;
    const int dd = twoDigits(text + 8);
    if (dd == kTextEnds) return UTIME_INVALID;
    // Only the two-digit year reaches the count, so a year outside the
    // window would come out as another century's date.
    const int year = cc * 100 + yy;
    if (year < 1970 || year > 2069) return UTIME_INVALID;
    TimeImpl t{};
    t.day = dd;
    t.month = mm;
    t.year = yy;
    t.century = cc;
    return checkedUTime(t);
}

// Needs six characters before any terminator, or returns s untouched. Swapping characters 0 and 1
// with 4 and 5 turns DDMMYY into YYMMDD and back, so 290200 becomes 000229.
char* SwapDate(char* s) {
    if (!s) return s;
    for (int i = 0; i < 6; ++i)
        if (s[i] == '\0') return s;
    // The day's two digits change place with the year's.
    std::swap(s[0], s[4]);
    std::swap(s[1], s[5]);
    return s;
}

int MonthFromUTime(unsigned t) {
    TimeImpl r;
    UTime2TimeImpl(t, &r, 0);
    // Counts months from January 1970: 19 * 1200 + 70 * 12 + 1 - 23641 = 0, and February 2000
    // gives 24002 - 23641 = 361.
    return r.century * 1200 + r.year * 12 + r.month - 23641;
}

// Inverse of MonthFromUTime: gives midnight on the first day of month m. Each 48 months hold 1461
// days, and cycle picks the year within them, 0 for 1970. The days before that year are 365, 730
// or 1096, plus one in cycle 2 once February has passed. Example m = 361: 7 * 1461 + 730 + 31 =
// 10988 days, 1 February 2000.
unsigned UTimeFromMonth(int m) {
    if (m < 0) return UTIME_INVALID;
    const int r = m % 12;
    const int cycle = m / 12 % 4;
    unsigned days = 1461u * static_cast<unsigned>(m / 48) + static_cast<unsigned>(kDaysBeforeMonth[r]);
    if (cycle == 1) days += 365;
    if (cycle == 2) days += r > 1 ? 731 : 730;
    if (cycle == 3) days += 1096;
    return days * kDay;
}

unsigned UTimeAddMonths(unsigned* t, int n) {
    if (!t) return UTIME_INVALID;
    TimeImpl r;
    UTime2TimeImpl(*t, &r, 0);
    int k;
    if (n >= 0) {
        k = r.month - 1 + n;
        r.year += k / 12;
    } else {
        // C++ gives n % 12 as zero or negative, so adding 12 makes the offset 1..12 and the year
        // step takes back the extra 12. March minus 1 gives k = 13, a year step of 0 and month 2.
        k = r.month - 1 + (n % 12 + 12);
        r.year += k / 12 + n / 12 - 1;
    }
    // The two-digit year may leave 0..99 here and TimeImpl2UTime still counts it: 99 plus one is
    // 100, year 2000, and 0 minus one is -1, year 1999. The day is carried over unchanged.
    r.month = k % 12 + 1;
    *t = TimeImpl2UTime(&r, 0);
    return *t;
}

// Clamps a date before 1970 or after 2069, judged by century * 100 + year, to the first or the
// last second of that window. Dates inside are left as they are.
TimeImpl* RestrictTimeImplInUTime(TimeImpl* t) {
    if (!t) return t;
    const unsigned year = static_cast<unsigned>(t->century * 100 + t->year);
    if (year < 1970) *t = TimeImpl{0, 0, 0, 1, 1, 70, 19};
    else if (year > 2069) *t = TimeImpl{59, 59, 23, 31, 12, 69, 20};
    return t;
}

// Gives the weekday with Sunday as 0, using the full Gregorian leap rule on century * 100 + year;
// January and February count with the year before. Example 2000-02-29: y = 1999, 1999 + 499 - 19 +
// 4 + 3 + 29 = 2515, and 2515 % 7 = 2, a Tuesday. A bad month gives -1.
int dayOfWeek(const TimeImpl* t) {
    static const int k[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (!t || !inRange(t->month, 1, 12)) return -1;
    int y = t->century * 100 + t->year;
    if (t->month < 3) --y;
    const int w = (y + y / 4 - y / 100 + y / 400 + k[t->month - 1] + t->day) % 7;
    // A negative sum leaves a negative remainder, which is folded back into 0..6.
    return w < 0 ? w + 7 : w;
}

}  // extern "C"
