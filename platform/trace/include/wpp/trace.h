// Software tracing for drivers, in the shape of WPP: a driver starts tracing
// in DriverEntry with its name and control GUIDs, then writes levelled,
// flagged lines. Format conversions: the printf ones (%d %u %x %X %p %s %c
// %lu %llu %llx %I64x %Iu %zu ...), %ws / %S (WCHAR*), %wZ (PUNICODE_STRING),
// %Z (PANSI_STRING), %!STATUS! (NTSTATUS, printed with its name), %!GUID!
// (GUID*), %!HRESULT!, %!bool!, %!FUNC!, %!LINE!, %!FILE!.
#pragma once

#include <nt/wdm.h>

#include <cstdarg>

constexpr unsigned TRACE_LEVEL_NONE = 0;
constexpr unsigned TRACE_LEVEL_CRITICAL = 1;
constexpr unsigned TRACE_LEVEL_FATAL = 1;
constexpr unsigned TRACE_LEVEL_ERROR = 2;
constexpr unsigned TRACE_LEVEL_WARNING = 3;
constexpr unsigned TRACE_LEVEL_INFORMATION = 4;
constexpr unsigned TRACE_LEVEL_VERBOSE = 5;

struct PLAT_TRACE_PROVIDER;

// Registers the module's provider; `recorder` keeps its lines in an in-flight
// ring buffer. Safe to call once per load; WppCleanup undoes it.
PLAT_TRACE_PROVIDER* PlatTraceStart(const char* providerName, const GUID* controlGuids, ULONG guidCount,
                                    BOOLEAN recorder);
void PlatTraceStop(PLAT_TRACE_PROVIDER* provider);
void PlatTraceWrite(PLAT_TRACE_PROVIDER* provider, unsigned level, ULONG flags, const char* file, int line,
                    const char* function, const char* fmt, ...);
// Formats like the trace conversions into dst (always NUL-terminated, cut at
// a character boundary). Returns the length of the whole text, as snprintf
// does, so a result >= cbDst means it was truncated. NULL strings print
// "(null)"; %!FUNC! / %!FILE! print empty and %!LINE! 0 outside a trace call.
// Length prefixes follow Windows: l is 32 bits (LONG, ULONG), ll / I64 are 64,
// z / I are pointer-sized. Unknown conversions are printed as written.
int PlatFormat(char* dst, SIZE_T cbDst, const char* fmt, ...);
int PlatFormatV(char* dst, SIZE_T cbDst, const char* fmt, va_list args);
// The STATUS_* name of a code, or "UNKNOWN_STATUS".
const char* PlatStatusName(NTSTATUS status);

// One provider per module: drivers are built with hidden visibility, so this
// inline variable is private to each loaded driver.
inline PLAT_TRACE_PROVIDER* WppProvider = nullptr;

#define WPP_INIT_TRACING_NAMED(name, guids, count, recorder) (WppProvider = PlatTraceStart((name), (guids), (count), (recorder)))
#define WPP_CLEANUP_NAMED() (PlatTraceStop(WppProvider), WppProvider = nullptr)
#define TraceEvents(level, flags, ...) PlatTraceWrite(WppProvider, (level), (flags), __FILE__, __LINE__, __func__, __VA_ARGS__)
