// Kernel time services, all on the platform clock.
#include "diag.h"

#include <plat/clock.h>

#include <nt/ntddk.h>

#include <thread>

namespace {
constexpr LONGLONG kPerformanceFrequency = 10'000'000;  // the clock's own 100 ns unit
constexpr ULONG kTimeIncrement = 156250;                // 15.625 ms per tick
}  // namespace

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency) frequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = plat::clock::Uptime();
    return counter;
}

void KeQuerySystemTime(PLARGE_INTEGER t) {
    if (t) t->QuadPart = plat::clock::Now();
    else plat::nt::Fault("KeQuerySystemTime(NULL)");
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER t) { KeQuerySystemTime(t); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(plat::clock::Uptime()); }

void KeQueryTickCount(PLARGE_INTEGER ticks) {
    if (ticks) ticks->QuadPart = plat::clock::Uptime() / kTimeIncrement;
    else plat::nt::Fault("KeQueryTickCount(NULL)");
}

ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

// Spins in platform time: a fast or jumped clock shortens it, a frozen one holds it.
void KeStallExecutionProcessor(ULONG microseconds) {
    const std::int64_t end = plat::clock::Uptime() + std::int64_t{microseconds} * 10;
    while (plat::clock::Uptime() < end) std::this_thread::yield();
}
