#include <sim/mhi_modem.h>

#include <sim/pci_function.h>

#include <plat/clock.h>

#include "sim_trace.h"

#include <algorithm>

namespace sim {
namespace {

using namespace mhi;

constexpr std::int64_t kHundredNsPerMs = 10000;
constexpr std::uint64_t kAllOnes = ~0ull;
constexpr std::uint32_t kErrorCode = 1;  // MHIERROR while in SYS_ERR
constexpr auto kLongestWait = std::chrono::hours(1);  // real time; clock changes wake the thread earlier

std::int64_t Now() { return plat::clock::Uptime(); }
std::int64_t Ms(std::uint32_t ms) { return static_cast<std::int64_t>(ms) * kHundredNsPerMs; }
std::uint64_t Mask(unsigned width) { return width >= 8 ? kAllOnes : (1ull << (8 * width)) - 1; }

const char* StateName(std::uint8_t state) {
    switch (state) {
    case kStateReset: return "RESET";
    case kStateReady: return "READY";
    case kStateM0: return "M0";
    case kStateM1: return "M1";
    case kStateM2: return "M2";
    case kStateM3: return "M3";
    case kStateSysErr: return "SYS_ERR";
    default: return "?";
    }
}

// The registers the host programs at READY; a reset forgets them.
constexpr std::uint64_t kHostRegisters[] = {kCcaBap, kEcaBap, kCrcBap, kMhiCtrlBase, kMhiCtrlLimit, kMhiDataBase,
                                            kMhiDataLimit};

}  // namespace

MhiModem::MhiModem(PciFunction& function, const MhiModemBehaviour& behaviour)
    : MhiDevice(function), behaviour_(behaviour), powerOn_(Now()) {
    registersAt_ = powerOn_ + Ms(behaviour_.registersAfterMs);
    SetExecEnv(behaviour_.executionEnvironment);
    if (behaviour_.sysErrAtPowerOn) {
        SetRegister(kMhiStatus, kStatusSysErr | (std::uint64_t{kStateSysErr} << kStateShift));
        SetRegister(kMhiError, kErrorCode);
        state_ = kStateSysErr;
    } else if (behaviour_.m0AtPowerOn) {
        SetRegister(kMhiStatus, kStatusReady | (std::uint64_t{kStateM0} << kStateShift));
        state_ = kStateM0;
    } else {
        ScheduleReady(registersAt_);
    }
    history_.push_back(state_);
    // The lock orders the wake-up after the thread's deadline check or into its wait, never between.
    clockToken_ = plat::clock::Subscribe([this] {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    });
    subscribed_ = true;
    thread_ = std::thread([this] { Run(); });
}

MhiModem::~MhiModem() { Stop(); }

void MhiModem::Stop() {
    if (subscribed_) {
        plat::clock::Unsubscribe(clockToken_);
        subscribed_ = false;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    MhiDevice::Stop();
}

std::uint64_t MhiModem::Read(std::uint64_t offset, unsigned width) {
    const std::int64_t now = Now();
    {
        std::lock_guard lock(mutex_);
        if (now < registersAt_) return Mask(width);  // not answering yet
        CatchUp(now);
    }
    changed_.notify_all();  // an interrupt may have become due
    return MhiDevice::Read(offset, width);
}

void MhiModem::OnHostWrite(std::uint64_t offset, unsigned width, std::uint64_t value) {
    const std::int64_t now = Now();
    {
        std::lock_guard lock(mutex_);
        CatchUp(now);
        const std::uint64_t channelDoorbells = Register(kChDbOff);
        const std::uint64_t eventDoorbells = Register(kErDbOff);
        if (offset == kMhiCtrl) {
            OnMhiCtrl(value & Mask(width), now);
        } else if (offset >= channelDoorbells && offset < channelDoorbells + kChannels * 8) {
            OnDoorbell(static_cast<unsigned>((offset - channelDoorbells) / 8), value, now);
        } else if (offset == kCrDb || (offset >= eventDoorbells && offset < eventDoorbells + kMaxEventRings * 8)) {
            NoteActivity(now);
        }
    }
    changed_.notify_all();
}

void MhiModem::PowerStateChanged(DEVICE_POWER_STATE state) {
    Events().Hold(state != PowerDeviceD0);
    detail::Trace(TRACE_LEVEL_VERBOSE, "MHI: function in D%d", state - 1);
}

void MhiModem::SetNeverReady(bool never) {
    {
        std::lock_guard lock(mutex_);
        behaviour_.neverReady = never;
        if (never) readyAt_ = 0;
        else if (state_ == kStateReset && resetAckAt_ == 0) ScheduleReady(std::max(readyFrom_, Now()));
    }
    changed_.notify_all();
}

void MhiModem::SetReadyAfter(std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        behaviour_.readyAfterMs = ms;
        if (readyAt_ != 0) ScheduleReady(readyFrom_);
    }
    changed_.notify_all();
}

void MhiModem::SetIgnoreReset(bool ignore) {
    std::lock_guard lock(mutex_);
    behaviour_.ignoreReset = ignore;
}

void MhiModem::SetM1After(std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        behaviour_.m1AfterMs = ms;
        NoteActivity(Now());
    }
    changed_.notify_all();
}

void MhiModem::RaiseSysErr(SysErrReport how) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.sysErrs;
        readyAt_ = m1At_ = 0;
        SetRegister(kMhiStatus, kStatusSysErr | (std::uint64_t{kStateSysErr} << kStateShift));
        SetRegister(kMhiError, kErrorCode);
        EnterState(kStateSysErr, how == SysErrReport::StateEvent);
        if (how == SysErrReport::Status) msis_.push_back(0);
    }
    changed_.notify_all();
}

