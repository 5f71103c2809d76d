// The machine's device namespace: every device a program can open by name.
// Simulated devices register here directly; the PnP manager registers kernel
// drivers' symbolic links and enabled device interfaces through a small
// adapter (Open finds the started device, Dispatch turns the request into a
// framework request for the device's queue, Cancel cancels that).
// CreateFile resolves its path here.
//
// Names are case-insensitive. "\\.\Name", "\\?\Name", "\??\Name",
// "\DosDevices\Name", "\DosDevices\Global\Name", "\GLOBAL??\Name" and a bare
// "Name" all denote the same entry, so a driver's link "\??\Name" opens as
// "\\.\Name". A path may go on past a registered name ("\\.\Name\sub"): the
// longest registered name wins and the device sees the rest.
#pragma once

#include <nt/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct KEVENT;

namespace plat::devices {

enum class Major { Read, Write, DeviceControl };

// One I/O request as a device sees it. Buffered: Input() is a copy of the
// caller's data (write data, control input), Output() the device's room for
// its answer (read data, control output), copied back to the caller when the
// request completes.
class Request {
public:
    // Runs once, inside Complete, on the completing thread.
    using OnComplete = std::function<void(Request&)>;

    Request(Major major, ULONG ioControlCode, std::vector<std::uint8_t> input, std::size_t outputLength,
            OnComplete onComplete = {});
    ~Request();
    // The issuer's, once it holds the only reference: the request starts
    // over as a new one; its buffers and event are kept, so an issuer that
    // reuses its requests allocates nothing per I/O.
    void Reuse(Major major, ULONG ioControlCode, std::span<const std::uint8_t> input, std::size_t outputLength,
               OnComplete onComplete);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Major major() const { return major_; }
    ULONG IoControlCode() const { return code_; }  // DeviceControl only
    std::span<const std::uint8_t> Input() const { return input_; }
    std::span<std::uint8_t> Output() { return output_; }

    // A device that keeps the request to complete it later says so before it
    // lets go of it: the caller then sees the I/O pending even when the
    // completion wins the race with the dispatch's return.
    void MarkPending();
    bool MarkedPending() const;

    // Completes the request: the first call wins and returns true, later ones
    // are ignored. `information` is the byte count (clamped to the buffer).
    // Any thread, device locks may be held: nothing calls back into the
    // device from here.
    bool Complete(NTSTATUS status, std::size_t information);
    // True once a completion has been fully delivered to the issuer.
    bool Completed() const;
    // Valid once Completed(), and inside OnComplete.
    NTSTATUS Status() const;
    std::size_t Information() const;
    // Blocks until completed, or until the platform-clock time-out (100 ns
    // units, relative) passes; -1 waits forever. True when completed.
    bool Wait(std::int64_t timeout = -1) const;

private:
    Major major_;
    ULONG code_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    OnComplete onComplete_;
    mutable std::mutex lock_;
    bool pending_ = false;
    bool claimed_ = false;    // a Complete call won
    bool completed_ = false;  // ... and its OnComplete has run
    NTSTATUS status_ = STATUS_PENDING;
    std::size_t information_ = 0;
    std::unique_ptr<KEVENT> done_;
};
// A device keeps a request past Dispatch as a RequestPtr, never as a
// weak_ptr: its issuer may reuse a request nobody else holds.
using RequestPtr = std::shared_ptr<Request>;

// The device's object for one open handle.
class File {
public:
    virtual ~File() = default;
    // A new request: complete it before returning (done at once) or keep it,
    // MarkPending, and complete it later from any thread (pending).
    virtual void Dispatch(const RequestPtr& request) = 0;
    // The caller gave up on a pending request (CancelIo, CancelIoEx, closing
    // the handle). Races the device's own completion; the first Complete wins.
    // A device that keeps its pending requests in a list and skips those
    // already completed needs nothing more than this default.
    virtual void Cancel(const RequestPtr& request) { request->Complete(STATUS_CANCELLED, 0); }
    // The handle was closed; its pending requests have been cancelled.
    virtual void Cleanup() {}
    // The last call: the handle is closed and all its requests have completed.
    // May run on a pool thread.
    virtual void Close() {}
};

struct OpenParams {
    std::string rest;         // what followed the registered name ("" or "\...")
    ULONG desiredAccess = 0;  // GENERIC_READ / GENERIC_WRITE bits
    ULONG shareMode = 0;
    bool kernel = false;      // a driver's open (kernel mode), not a program's
};

class Device {
public:
    virtual ~Device() = default;
    // A create: a new File on success, or the failure status.
    virtual NTSTATUS Open(const OpenParams& params, std::shared_ptr<File>* file) = 0;
};

// STATUS_OBJECT_NAME_INVALID for an empty or malformed name,
// STATUS_OBJECT_NAME_COLLISION when taken.
NTSTATUS Register(std::string_view path, std::shared_ptr<Device> device);
// New opens fail from here on; open handles keep their File.
// STATUS_OBJECT_NAME_NOT_FOUND when not registered.
NTSTATUS Unregister(std::string_view path);
bool Exists(std::string_view path);
// Registered names in canonical form.
std::vector<std::string> Names();
// The key a path resolves under ("NAME\REST", upper-cased, prefix stripped);
// empty for a malformed path.
std::string Canonical(std::string_view path);

// Resolves a path and opens it: STATUS_OBJECT_NAME_NOT_FOUND for an unknown
// name, otherwise the device's Open result. `kernel`: a driver opens it.
NTSTATUS Open(std::string_view path, ULONG desiredAccess, ULONG shareMode, std::shared_ptr<File>* file,
              bool kernel = false);

// Registers for the lifetime of the object.
class Registration {
public:
    Registration() = default;
    Registration(std::string_view path, std::shared_ptr<Device> device);
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    NTSTATUS status() const { return status_; }

private:
    std::string path_;
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

}  // namespace plat::devices
