// Sleep, tick counts, the performance counter and system time, all on the
// platform clock.
#include "win32.h"

#include <plat/clock.h>

namespace {

// Serves sleeping, uptime counters and calendar conversion from one unit, the 100-nanosecond tick.
// Uptime feeds the tick counts and the performance counter, while the system time is split into
// FILETIME halves. Calendar conversion goes through whole days since 1601-01-01, with the two day
// helpers as inverses of each other and the time of day handled separately as milliseconds.
constexpr std::int64_t kTicksPerMs = 10000;
constexpr std::int64_t kTicksPerDay = 864000000000;

// Days since 1601-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, SYSTEMTIME* t) {
    // Shift to days since 0000-03-01, the epoch of the usual era algorithm.
    const std::int64_t z = days + 584694;
    // Rounds down for negative values too, since plain division rounds toward zero: z = -1 gives
    // era -1, not 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365, so the last day of an era (146096) gives
    // year 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March, where each run of five has 153 days. Day 0 gives doe 306, yoe 0,
    // doy 306 and mp 10, hence January 1, and the year is 1600 + 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    t->wYear = static_cast<WORD>(yoe + era * 400 + (month <= 2));
    t->wMonth = static_cast<WORD>(month);
    t->wDay = static_cast<WORD>(doy - (153 * mp + 2) / 5 + 1);
    t->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
}

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // 1601-01-01 becomes year 1600 with doy 306, and the result is 4 * 146097 + 306 - 584694 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 584694;
}

}  // namespace

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    LARGE_INTEGER interval;
    // A negative interval is relative to now; 5 ms becomes -50000. The cast comes before the minus
    // because DWORD is unsigned.
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * kTicksPerMs;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

ULONGLONG WINAPI GetTickCount64() { return static_cast<ULONGLONG>(plat::clock::Uptime() / kTicksPerMs); }
// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    count->QuadPart = plat::clock::Uptime();
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    // Ticks per second; it must stay in step with the unit of Uptime(), which the counter returns
    // unscaled.
    frequency->QuadPart = 10000000;
    return TRUE;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME t) {
    if (!t) return;
    const auto now = static_cast<std::uint64_t>(plat::clock::Now());
    t->dwLowDateTime = static_cast<DWORD>(now);
    t->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

void WINAPI GetSystemTime(LPSYSTEMTIME t) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, t);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* in, LPSYSTEMTIME out) {
    if (!in || !out) return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    const std::uint64_t v = (static_cast<std::uint64_t>(in->dwHighDateTime) << 32) | in->dwLowDateTime;
    // Refusing values above INT64_MAX keeps the day number, the remainder and the weekday from
    // going negative.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    const auto ticks = static_cast<std::int64_t>(v);
    CivilFromDays(ticks / kTicksPerDay, out);
    const std::int64_t ms = (ticks % kTicksPerDay) / kTicksPerMs;
    out->wHour = static_cast<WORD>(ms / 3600000);
    out->wMinute = static_cast<WORD>(ms / 60000 % 60);
    out->wSecond = static_cast<WORD>(ms / 1000 % 60);
    out->wMilliseconds = static_cast<WORD>(ms % 1000);
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* in, LPFILETIME out) {
    // The year limits keep the tick count non-negative and within a signed 64-bit value.
    if (!in || !out || in->wYear < 1601 || in->wYear > 30827 || in->wMonth < 1 || in->wMonth > 12 || in->wDay < 1 ||
        in->wDay > 31 || in->wHour > 23 || in->wMinute > 59 || in->wSecond > 59 || in->wMilliseconds > 999)
        return plat::win32::Fail(ERROR_INVALID_PARAMETER);
    const std::int64_t days = DaysFromCivil(in->wYear, in->wMonth, in->wDay);
    const std::int64_t ms = ((in->wHour * 60 + in->wMinute) * 60 + in->wSecond) * 1000LL + in->wMilliseconds;
    const auto ticks = static_cast<std::uint64_t>(days * kTicksPerDay + ms * kTicksPerMs);
    out->dwLowDateTime = static_cast<DWORD>(ticks);
    out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}