std::uint8_t MhiModem::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<std::uint8_t> MhiModem::StateHistory() const {
    std::lock_guard lock(mutex_);
    return history_;
}

MhiModem::Counters MhiModem::GetCounters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// Applies what became due by `now`, in the order it became due.
void MhiModem::CatchUp(std::int64_t now) {
    if (resetAckAt_ != 0 && now >= resetAckAt_) {
        SetRegister(kMhiCtrl, 0);
        ScheduleReady(resetAckAt_);
        resetAckAt_ = 0;
        detail::Trace(TRACE_LEVEL_VERBOSE, "MHI: reset done");
    }
    if (readyAt_ != 0 && now >= readyAt_) {
        readyAt_ = 0;
        SetRegister(kMhiStatus, kStatusReady | (std::uint64_t{kStateReady} << kStateShift));
        EnterState(kStateReady, false);
        msis_.push_back(0);  // READY comes with an interrupt but no event: the rings are not set up
    }
    if (m1At_ != 0 && now >= m1At_) {
        m1At_ = 0;
        if (state_ == kStateM0 && Function().PowerState() == PowerDeviceD0) EnterState(kStateM1, true);
    }
}

// MHISTATUS's state field follows, except in SYS_ERR (set with its flag).
void MhiModem::EnterState(std::uint8_t state, bool announce) {
    state_ = state;
    history_.push_back(state);
    if (state != kStateSysErr && state != kStateReady) {
        const std::uint64_t status = Register(kMhiStatus) & ~(0xFFull << kStateShift);
        SetRegister(kMhiStatus, status | (std::uint64_t{state} << kStateShift));
    }
    if (announce) Events().Post(0, StateChangeEvent(state));
    detail::Trace(TRACE_LEVEL_INFORMATION, "MHI: modem enters %s", StateName(state));
}

// READY follows `from` by the READY delay, unless the modem never gets there.
void MhiModem::ScheduleReady(std::int64_t from) {
    readyFrom_ = from;
    readyAt_ = behaviour_.neverReady ? 0 : from + Ms(behaviour_.readyAfterMs);
}

void MhiModem::StartReset(std::int64_t now) {
    if (behaviour_.ignoreReset) {
        ++counters_.resetsIgnored;
        detail::Trace(TRACE_LEVEL_WARNING, "MHI: reset request ignored");
        return;
    }
    ++counters_.resets;
    readyAt_ = m1At_ = 0;
    resetAckAt_ = now + Ms(behaviour_.resetAckAfterMs);
    SetRegister(kMhiStatus, 0);
    SetRegister(kMhiError, 0);
    ForgetHostRegisters();
    Events().Reset();
    EnterState(kStateReset, false);
}

// NER and NHWER go back to zero, the context and window registers too: the
// host programs them again at the next READY.
void MhiModem::ForgetHostRegisters() {
    for (std::uint64_t offset : kHostRegisters) SetRegister(offset, 0, 8);
    SetRegister(kMhiCfg, Register(kMhiCfg) & 0xFFFF);
}

void MhiModem::OnMhiCtrl(std::uint64_t value, std::int64_t now) {
    if (value & kCtrlReset) {
        if (resetAckAt_ == 0) StartReset(now);
        return;
    }
    const auto requested = static_cast<std::uint8_t>((value >> kStateShift) & 0xFF);
    switch (requested) {
    case kStateM0:
        // Already in M0 (a host that re-ran READY): confirmed with the event again.
        if (state_ == kStateReady || state_ == kStateM0 || state_ == kStateM1 || state_ == kStateM2 ||
            state_ == kStateM3) {
            EnterState(kStateM0, true);
            NoteActivity(now);
        }
        break;
    case kStateM2:
        if (state_ == kStateM1) EnterState(kStateM2, true);
        break;
    case kStateM3:
        if (state_ == kStateM0 || state_ == kStateM1 || state_ == kStateM2) {
            m1At_ = 0;
            EnterState(kStateM3, true);
        }
        break;
    default:
        break;
    }
}

// The device-wake doorbell brings the modem from M1 or M2 back to M0; any
// other doorbell is activity that keeps it in M0.
void MhiModem::OnDoorbell(unsigned slot, std::uint64_t value, std::int64_t now) {
    if (slot == kDeviceWakeDoorbell && value == 1 && (state_ == kStateM1 || state_ == kStateM2)) {
        ++counters_.deviceWakes;
        EnterState(kStateM0, true);
    }
    NoteActivity(now);
}

void MhiModem::NoteActivity(std::int64_t now) {
    m1At_ = state_ == kStateM0 && behaviour_.m1AfterMs != 0 ? now + Ms(behaviour_.m1AfterMs) : 0;
}

std::int64_t MhiModem::NextDeadline() const {
    std::int64_t next = 0;
    for (std::int64_t at : {resetAckAt_, readyAt_, m1At_})
        if (at != 0 && (next == 0 || at < next)) next = at;
    return next;
}

void MhiModem::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        CatchUp(Now());
        if (!msis_.empty()) {
            std::vector<unsigned> msis;
            msis.swap(msis_);
            lock.unlock();
            for (unsigned vector : msis) RaiseMsi(vector);
            lock.lock();
            continue;
        }
        const std::int64_t next = NextDeadline();
        auto wait = std::chrono::nanoseconds(kLongestWait);
        if (next != 0) {
            const std::int64_t remaining = next - Now();
            if (remaining <= 0) continue;
            wait = std::min(wait, std::chrono::nanoseconds(plat::clock::ToRealNanoseconds(remaining)));
        }
        changed_.wait_for(lock, wait);
    }
}

}  // namespace sim
