// The process's handle table, the last error and CloseHandle.
#include "win32.h"

#include <plat/fault.h>
#include <plat/trace.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

namespace plat::win32 {
namespace {

// Maps handle values to shared objects for the whole process, and holds the per-thread last error
// with the logging and timeout helpers. Insert issues a value, Lookup copies a reference, and
// CloseHandle takes the entry out before it runs OnClose, so later lookups fail while the object
// shuts down.
constexpr unsigned kTraceWarning = 3;

struct Table {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, ObjectPtr> objects;
    std::uintptr_t next = 0x1000;
};

Table& T() {
    static auto* table = new Table;  // outlives every static user
    return *table;
}

thread_local DWORD lastError = ERROR_SUCCESS;

std::string Format(const char* fmt, va_list args) {
    char line[512];
    // Longer text is cut to 511 characters and a terminator.
    std::vsnprintf(line, sizeof line, fmt, args);
    return line;
}

}  // namespace

HANDLE Insert(ObjectPtr object) {
    auto& t = T();
    std::lock_guard lock(t.lock);
    const std::uintptr_t value = t.next;
    // Values run 0x1000, 0x1004 and so on without reuse, so a closed handle does not come to name
    // a newer object.
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

ObjectPtr Lookup(HANDLE h) {
    auto& t = T();
    std::lock_guard lock(t.lock);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
    return it == t.objects.end() ? nullptr : it->second;
}

ObjectPtr Remove(HANDLE h) {
    auto& t = T();
    std::lock_guard lock(t.lock);
    const auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.objects.end()) return nullptr;
    // Moved out so that the last reference is not dropped under the table's lock.
    ObjectPtr object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

void Note(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string line = Format(fmt, args);
    va_end(args);
    plat::trace::Write("Win32", kTraceWarning, 0, std::move(line));
}

void Fault(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string line = Format(fmt, args);
    va_end(args);
    plat::fault::Raise(line);
}

LARGE_INTEGER* Timeout(DWORD milliseconds, LARGE_INTEGER* storage) {
    if (milliseconds == INFINITE) return nullptr;
    // Negative means relative, in 100 ns units: 250 ms becomes -2500000. INFINITE gives a null
    // pointer, which waits without limit.
    storage->QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
    return storage;
}

}  // namespace plat::win32

using namespace plat::win32;

DWORD WINAPI GetLastError() { return lastError; }
void WINAPI SetLastError(DWORD error) { lastError = error; }

BOOL WINAPI CloseHandle(HANDLE h) {
    const ObjectPtr object = Remove(h);
    if (!object) {
        Note("CloseHandle(%p): not a handle", h);
        return Fail(ERROR_INVALID_HANDLE);
    }
    object->OnClose();
    return TRUE;
}
