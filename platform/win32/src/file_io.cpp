// Device files: CreateFile through the device namespace, buffered overlapped
// and synchronous I/O, completion into the caller's OVERLAPPED, cancellation.
#include "win32.h"

#include <plat/devices.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace plat::win32 {
namespace {

using plat::devices::Major;
using plat::devices::Request;
using plat::devices::RequestPtr;

// Turns Win32 file calls into device requests and carries their results back to the caller.
// Transfer checks the handle, buffers and access, then FileHandle::Issue builds a request,
// dispatches it and either waits or reports it pending. Completion comes back through Finished,
// which fills the caller's buffer and OVERLAPPED and signals an event. The pending list, guarded
// by the handle's lock, ties these together: duplicate checks, cancellation and the delayed device
// Close all read it. A request has to be on that list before dispatch, or its completion would
// find no destination.
constexpr ULONG_PTR kPending = static_cast<ULONG>(STATUS_PENDING);
constexpr std::size_t kKeptRequests = 8;  // per handle, for reuse

// The caller's side of one I/O: where the completion goes.
struct Destination {
    void* buffer;  // read data / control output, or NULL
    std::size_t length;
    LPOVERLAPPED overlapped;
    EventPtr event;
};

// Each pending entry holds a shared reference to the handle, so the raw this in the completion
// callback stays valid after CloseHandle drops the table's reference.
class FileHandle final : public Object, public std::enable_shared_from_this<FileHandle> {
public:
    FileHandle(std::shared_ptr<devices::File> file, bool overlapped, DWORD access)
        : file_(std::move(file)), overlapped_(overlapped), access_(access) {
        KeInitializeEvent(&signal_, NotificationEvent, FALSE);
    }

    // Set when an I/O without an event of its own completes, as the real handle is.
    PVOID Waitable() override { return &signal_; }
    bool Overlapped() const { return overlapped_; }
    // Access is judged by what was asked for at open, and GENERIC_ALL grants both directions.
    bool MayRead() const { return access_ & (GENERIC_READ | GENERIC_ALL); }
    bool MayWrite() const { return access_ & (GENERIC_WRITE | GENERIC_ALL); }

    BOOL Issue(Major major, ULONG code, const void* in, DWORD inLength, Destination to, LPDWORD transferred);
    BOOL Cancel(LPOVERLAPPED which, bool onlyMine, bool all);
    void OnClose() override;

private:
    struct Pending {
        RequestPtr request;
        Destination to;  // to.overlapped is compared, never dereferenced here
        DWORD thread;
        std::shared_ptr<FileHandle> keep;  // I/O may complete after CloseHandle
    };

    RequestPtr Start(Major major, ULONG code, const void* in, DWORD inLength, const Destination& to);
    RequestPtr Spare();
    void Finished(Request& r);
    void CloseIfIdle(std::unique_lock<std::mutex>& lock, bool onPool);

