// Threads: stand-in threads whose handle is signalled once the thread has ended.
#include "win32.h"

#include <plat/threads.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace plat::win32 {
namespace {

class Thread final : public Object {
public:
    PVOID Waitable() override { return &done_; }

    Thread() { KeInitializeEvent(&done_, NotificationEvent, FALSE); }

    // The routine runs on its own thread; `self` keeps the object alive
    // until it returns, whatever happens to the handle.
    // The exit code, once the thread returns; none if it was terminated before it ever ran.
    static std::optional<DWORD> Run(const std::shared_ptr<Thread>& self, LPTHREAD_START_ROUTINE start, LPVOID parameter) {
        {
            std::unique_lock lock(self->lock_);
            self->resumed_.wait(lock, [&] { return self->suspendCount_ == 0 || self->finished_; });
            if (self->finished_) return std::nullopt;
        }
        return start(parameter);
    }

    void Finish(DWORD code) {
        {
            std::lock_guard lock(lock_);
            if (finished_) return;
            finished_ = true;
            exitCode_ = code;
        }
        resumed_.notify_all();
        KeSetEvent(&done_, 0, FALSE);
    }

    DWORD ExitCode() {
        std::lock_guard lock(lock_);
        return finished_ ? exitCode_ : STILL_ACTIVE;
    }

    void Suspend() {
        std::lock_guard lock(lock_);
        ++suspendCount_;
    }

    // Returns the previous suspend count.
    DWORD Resume() {
        std::lock_guard lock(lock_);
        const DWORD previous = suspendCount_;
        if (suspendCount_ > 0 && --suspendCount_ == 0) resumed_.notify_all();
        return previous;
    }

private:
    KEVENT done_;
    std::mutex lock_;
    std::condition_variable resumed_;
    DWORD suspendCount_ = 0;
    bool finished_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

std::shared_ptr<Thread> ThreadFrom(HANDLE h, const char* who) {
    auto thread = LookupAs<Thread>(h);
    if (!thread) Note("%s(%p): not a thread handle", who, h);
    return thread;
}

}  // namespace
}  // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                           DWORD creationFlags, LPDWORD threadId) {
    if (!start) {
        Note("CreateThread: NULL start routine");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    if (creationFlags & CREATE_SUSPENDED) thread->Suspend();
    // The id is the kernel surface's id of the new thread, reported back before the handle returns.
    std::mutex idLock;
    std::condition_variable idKnown;
    DWORD id = 0;
    // The handle is signalled once the thread has ended, as the platform's is.
    auto code = std::make_shared<std::optional<DWORD>>();
    try {
        plat::threads::Start(
            [&idLock, &idKnown, &id, thread, start, parameter, code] {
                {
                    // Notified under the lock: the creator's stack may be gone once it is released.
                    std::lock_guard lock(idLock);
                    id = GetCurrentThreadId();
                    idKnown.notify_one();
                }
                *code = Thread::Run(thread, start, parameter);
            },
            [thread, code] {
                if (*code) thread->Finish(**code);
            });
    } catch (const std::system_error& e) {
        Note("CreateThread: %s", e.what());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::unique_lock lock(idLock);
        idKnown.wait(lock, [&] { return id != 0; });
    }
    if (threadId) *threadId = id;
    SetLastError(ERROR_SUCCESS);
    return Insert(thread);
}

DWORD WINAPI ResumeThread(HANDLE h) {
    const auto thread = ThreadFrom(h, "ResumeThread");
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    return thread->Resume();
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    const auto thread = ThreadFrom(h, "GetExitCodeThread");
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    if (!exitCode) return Fail(ERROR_INVALID_PARAMETER);
    *exitCode = thread->ExitCode();
    return TRUE;
}

BOOL WINAPI TerminateThread(HANDLE h, DWORD exitCode) {
    const auto thread = ThreadFrom(h, "TerminateThread");
    if (!thread) return Fail(ERROR_INVALID_HANDLE);
    Note("TerminateThread(%p): the thread is abandoned, not stopped", h);
    thread->Finish(exitCode);
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId() { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())); }

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
