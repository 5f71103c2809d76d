// OutputDebugString: one trace line per call under its own provider name.
// Like the real call without a debugger, it costs next to nothing (no
// formatting, no allocation) while nobody takes the lines.
#include "win32.h"

#include <plat/trace.h>

#include <string>

namespace {

constexpr unsigned kTraceInformation = 4;

void Emit(std::string text) {
    static const std::string provider = "OutputDebugString";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    plat::trace::Write(provider, kTraceInformation, 0, std::move(text));
}

}  // namespace

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (text && plat::trace::Wants(kTraceInformation)) Emit(text);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (!text || !plat::trace::Wants(kTraceInformation)) return;
    std::string s;
    for (; *text; ++text) s.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    Emit(std::move(s));
}