    const std::shared_ptr<devices::File> file_;
    const bool overlapped_;
    const DWORD access_;
    KEVENT signal_;
    std::mutex lock_;
    // Holds one entry from Start until Finished; the device's Close waits for it to be empty.
    std::vector<Pending> pending_;
    std::vector<RequestPtr> kept_;  // requests reused once nobody else holds them
    // Set first in OnClose, so Start refuses new I/O while the old requests are being cancelled.
    bool closed_ = false;
    // Set once the device's Cleanup has returned; until then an emptied pending list does not
    // trigger Close.
    bool cleanedUp_ = false;
    // Keeps Close to a single delivery when OnClose and the last completion both reach
    // CloseIfIdle.
    bool closeDelivered_ = false;
};

// Makes the request visible (pending list, OVERLAPPED marked pending, event
// reset) before the device sees it, so a racing cancel or completion finds it.
RequestPtr FileHandle::Start(Major major, ULONG code, const void* in, DWORD inLength, const Destination& to) {
    std::lock_guard lock(lock_);
    if (closed_) {
        Note("I/O on a closed file handle");
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A NULL OVERLAPPED is exempt, since several threads may have synchronous I/O in flight on one
    // handle.
    for (const auto& p : pending_) {
        if (to.overlapped && p.to.overlapped == to.overlapped) {
            Fault("an OVERLAPPED reused while its I/O is still pending");
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    if (to.overlapped) {
        // The count is cleared before the release store, so a thread that reads the pending status
        // with acquire does not see the previous I/O's count.
        to.overlapped->InternalHigh = 0;
        __atomic_store_n(&to.overlapped->Internal, kPending, __ATOMIC_RELEASE);
    }
    // Both signals are cleared before dispatch; one left set by an earlier I/O would end a wait
    // for this one too early.
    if (to.event) to.event->Reset();
    KeClearEvent(&signal_);
    RequestPtr request = Spare();
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    // A missing buffer goes in with length 0 whatever length came with it. The callback may run as
    // soon as the request is dispatched, which is why the entry below is added under the same
    // lock.
    request->Reuse(major, code, {bytes, in ? inLength : 0}, to.buffer ? to.length : 0,
                   [this](Request& r) { Finished(r); });
    pending_.push_back({request, to, GetCurrentThreadId(), shared_from_this()});
    return request;
}

// Lock held: a kept request that nobody else holds any more, else a new one
// (kept while there is room).
RequestPtr FileHandle::Spare() {
    for (const RequestPtr& r : kept_) {
        // A count of 1 means the list itself is the sole owner: the device, the pending entry and
        // the issuing call have all let go.
        if (r.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);  // its last holder is done with it
            return r;
        }
    }
    // Placeholder arguments; Start gives the real ones to Reuse before dispatch.
    auto r = std::make_shared<Request>(Major::Read, 0, std::vector<std::uint8_t>{}, 0);
    // With eight requests kept and all in use, a ninth is handed out unkept and freed by its last
    // holder.
    if (kept_.size() < kKeptRequests) kept_.push_back(r);
    return r;
}

// The completion, on the completing thread: the request leaves the pending
// list first, then the caller's buffer, OVERLAPPED and event are written, in
// that order, and never touched again.
void FileHandle::Finished(Request& r) {
    std::shared_ptr<FileHandle> keep;  // released last: the handle may go with it
    Destination to{};
    {
        std::unique_lock lock(lock_);
        const auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.request.get() == &r; });
        // Without an entry there is no destination, so nothing of the caller's is touched.
        if (it == pending_.end()) return;
        keep = std::move(it->keep);
        to = std::move(it->to);
        // Erased before the OVERLAPPED is written: a caller may reuse it the moment its status
        // changes, and Start would take a leftover entry for a duplicate.
        pending_.erase(it);
        // This can drop and retake the lock, so the entry's contents were moved to locals first.
        CloseIfIdle(lock, true);
    }
    const std::size_t n = r.Information();
    // The copy is capped by the caller's length: 64 bytes reported for a 16 byte buffer copy 16.
    if (to.buffer && r.major() != Major::Write && n) std::memcpy(to.buffer, r.Output().data(), std::min(n, to.length));
    if (to.overlapped) {
        to.overlapped->InternalHigh = n;
        // Stored last, with release, so whoever sees a final status also sees the data and the
        // count. The cast through ULONG stops sign extension: STATUS_CANCELLED is stored as
        // 0xC0000120, with the upper half zero on 64-bit.
        __atomic_store_n(&to.overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(r.Status())),
                         __ATOMIC_RELEASE);
    }
    // Signalled after the status is stored, so a woken waiter does not find its own I/O still
    // pending.
    if (to.event)
        to.event->Set();
    else
        KeSetEvent(&signal_, 0, FALSE);
}

