// OutputDebugString: one trace line per call under its own provider name.
#include "win32.h"

#include <plat/trace.h>

#include <string>

namespace {

constexpr unsigned kTraceInformation = 4;

void Emit(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    plat::trace::Write("OutputDebugString", kTraceInformation, 0, std::move(text));
}

}  // namespace

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text) Emit(text);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    std::string s;
    for (; *text; ++text) s.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    Emit(std::move(s));
}
