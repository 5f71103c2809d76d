// Events and the waits on every waitable handle, on the kernel surface's
// dispatcher (so time-outs run on the platform clock).
#include "win32.h"

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plat::win32 {

// Implements Win32 events as wrappers around kernel events, and the wait calls that accept handles
// to waitable objects. The A and W creation calls reduce their name to a narrow string and share
// one path, which either opens a live named event or makes a new one. Set, reset and wait calls
// turn the handle back into an object reference first and fail with ERROR_INVALID_HANDLE if that
// does not work. Waits then go to the kernel dispatcher, whose status is translated into a Win32
// result.
Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset) {
    // A notification event stays set until reset; a synchronization event releases one waiter and
    // clears itself.
    KeInitializeEvent(&event_, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
}

void Event::Set() { KeSetEvent(&event_, 0, FALSE); }
void Event::Reset() { KeClearEvent(&event_); }

namespace {

// Named events, shared by name while any handle keeps one alive.
struct Names {
    std::mutex lock;
    // Weak references, so the table does not keep an event alive; an expired entry stays in the
    // map until its name is created again.
    std::map<std::string, std::weak_ptr<Event>> events;
};

Names& N() {
    static auto* names = new Names;
    return *names;
}

// The lock covers both lookup and insertion, so two threads creating the same name end up with one
// event.
HANDLE CreateNamed(const std::string& name, bool manualReset, bool initialState) {
    auto& n = N();
    std::lock_guard lock(n.lock);
    // For a live event the caller's manualReset and initialState are ignored. ERROR_ALREADY_EXISTS
    // is how the caller learns that it opened one instead of creating it.
    if (auto existing = n.events[name].lock()) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return Insert(existing);
    }
    auto event = std::make_shared<Event>(manualReset, initialState);
    n.events[name] = event;
    SetLastError(ERROR_SUCCESS);
    return Insert(event);
}

HANDLE Create(const std::string* name, BOOL manualReset, BOOL initialState) {
    if (name && !name->empty()) return CreateNamed(*name, manualReset, initialState);
    // Clears an earlier error, so a stale ERROR_ALREADY_EXISTS is not taken to refer to this
    // event.
    SetLastError(ERROR_SUCCESS);
    return Insert(std::make_shared<Event>(manualReset, initialState));
}

// Maps names to the char form that CreateEventA uses, so L"Ready" and "Ready" reach the same
// event. The text must not be null.
std::string Narrow(LPCWSTR text) {
    std::string s;
    for (; *text; ++text) s.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return s;
}

EventPtr EventFrom(HANDLE h, const char* who) {
    auto event = LookupAs<Event>(h);
    if (!event) Note("%s(%p): not an event handle", who, h);
    return event;
}

DWORD WaitResult(NTSTATUS status, DWORD count) {
    if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    // With three handles, status 2 means the third object ended the wait and yields WAIT_OBJECT_0
    // + 2. Statuses outside the handle range count as failures.
    if (status >= STATUS_WAIT_0 && static_cast<DWORD>(status) < count) return WAIT_OBJECT_0 + status;
    SetLastError(RtlNtStatusToDosError(status));
    return WAIT_FAILED;
}

}  // namespace
}  // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    const std::string n = name ? name : "";
    return Create(&n, manualReset, initialState);
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    const std::string n = name ? Narrow(name) : "";
    return Create(&n, manualReset, initialState);
}

BOOL WINAPI SetEvent(HANDLE h) {
    const auto event = EventFrom(h, "SetEvent");
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    event->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
    const auto event = EventFrom(h, "ResetEvent");
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    event->Reset();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // The upper limit also protects the fixed-size arrays below, which are indexed up to count.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        Note("WaitForMultipleObjects: %u handles (1..%u allowed)", count, MAXIMUM_WAIT_OBJECTS);
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The references keep every object alive even if another thread closes its handle meanwhile.
    std::array<ObjectPtr, MAXIMUM_WAIT_OBJECTS> objects;
    std::array<PVOID, MAXIMUM_WAIT_OBJECTS> waitables;
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = Lookup(handles[i]);
        waitables[i] = objects[i] ? objects[i]->Waitable() : nullptr;
        if (!waitables[i]) {
            Note("WaitForMultipleObjects: handle %p is not waitable", handles[i]);
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Compares the underlying objects, not the handles, so two handles to one event are caught
        // as well. A wait-any may repeat an object.
        for (DWORD j = 0; waitAll && j < i; ++j) {
            if (waitables[j] == waitables[i]) {
                Note("WaitForMultipleObjects: one object twice in a wait-all");
                SetLastError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
        }
    }
    LARGE_INTEGER storage;
    // The kernel call needs caller-supplied wait blocks once the count exceeds its small built-in
    // set, so there is one for each possible handle.
    std::array<KWAIT_BLOCK, MAXIMUM_WAIT_OBJECTS> blocks;
    const NTSTATUS status = KeWaitForMultipleObjects(count, waitables.data(), waitAll ? WaitAll : WaitAny, Executive,
                                                     UserMode, FALSE, Timeout(milliseconds, &storage), blocks.data());
    return WaitResult(status, count);
}