// A synchronous handle blocks here until completion. An overlapped one returns the result directly
// if the device finished within Dispatch without marking the request pending; otherwise the call
// fails with ERROR_IO_PENDING and the result arrives through the OVERLAPPED.
BOOL FileHandle::Issue(Major major, ULONG code, const void* in, DWORD inLength, Destination to, LPDWORD transferred) {
    if (transferred) *transferred = 0;
    // This reference keeps the use count above 1, so Spare cannot give the request to another I/O
    // while its results are read below.
    const RequestPtr request = Start(major, code, in, inLength, to);
    if (!request) return FALSE;
    file_->Dispatch(request);
    if (!overlapped_) request->Wait();
    // A request once marked pending is reported as pending even if it has completed by now.
    if (overlapped_ && (request->MarkedPending() || !request->Completed())) return Fail(ERROR_IO_PENDING);
    // Filled in before the status test, so a failed I/O reports its byte count too.
    if (transferred) *transferred = static_cast<DWORD>(request->Information());
    const NTSTATUS status = request->Status();
    if (!NT_SUCCESS(status)) return Fail(RtlNtStatusToDosError(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Picks every request when all is set, else the calling thread's when onlyMine is set, else those
// with the given OVERLAPPED. The result says whether any matched, not whether the device managed
// to cancel them.
BOOL FileHandle::Cancel(LPOVERLAPPED which, bool onlyMine, bool all) {
    std::vector<RequestPtr> victims;
    {
        const DWORD me = GetCurrentThreadId();
        std::lock_guard lock(lock_);
        for (const auto& p : pending_)
            if (all || (onlyMine ? p.thread == me : p.to.overlapped == which)) victims.push_back(p.request);
    }
    // Runs without the lock, because a request completed inside the device's Cancel enters
    // Finished, which takes the same mutex. The copied pointers keep the requests alive meanwhile.
    for (const auto& r : victims) file_->Cancel(r);
    return !victims.empty();
}

// Lock held. The device's Close follows the handle's close, its Cleanup and
// the last completion, whichever comes last.
void FileHandle::CloseIfIdle(std::unique_lock<std::mutex>& lock, bool onPool) {
    if (!cleanedUp_ || !pending_.empty() || closeDelivered_) return;
    // Marked before unlocking, so another thread entering during the gap returns at the test
    // above.
    closeDelivered_ = true;
    lock.unlock();
    // The task captures the device file rather than this, as the handle may be gone when it runs.
    if (onPool)
        Post([file = file_] { file->Close(); });  // the completer may hold the device's locks
    else
        file_->Close();
    lock.lock();
}

// The order matters: refuse new I/O, cancel what is pending, run Cleanup, then allow Close. If a
// request is still pending at the end, its Finished delivers the Close instead.
void FileHandle::OnClose() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    Cancel(nullptr, false, true);
    file_->Cleanup();
    std::unique_lock lock(lock_);
    cleanedUp_ = true;
    CloseIfIdle(lock, false);
}

// The returned reference keeps the object alive for the rest of the call, even if another thread
// closes the handle.
std::shared_ptr<FileHandle> FileFrom(HANDLE h, const char* who) {
    auto file = LookupAs<FileHandle>(h);
    if (!file) Note("%s(%p): not a device file handle", who, h);
    return file;
}

// The OVERLAPPED's event (low bit masked, as it only suppresses completion ports).
bool EventOf(LPOVERLAPPED ov, EventPtr* event, const char* who) {
    // No event counts as success with a null result, which makes the handle's own signal the one
    // used.
    event->reset();
    if (!ov || !ov->hEvent) return true;
    // For example 0x1005 becomes 0x1004; table handles are multiples of 4, so the bit is free to
    // carry the flag.
    const auto h = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) & ~ULONG_PTR{1});
    *event = LookupAs<Event>(h);
    if (*event) return true;
    Note("%s: OVERLAPPED event %p is not an event handle", who, ov->hEvent);
    return false;
}

