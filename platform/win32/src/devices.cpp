// The device namespace and the buffered request devices complete.
#include "win32.h"

#include <plat/devices.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace plat::devices {
namespace {

// Keeps a process-wide table of named devices, resolves paths to them, and carries single device
// operations to completion. Names are stripped of their DOS prefix and upper-cased before lookup,
// so different spellings of one path meet at the same key. The table is guarded by one lock, which
// is let go before a device's own Open runs. Registration ties a table entry to an object's
// lifetime. A Request owns its buffers and accepts one completion per use, which runs the callback
// first and then wakes the waiters.
struct Namespace {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Device>> devices;  // canonical name -> device
};

// Allocated once and never freed, so a Registration with static lifetime can still unregister
// while the process exits.
Namespace& NS() {
    static auto* ns = new Namespace;
    return *ns;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The path with its DOS-device prefix removed, case kept; NT-namespace paths
// ("\Device\...") stay whole. Empty when malformed.
std::string Strip(std::string_view path) {
    static constexpr std::array<std::string_view, 6> kDosPrefixes = {
        "\\\\.\\", "\\\\?\\", "\\??\\", "\\DosDevices\\", "\\GLOBAL??\\", "\\Global??\\"};
    for (const auto prefix : kDosPrefixes) {
        if (StartsWithNoCase(path, prefix)) {
            path.remove_prefix(prefix.size());
            if (StartsWithNoCase(path, "Global\\")) path.remove_prefix(7);
            break;
        }
    }
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    // A doubled separator or an embedded NUL makes the whole name malformed; callers recognise
    // that by the empty result.
    if (path.empty() || path == "\\" || path.find("\\\\") != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return {};
    return std::string(path);
}

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

std::string Canonical(std::string_view path) { return Upper(Strip(path)); }

NTSTATUS Register(std::string_view path, std::shared_ptr<Device> device) {
    const std::string key = Canonical(path);
    if (key.empty() || !device) {
        plat::win32::Note("devices::Register(\"%.*s\"): %s", static_cast<int>(path.size()), path.data(),
                          device ? "malformed name" : "no device");
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto& ns = NS();
    std::lock_guard lock(ns.lock);
    // emplace leaves an existing entry untouched, so the first device registered under a name
    // keeps it until it is unregistered.
    if (!ns.devices.emplace(key, std::move(device)).second) {
        plat::win32::Note("devices::Register(\"%s\"): name taken", key.c_str());
        return STATUS_OBJECT_NAME_COLLISION;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Unregister(std::string_view path) {
    auto& ns = NS();
    // Declared before the lock guard so that it is destroyed after it. A device destructor that
    // calls back into this namespace would otherwise block on the non-recursive mutex.
    std::shared_ptr<Device> gone;  // released outside the lock
    std::lock_guard lock(ns.lock);
    const auto it = ns.devices.find(Canonical(path));
    if (it == ns.devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    gone = std::move(it->second);
    ns.devices.erase(it);
    return STATUS_SUCCESS;
}

bool Exists(std::string_view path) {
    auto& ns = NS();
    std::lock_guard lock(ns.lock);
    return ns.devices.count(Canonical(path)) != 0;
}

// Returns a snapshot of the canonical, upper-case names in map order; the table may change as soon
// as the lock is released.
std::vector<std::string> Names() {
    auto& ns = NS();
    std::lock_guard lock(ns.lock);
    std::vector<std::string> names;
    for (const auto& [name, device] : ns.devices) names.push_back(name);
    return names;
}

NTSTATUS Open(std::string_view path, ULONG desiredAccess, ULONG shareMode, std::shared_ptr<File>* file, bool kernel) {
    const std::string stripped = Strip(path);
    // Upper-casing works byte by byte and keeps the length, so an offset found in key is also
    // valid in stripped.
    const std::string key = Upper(stripped);
    if (key.empty() || !file) return STATUS_OBJECT_NAME_INVALID;
    std::shared_ptr<Device> device;
    OpenParams params;
    {
        auto& ns = NS();
        std::lock_guard lock(ns.lock);
        // Longest registered name that is the whole path or ends at a separator.
        for (std::size_t end = key.size(); end != std::string::npos && end > 0;
             end = key.rfind('\\', end - 1)) {
            // With only FOO registered, \\.\Foo\bar\Baz tries FOO\BAR\BAZ, then FOO\BAR, then FOO.
            // The device then receives \bar\Baz as rest, with its leading separator and original
            // case.
            const auto it = ns.devices.find(key.substr(0, end));
            if (it != ns.devices.end()) {
                device = it->second;
                params.rest = stripped.substr(end);
                break;
            }
        }
    }
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    params.desiredAccess = desiredAccess;
    params.shareMode = shareMode;
    params.kernel = kernel;
    // Clears whatever the caller left in the pointer, so the check after Open cannot mistake an
    // old file for a new one.
    file->reset();
    // Runs outside the lock, so the device may itself use the namespace; the local shared_ptr
    // keeps it alive if it is unregistered meanwhile.
    const NTSTATUS status = device->Open(params, file);
    if (NT_SUCCESS(status) && !*file) return STATUS_INTERNAL_ERROR;
    return status;
}

Registration::Registration(std::string_view path, std::shared_ptr<Device> device)
    : path_(path), status_(Register(path, std::move(device))) {}

// Unregisters only when this object's own registration succeeded; after a name collision the entry
// belongs to someone else and must stay.
Registration::~Registration() {
    if (NT_SUCCESS(status_)) Unregister(path_);
}

// The source is left with a failure status, so its destructor does not remove the name that now
// belongs to this object.
Registration::Registration(Registration&& other) noexcept
    : path_(std::move(other.path_)), status_(std::exchange(other.status_, STATUS_UNSUCCESSFUL)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The old name has to be released before path_ is overwritten, or it could no longer be
        // found.
        if (NT_SUCCESS(status_)) Unregister(path_);
        path_ = std::move(other.path_);
        status_ = std::exchange(other.status_, STATUS_UNSUCCESSFUL);
    }
    return *this;
}

// ------------------------------------------------------------------ Request

Request::Request(Major major, ULONG ioControlCode, std::vector<std::uint8_t> input, std::size_t outputLength,
                 OnComplete onComplete)
    : major_(major),
      code_(ioControlCode),
      input_(std::move(input)),
      output_(outputLength),
      onComplete_(std::move(onComplete)),
      done_(std::make_unique<KEVENT>()) {
    // A notification event stays signalled once set, so all waiters are released and a Wait after
    // completion returns at once.
    KeInitializeEvent(done_.get(), NotificationEvent, FALSE);
}

Request::~Request() = default;

// Prepares the same object for another operation. The earlier one must be over and nobody may
// still be using the request, because the buffers and callback are replaced without the lock.
void Request::Reuse(Major major, ULONG ioControlCode, std::span<const std::uint8_t> input, std::size_t outputLength,
                    OnComplete onComplete) {
    major_ = major;
    code_ = ioControlCode;
    input_.assign(input.begin(), input.end());
    // Zero-fills the buffer so that output from the previous operation cannot show up in this one.
    output_.assign(outputLength, 0);
    onComplete_ = std::move(onComplete);
    {
        std::lock_guard lock(lock_);
        pending_ = claimed_ = completed_ = false;
        status_ = STATUS_PENDING;
        information_ = 0;
    }
    KeClearEvent(done_.get());
}

// Returns true for the call that completes the request and false for later ones, which change
// nothing. STATUS_PENDING is not a final status and is turned into an error.
bool Request::Complete(NTSTATUS status, std::size_t information) {
    if (status == STATUS_PENDING) {
        plat::win32::Fault("a device completed a request with STATUS_PENDING");
        status = STATUS_INTERNAL_ERROR;
    }
    // A write consumes the input buffer, so its byte count is bounded by the input size; other
    // operations are bounded by the output size. A read that reports 20 bytes for a 16-byte output
    // is recorded as 16.
    const std::size_t room = major_ == Major::Write ? input_.size() : output_.size();
    if (information > room) {
        plat::win32::Note("a device reported %zu bytes for a %zu-byte buffer", information, room);
        information = room;
    }
    {
        std::lock_guard lock(lock_);
        if (claimed_) return false;
        // Claiming is separate from completed_: it shuts out a second completer at once, while
        // Completed() stays false until the callback has returned.
        claimed_ = true;
        status_ = status;
        information_ = information;
    }
    // Called without the lock, so the callback can read Status() and Information(), which take it.
    // Both values are already stored.
    if (onComplete_) onComplete_(*this);
    // Drops whatever the callback captured before waiters wake.
    onComplete_ = nullptr;
    {
        std::lock_guard lock(lock_);
        completed_ = true;
    }
    // Signalled after completed_ is set, so a woken waiter finds Completed() true.
    KeSetEvent(done_.get(), 0, FALSE);
    return true;
}

void Request::MarkPending() {
    std::lock_guard lock(lock_);
    pending_ = true;
}

bool Request::MarkedPending() const {
    std::lock_guard lock(lock_);
    return pending_;
}

bool Request::Completed() const {
    std::lock_guard lock(lock_);
    return completed_;
}

NTSTATUS Request::Status() const {
    std::lock_guard lock(lock_);
    return status_;
}

std::size_t Request::Information() const {
    std::lock_guard lock(lock_);
    return information_;
}

// A negative timeout waits without limit. Otherwise the value is negated because the kernel reads
// negative times as relative, in 100 ns units: 10000 waits 1 ms. Zero polls.
bool Request::Wait(std::int64_t timeout) const {
    LARGE_INTEGER t;
    t.QuadPart = -timeout;
    return KeWaitForSingleObject(done_.get(), Executive, KernelMode, FALSE, timeout < 0 ? nullptr : &t) ==
           STATUS_SUCCESS;
}

}  // namespace plat::devices
