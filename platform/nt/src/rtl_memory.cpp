#include <nt/ntddk.h>

// RtlCompareMemory: the number of leading bytes that match.
SIZE_T PlatCompareMemory(const void* a, const void* b, SIZE_T n) {
    const auto* x = static_cast<const UCHAR*>(a);
    const auto* y = static_cast<const UCHAR*>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i]) ++i;
    return i;
}