// Common path of read, write and control calls. Nothing reaches the device until every check has
// passed, and a refused call leaves the transferred count at 0.
BOOL Transfer(HANDLE h, Major major, ULONG code, const void* in, DWORD inLength, void* out, DWORD outLength,
              LPDWORD transferred, LPOVERLAPPED ov, const char* who) {
    if (transferred) *transferred = 0;
    const auto file = FileFrom(h, who);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (file->Overlapped() && !ov) {
        Note("%s: overlapped handle without an OVERLAPPED", who);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((!in && inLength) || (!out && outLength)) {
        Note("%s: NULL buffer with a length", who);
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Bits 14 and 15 of a control code hold the access it needs. 0x226000 >> 14 is 0x89: bit 0 is
    // set and bit 1 clear, so the handle needs read access but not write.
    const bool needsRead = major == Major::Read || (major == Major::DeviceControl && ((code >> 14) & FILE_READ_ACCESS));
    const bool needsWrite = major == Major::Write || (major == Major::DeviceControl && ((code >> 14) & FILE_WRITE_ACCESS));
    if ((needsRead && !file->MayRead()) || (needsWrite && !file->MayWrite())) {
        Note("%s: handle not opened for this access", who);
        return Fail(ERROR_ACCESS_DENIED);
    }
    Destination to{out, outLength, ov, nullptr};
    if (!EventOf(ov, &to.event, who)) return Fail(ERROR_INVALID_HANDLE);
    return file->Issue(major, code, in, inLength, std::move(to), transferred);
}

std::string Narrow(LPCWSTR text) {
    std::string s;
    // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
    for (; *text; ++text) s.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return s;
}

BOOL OverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, DWORD milliseconds, DWORD incomplete) {
    const auto file = FileFrom(h, "GetOverlappedResult");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    if (!ov) {
        Note("GetOverlappedResult: NULL OVERLAPPED");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Pairs with the release store in Finished: a final status read here makes InternalHigh and
    // the buffer current. Narrowing to NTSTATUS brings back the sign that NT_SUCCESS tests.
    auto status = static_cast<NTSTATUS>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
    if (status == STATUS_PENDING) {
        if (milliseconds == 0) return Fail(incomplete);
        // As the real call: wait on the I/O's event, or on the handle without one.
        EventPtr event;
        if (!EventOf(ov, &event, "GetOverlappedResult")) return Fail(ERROR_INVALID_HANDLE);
        LARGE_INTEGER storage;
        const NTSTATUS wait = KeWaitForSingleObject(event ? event->Waitable() : file->Waitable(), Executive, UserMode,
                                                    FALSE, Timeout(milliseconds, &storage));
        if (wait == STATUS_TIMEOUT) return Fail(WAIT_TIMEOUT);
        // Waking is no proof of completion, since I/Os without an event share the handle's signal;
        // the status is read again.
        status = static_cast<NTSTATUS>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
        if (status == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE);  // the event was set by someone else
    }
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (!NT_SUCCESS(status)) return Fail(RtlNtStatusToDosError(status));
    return TRUE;
}

}  // namespace
}  // namespace plat::win32

using namespace plat::win32;
namespace devices = plat::devices;

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE) {
    if (!path) {
        Note("CreateFile: NULL path");
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Both accepted dispositions open what already exists; the others would create or truncate.
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
        Note("CreateFile(\"%s\"): a device opens with OPEN_EXISTING (disposition %u)", path, disposition);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<devices::File> file;
    const NTSTATUS status = devices::Open(path, access, shareMode, &file);
    if (!NT_SUCCESS(status)) {
        Note("CreateFile(\"%s\"): status 0x%08X", path, static_cast<unsigned>(status));
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    // The overlapped mode and access are fixed here for the life of the handle.
    return Insert(std::make_shared<FileHandle>(std::move(file), (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0, access));
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    if (!path) return CreateFileA(nullptr, access, shareMode, attributes, disposition, flagsAndAttributes, templateFile);
    const std::string narrow = Narrow(path);
    return CreateFileA(narrow.c_str(), access, shareMode, attributes, disposition, flagsAndAttributes, templateFile);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED overlapped) {
    return Transfer(h, devices::Major::Read, 0, nullptr, 0, buffer, length, transferred, overlapped, "ReadFile");
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED overlapped) {
    return Transfer(h, devices::Major::Write, 0, buffer, length, nullptr, 0, transferred, overlapped, "WriteFile");
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD ioControlCode, LPVOID inBuffer, DWORD inLength, LPVOID outBuffer,
                            DWORD outLength, LPDWORD returned, LPOVERLAPPED overlapped) {
    return Transfer(h, devices::Major::DeviceControl, ioControlCode, inBuffer, inLength, outBuffer, outLength, returned,
                    overlapped, "DeviceIoControl");
}

BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
    return OverlappedResult(h, overlapped, transferred, wait ? INFINITE : 0, ERROR_IO_INCOMPLETE);
}

BOOL WINAPI GetOverlappedResultEx(HANDLE h, LPOVERLAPPED overlapped, LPDWORD transferred, DWORD milliseconds, BOOL) {
    return OverlappedResult(h, overlapped, transferred, milliseconds, milliseconds == 0 ? ERROR_IO_INCOMPLETE : WAIT_TIMEOUT);
}

BOOL WINAPI CancelIo(HANDLE h) {
    const auto file = FileFrom(h, "CancelIo");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // The result is ignored: having nothing to cancel on this thread is still success.
    file->Cancel(nullptr, true, false);
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE h, LPOVERLAPPED overlapped) {
    const auto file = FileFrom(h, "CancelIoEx");
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // A NULL OVERLAPPED selects all of the handle's I/O, from any thread. Success means a match
    // was found; the request still completes through Finished.
    if (!file->Cancel(overlapped, false, overlapped == nullptr)) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}
