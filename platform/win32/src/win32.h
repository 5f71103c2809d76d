// Internals shared by the Win32 surface's modules: the handle table, the
// per-thread last error and the lines the surface writes when it refuses
// something.
#pragma once

#include <win32/windows.h>

#include <functional>
#include <memory>

namespace plat::win32 {

// Anything a HANDLE can name. Waitable objects expose their dispatcher object.
class Object {
public:
    virtual ~Object() = default;
    virtual PVOID Waitable() { return nullptr; }
    // The handle was closed (the object may live on while referenced).
    virtual void OnClose() {}
};
using ObjectPtr = std::shared_ptr<Object>;

// Handle values are never reused, so a stale handle fails instead of naming
// a stranger.
HANDLE Insert(ObjectPtr object);
ObjectPtr Lookup(HANDLE h);
ObjectPtr Remove(HANDLE h);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(Lookup(h));
}

// Sets the last error and returns FALSE, for the many BOOL entry points.
inline BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Bad input answered with an error: one warning line on the trace sink.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Misuse the real system would punish: recorded through plat::fault.
void Fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Platform-clock timeout for the dispatcher: NULL for INFINITE.
LARGE_INTEGER* Timeout(DWORD milliseconds, LARGE_INTEGER* storage);

}  // namespace plat::win32

namespace plat::win32 {

class Event final : public Object {
public:
    Event(bool manualReset, bool initialState);
    PVOID Waitable() override { return &event_; }
    void Set();
    void Reset();
    bool ManualReset() const { return manualReset_; }

private:
    KEVENT event_;
    const bool manualReset_;
};
using EventPtr = std::shared_ptr<Event>;

}  // namespace plat::win32

namespace plat::win32 {

// Runs `fn` on a pool thread (the stand-in's own deferred work).
void Post(std::function<void()> fn);

}  // namespace plat::win32
