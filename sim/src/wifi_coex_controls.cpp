/*
 * Answers the I/O controls of the simulated Wi-Fi driver that deal with coexistence, and records
 * them. Dispatch stores the serving PLMN and the 5 GHz setting, and answers a 5 GHz state query at
 * once or keeps it in pending_. A kept request ends through SetState, CompletePending, Cancel, a
 * leaving type 1 link or a stopping driver. lock_ guards the shared state and is released before
 * requests are completed or the observer runs.
 */
#include <sim/wifi_coex_controls.h>

#include <sim/host_violations.h>
#include <sim/platform_wait.h>

#include "sim_trace.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

unsigned Index(WifiLinkType type) { return type == WifiLinkType::Type1 ? 0 : 1; }

std::vector<std::uint8_t> Copy(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// Setting the same state again completes nothing, so a waiting request hears only real changes.
// The lock is dropped first because CompleteAll takes it.
void WifiCoexControls::SetState(std::uint8_t state) {
    {
        std::lock_guard g(lock_);
        if (state == state_) return;
        state_ = state;
    }
    CompleteAll(STATUS_SUCCESS);
}

std::uint8_t WifiCoexControls::State() const {
    std::lock_guard g(lock_);
    return state_;
}

std::optional<CoexPlmnBytes> WifiCoexControls::Plmn(WifiLinkType type) const {
    std::lock_guard g(lock_);
    return plmn_[Index(type)];
}

std::optional<std::uint8_t> WifiCoexControls::Setting() const {
    std::lock_guard g(lock_);
    return setting_;
}

std::vector<WifiCoexControls::Record> WifiCoexControls::Records() const {
    std::lock_guard g(lock_);
    return records_;
}

std::size_t WifiCoexControls::Pending() const {
    std::lock_guard g(lock_);
    return pending_.size();
}

bool WifiCoexControls::WaitForRecords(std::size_t count, std::int64_t limitMs) const {
    return PollOnPlatformClock([&] { return Records().size() >= count; }, limitMs);
}

void WifiCoexControls::OnRecord(std::function<void(const Record&)> observer) {
    std::lock_guard g(lock_);
    observer_ = std::move(observer);
}

void WifiCoexControls::CompleteInDispatch(bool on) {
    std::lock_guard g(lock_);
    completeInDispatch_ = on;
}

void WifiCoexControls::CompletePending(NTSTATUS status) { CompleteAll(status); }

// Calls a copy of the observer outside the lock, so the observer may itself call Records or
// SetState.
void WifiCoexControls::Note(const Record& record) {
    std::function<void(const Record&)> observer;
    {
        std::lock_guard g(lock_);
        records_.push_back(record);
        observer = observer_;
    }
    if (observer) observer(record);
}

// Reports a host violation, records the request and completes it with the error. Dispatch writes
// "Refuse(...), true" to drop the status and tell its caller that the request has been dealt with.
NTSTATUS WifiCoexControls::Refuse(WifiLinkType type, const plat::devices::RequestPtr& request, NTSTATUS status,
                                  const char* why) {
    char text[128];
    std::snprintf(text, sizeof text, "Wi-Fi driver (%s): I/O control 0x%08X refused: %s", WifiLinkName(type),
                  request->IoControlCode(), why);
    ReportHostViolation(HostViolation::BadMessage, text);
    Note({type, request->IoControlCode(), Copy(request->Input()), status});
    request->Complete(status, 0);
    return status;
}

// Returns false only for requests that are not device controls, which leaves them to another face;
// refused ones count as handled.
bool WifiCoexControls::Dispatch(WifiLinkType type, const plat::devices::RequestPtr& request) {
    if (request->major() != plat::devices::Major::DeviceControl) return false;
    const ULONG code = request->IoControlCode();
    const auto input = request->Input();
    switch (code) {
    case kWifiIoctlServingPlmn: {
        if (input.size() != 9) return Refuse(type, request, STATUS_INVALID_PARAMETER, "COEX_PLMN is 9 bytes"), true;
        CoexPlmnBytes plmn;
        std::copy(input.begin(), input.end(), plmn.begin());
        {
            std::lock_guard g(lock_);
            plmn_[Index(type)] = plmn;
        }
        Note({type, code, Copy(input), STATUS_SUCCESS});
        request->Complete(STATUS_SUCCESS, 0);
        return true;
    }
    case kWifiIoctl5GHzSetting:
    case kWifiIoctl5GHzState:
        break;
    default: return Refuse(type, request, STATUS_INVALID_DEVICE_REQUEST, "unknown code"), true;
    }
    if (type != WifiLinkType::Type1)
        return Refuse(type, request, STATUS_INVALID_DEVICE_REQUEST, "a type-1 control on type 2"), true;
    if (input.size() != 1) return Refuse(type, request, STATUS_INVALID_PARAMETER, "input is 1 byte"), true;
    if (code == kWifiIoctl5GHzSetting) {
        {
            std::lock_guard g(lock_);
            setting_ = input[0];
        }
        Note({type, code, Copy(input), STATUS_SUCCESS});
        request->Complete(STATUS_SUCCESS, 0);
        return true;
    }
    if (request->Output().size() < 1) return Refuse(type, request, STATUS_BUFFER_TOO_SMALL, "no output byte"), true;
    if (input[0] > 1) return Refuse(type, request, STATUS_INVALID_PARAMETER, "mode is 0 or 1"), true;
    std::unique_lock g(lock_);
    // Mode 0 asks for the state now. Mode 1 waits for the next change, unless completeInDispatch_
    // makes it answer at once too.
    if (input[0] == 0 || completeInDispatch_) {
        request->Output()[0] = state_;
        g.unlock();
        Note({type, code, Copy(input), STATUS_SUCCESS});
        request->Complete(STATUS_SUCCESS, 1);
        return true;
    }
    if (!pending_.empty()) {
        g.unlock();
        return Refuse(type, request, STATUS_INVALID_DEVICE_REQUEST, "a second request while one pends"), true;
    }
    // Marked and queued under one hold of the lock, so CompleteAll or Cancel on another thread
    // cannot reach the request before it is marked pending.
    request->MarkPending();
    pending_.push_back(request);
    g.unlock();
    Note({type, code, Copy(input), STATUS_PENDING});
    return true;
}

// A request already swapped out by CompleteAll is not found here and is left to it.
void WifiCoexControls::Cancel(WifiLinkType type, const plat::devices::RequestPtr& request) {
    bool found = false;
    {
        std::lock_guard g(lock_);
        found = std::erase(pending_, request) != 0;
    }
    if (found) {
        Note({type, request->IoControlCode(), Copy(request->Input()), STATUS_CANCELLED});
        request->Complete(STATUS_CANCELLED, 0);
    }
}

// Takes the whole list in one swap, so a request belongs either to this call or to Cancel, not to
// both. Writing Output()[0] relies on Dispatch having checked the output size before queuing.
void WifiCoexControls::CompleteAll(NTSTATUS status) {
    std::vector<plat::devices::RequestPtr> pending;
    std::uint8_t state;
    {
        std::lock_guard g(lock_);
        pending.swap(pending_);
        state = state_;
    }
    for (const auto& request : pending) {
        std::size_t information = 0;
        if (status == STATUS_SUCCESS) {
            request->Output()[0] = state;
            information = 1;
        }
        Note({WifiLinkType::Type1, request->IoControlCode(), Copy(request->Input()), status});
        request->Complete(status, information);
    }
}

// Dispatch queues requests of type 1 only, so a leaving type 2 link has none to end.
void WifiCoexControls::LinkLeaving(WifiLinkType type) {
    if (type == WifiLinkType::Type1) CompleteAll(STATUS_DEVICE_REMOVED);
}

void WifiCoexControls::Stopping() { CompleteAll(STATUS_DEVICE_REMOVED); }

}  // namespace sim
