// Critical sections: a recursive lock with an owner, so that leaving one the
// caller does not hold is caught.
#include "win32.h"

#include <mutex>

using namespace plat::win32;

namespace {

// Builds the Win32 critical section calls on a heap-allocated std::mutex kept in Impl, adding the
// recursion that std::mutex lacks. Entry compares OwningThread with the caller's id: a match just
// raises RecursionCount, otherwise the mutex is taken and ownership recorded. An owner of 0 means
// nobody holds the section. Initialisation must come first and deletion last, since the other
// calls reject a null Impl.
std::mutex* MutexOf(LPCRITICAL_SECTION cs) { return static_cast<std::mutex*>(cs->Impl); }

DWORD Owner(LPCRITICAL_SECTION cs) { return __atomic_load_n(&cs->OwningThread, __ATOMIC_ACQUIRE); }

// Call with the mutex held. RecursionCount can be a plain field because it is changed by the
// owning thread alone.
void Own(LPCRITICAL_SECTION cs, DWORD me) {
    __atomic_store_n(&cs->OwningThread, me, __ATOMIC_RELEASE);
    cs->RecursionCount = 1;
}

bool Valid(LPCRITICAL_SECTION cs, const char* who) {
    if (cs && cs->Impl) return true;
    Fault("%s on an uninitialised critical section", who);
    return false;
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { InitializeCriticalSectionAndSpinCount(cs, 0); }

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount) {
    if (!cs) {
        Note("InitializeCriticalSection: NULL section");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    cs->Impl = new std::mutex;
    cs->RecursionCount = 0;
    cs->OwningThread = 0;
    cs->SpinCount = spinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!Valid(cs, "EnterCriticalSection")) return;
    const DWORD me = GetCurrentThreadId();
    // This check needs no lock: a thread stores its own id only, so a match cannot come from
    // another thread. Locking the std::mutex again here would be undefined behaviour.
    if (Owner(cs) == me) {
        ++cs->RecursionCount;
        return;
    }
    MutexOf(cs)->lock();
    Own(cs, me);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!Valid(cs, "TryEnterCriticalSection")) return FALSE;
    const DWORD me = GetCurrentThreadId();
    if (Owner(cs) == me) {
        ++cs->RecursionCount;
        return TRUE;
    }
    if (!MutexOf(cs)->try_lock()) return FALSE;
    Own(cs, me);
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (!Valid(cs, "LeaveCriticalSection")) return;
    if (Owner(cs) != GetCurrentThreadId()) {
        Fault("LeaveCriticalSection by thread %u, owner %u", GetCurrentThreadId(), Owner(cs));
        return;
    }
    // Two enters give a count of 2; the first leave drops it to 1 and returns, the second reaches
    // 0 and releases.
    if (--cs->RecursionCount > 0) return;
    // The owner is cleared before the unlock; done afterwards, it could wipe the id just written
    // by the next owner.
    __atomic_store_n(&cs->OwningThread, 0u, __ATOMIC_RELEASE);
    MutexOf(cs)->unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!Valid(cs, "DeleteCriticalSection")) return;
    if (const DWORD owner = Owner(cs); owner != 0 && owner != GetCurrentThreadId())
        Fault("DeleteCriticalSection while thread %u holds it", owner);
    else if (owner != 0)
        MutexOf(cs)->unlock();
    delete MutexOf(cs);
    cs->Impl = nullptr;
}
