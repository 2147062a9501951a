#pragma once
// The C time library: a broken-down time with a two-digit year, and UTime
// values (seconds since 1970-01-01 00:00 in the timestamp convention of
// zu/utilkit/time.h: local calendar fields read as UTC). The window is
// 1970-01-01 00:00:00 to 2069-12-31 23:59:59; two-digit years 70-99 are
// 1970-1999 and 00-69 are 2000-2069.
//
// A span (a duration) is kept as the moment that far after 1970-01-01
// 00:00:00: year = whole years since 1970, month and day from 1, century 0.
//
// Plain C functions with unmangled names; none of them throws. Functions
// that read a record take a pointer that must not be null unless said.

#include "zu_utilkit_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimeImpl {
    int sec;      /* 0-59 */
    int min;      /* 0-59 */
    int hour;     /* 0-23 */
    int day;      /* day of month, from 1 */
    int month;    /* 1-12 */
    int year;     /* two-digit year; in a span, whole years */
    int century;  /* 19 or 20; 0 in a span */
} TimeImpl;

/* The value that parsers and conversions give for a refused input. */
#define UTIME_INVALID 0xFFFFFFFFu
/* The longest text UTime2Str_r writes, terminator included: form 6 of a
   time from 2100 on, whose year field has three digits. */
#define UTIME_TEXT_MAX 21

/* 1 when every field is in range (century 19, 20 or 21; 0 for a span), else 0. */
ZU_UTILKIT_EXPORT int CheckTimeImpl(const TimeImpl* t, int isSpan);
ZU_UTILKIT_EXPORT void UTime2TimeImpl(unsigned t, TimeImpl* out, int isSpan);
/* UTIME_INVALID for a month outside 1-12 (the month table is not read). */
ZU_UTILKIT_EXPORT unsigned TimeImpl2UTime(const TimeImpl* t, int isSpan);

ZU_UTILKIT_EXPORT void TimeImplAdd(const TimeImpl* span, TimeImpl* t);
ZU_UTILKIT_EXPORT void TimeImplSub(const TimeImpl* span, TimeImpl* t);
ZU_UTILKIT_EXPORT unsigned UTimeAdd(const TimeImpl* span, unsigned* t);
ZU_UTILKIT_EXPORT unsigned UTimeSub(const TimeImpl* span, unsigned* t);
/* out = the span from b to a. */
ZU_UTILKIT_EXPORT void TimeImplSubSpan(const TimeImpl* a, const TimeImpl* b, TimeImpl* out);

/* Formats t by form (0-10, 19-23; see the table in the source) into buf,
   which holds at least UTIME_TEXT_MAX bytes; any other form leaves buf as
   it was. Returns buf. */
ZU_UTILKIT_EXPORT const char* UTime2Str_r(unsigned t, char form, char* buf);
/* The same into one static buffer: not for use from several threads. */
ZU_UTILKIT_EXPORT const char* UTime2Str(unsigned t, char form);
ZU_UTILKIT_EXPORT const char* CurTime2Str(char form);
ZU_UTILKIT_EXPORT const char* CurTime2Str_r(char form, char* buf);

/* Parsers of fixed-width digit texts. Each field is two characters read by
   their codes (first * 10 + second - 528), digits or not; each refuses
   (UTIME_INVALID) a null or short text and a date outside the calendar or
   the window. */
ZU_UTILKIT_EXPORT unsigned Str2Utime(const char* ddmmyyhhmmss);
ZU_UTILKIT_EXPORT unsigned TranStr2Utime(const char* yymmddhhmmss);
/* CCYY?MM?DD at 00:00:00; the separators may be any characters. */
ZU_UTILKIT_EXPORT unsigned Date2UTime(const char* ccyy_mm_dd);
/* Swaps the character pair 0-1 with the pair 4-5 (DDMMYY to YYMMDD and
   back: "090724" becomes "240709"); a null or shorter text is left as it is.
   Returns s. */
ZU_UTILKIT_EXPORT char* SwapDate(char* s);

/* Months since January 1970. */
ZU_UTILKIT_EXPORT int MonthFromUTime(unsigned t);
/* The first day of month m (months since January 1970) at 00:00:00;
   UTIME_INVALID for a negative m. */
ZU_UTILKIT_EXPORT unsigned UTimeFromMonth(int m);
/* Moves *t by n calendar months, the day kept as it is (31 January plus one
   month counts on into March). Returns the new value. */
ZU_UTILKIT_EXPORT unsigned UTimeAddMonths(unsigned* t, int n);
/* Clamps the record into the window; returns it. */
ZU_UTILKIT_EXPORT TimeImpl* RestrictTimeImplInUTime(TimeImpl* t);
/* 0 Sunday to 6 Saturday; -1 for a month outside 1-12. */
ZU_UTILKIT_EXPORT int dayOfWeek(const TimeImpl* t);

#ifdef __cplusplus
}
#endif
