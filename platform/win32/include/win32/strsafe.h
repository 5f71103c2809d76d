// The safe string routines of user mode, narrow forms, counted in characters.
// The destination always ends terminated (when it has room for anything);
// a text that does not fit is cut and reported.
#pragma once

#include <win32/windows.h>

constexpr size_t STRSAFE_MAX_CCH = 2147483647;
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057);

// Formats with the printf conversions (%S and %ls take a wide string, %lu
// is 32 bits).
HRESULT StringCchPrintfA(LPSTR dst, size_t cchDest, LPCSTR format, ...);
HRESULT StringCchCopyA(LPSTR dst, size_t cchDest, LPCSTR src);
// Characters before the terminator, which must come within cchMax.
HRESULT StringCchLengthA(LPCSTR s, size_t cchMax, size_t* length);
