#include <sim/mhi_modem.h>

#include <sim/pci_function.h>

#include <plat/clock.h>

#include "sim_trace.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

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

// The registers the host programs at READY; a reset forgets them.
constexpr std::uint64_t kHostRegisters[] = {kCcaBap, kEcaBap, kCrcBap, kMhiCtrlBase, kMhiCtrlLimit, kMhiDataBase,
                                            kMhiDataLimit};

}  // namespace

MhiModem::MhiModem(PciFunction& function, const MhiModemBehaviour& behaviour)
    : MhiDevice(function), behaviour_(behaviour) {
    const std::int64_t now = Now();
    if (behaviour_.bhiOffset != 0) SetRegister(kBhiOff, behaviour_.bhiOffset);
    registersAt_ = now + Ms(behaviour_.registersAfterMs);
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

// The modem's thread is woken only when it has something to do sooner: an
// interrupt to raise or an earlier deadline (a later one it finds when it wakes).
template <typename Change>
void MhiModem::Act(Change change) {
    std::vector<DeviceChange> changes;
    bool wake;
    {
        std::lock_guard lock(mutex_);
        const std::int64_t before = NextDeadline();
        change();
        changes.swap(changes_);
        const std::int64_t after = NextDeadline();
        wake = !msis_.empty() || (after != 0 && (before == 0 || after < before));
    }
    for (const DeviceChange& c : changes) NotifyChange(c);
    if (wake) changed_.notify_all();
}

std::uint64_t MhiModem::Read(std::uint64_t offset, unsigned width) {
    const std::int64_t now = Now();
    bool silent = false;
    Act([&] {
        silent = now < registersAt_ || poweredOff_;
        if (!silent) CatchUp(now);
    });
    return silent ? Mask(width) : MhiDevice::Read(offset, width);
}

void MhiModem::OnHostWrite(std::uint64_t offset, unsigned width, std::uint64_t value) {
    const std::int64_t now = Now();
    Act([&] {
        CatchUp(now);
        const std::uint64_t channelDoorbells = Register(kChDbOff);
        const std::uint64_t eventDoorbells = Register(kErDbOff);
        if (offset == kMhiCtrl) {
            OnMhiCtrl(value & Mask(width), now);
        } else if (offset == kSocReset && (value & kSocResetBit)) {
            detail::Trace(TRACE_LEVEL_INFORMATION, "MHI %s: SoC reset", Name().c_str());
            ++counters_.reboots;
            PowerOn(now, 0);
        } else if (offset >= channelDoorbells && offset < channelDoorbells + kChannels * 8) {
            OnDoorbell(static_cast<unsigned>((offset - channelDoorbells) / 8), value, now);
        } else if (offset == kCrDb) {
            OnDoorbell(kChannels, value, now);
        } else if (offset >= eventDoorbells && offset < eventDoorbells + kMaxEventRings * 8) {
            NoteActivity(now);
        }
    });
}

void MhiModem::PowerStateChanged(DEVICE_POWER_STATE state) {
    Events().Hold(state != PowerDeviceD0);
    Act([&] {
        if (state != PowerDeviceD0 && behaviour_.loseStateInD3) {
            poweredOff_ = true;
            readyAt_ = resetAckAt_ = m1At_ = m3At_ = 0;
        } else if (state == PowerDeviceD0 && poweredOff_) {
            poweredOff_ = false;
            ++counters_.reboots;
            PowerOn(Now(), behaviour_.registersAfterMs);
        }
    });
    detail::Trace(TRACE_LEVEL_VERBOSE, "MHI %s: function in D%d", Name().c_str(), state - 1);
}

// The lock orders the wake-up after the thread's look at the work or into its wait.
void MhiModem::OnIdle() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void MhiModem::Reboot() {
    Act([&] {
        ++counters_.reboots;
        PowerOn(Now(), 0);
    });
}

void MhiModem::SetNeverReady(bool never) {
    Act([&] {
        behaviour_.neverReady = never;
        if (never) readyAt_ = 0;
        else if (state_ == kStateReset && resetAckAt_ == 0) ScheduleReady(std::max(readyFrom_, Now()));
    });
}

void MhiModem::SetReadyAfter(std::uint32_t ms) {
    Act([&] {
        behaviour_.readyAfterMs = ms;
        if (readyAt_ != 0) ScheduleReady(readyFrom_);
    });
}

void MhiModem::SetIgnoreReset(bool ignore) {
    Act([&] { behaviour_.ignoreReset = ignore; });
}

void MhiModem::SetM1After(std::uint32_t ms) {
    Act([&] {
        behaviour_.m1AfterMs = ms;
        NoteActivity(Now());
    });
}

void MhiModem::SetRefuseM0(bool refuse) {
    Act([&] { behaviour_.refuseM0 = refuse; });
}

void MhiModem::SetRefuseM3(bool refuse) {
    Act([&] { behaviour_.refuseM3 = refuse; });
}

void MhiModem::SetLoseStateInD3(bool lose) {
    Act([&] { behaviour_.loseStateInD3 = lose; });
}

// The modem stops what it was doing (its work and unwritten events belong to
// the old epoch) and reports the error.
void MhiModem::RaiseSysErr(SysErrReport how) {
    Act([&] {
        ++counters_.sysErrs;
        readyAt_ = m1At_ = m3At_ = 0;
        SetRegister(kMhiStatus, kStatusSysErr | (std::uint64_t{kStateSysErr} << kStateShift));
        BeginEpoch();  // after the state: a doorbell seen in M0 belongs to the epoch that ends here
        SetRegister(kMhiError, kErrorCode);
        EnterState(kStateSysErr, how == SysErrReport::StateEvent);
        if (how == SysErrReport::Status) msis_.push_back(0);
    });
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
        detail::Trace(TRACE_LEVEL_VERBOSE, "MHI %s: reset done", Name().c_str());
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
    if (m3At_ != 0 && now >= m3At_ && !Busy()) {  // doorbells taken before the M3 request are served first
        m3At_ = 0;
        if (state_ == kStateM0 || state_ == kStateM1 || state_ == kStateM2) EnterState(kStateM3, true);
    }
}

// MHISTATUS's state field follows, except in SYS_ERR (set with its flag).
void MhiModem::EnterState(std::uint8_t state, bool announce) {
    const std::uint8_t previous = state_;
    state_ = state;
    history_.push_back(state);
    if (state != kStateSysErr && state != kStateReady) {
        const std::uint64_t status = Register(kMhiStatus) & ~(0xFFull << kStateShift);
        SetRegister(kMhiStatus, status | (std::uint64_t{state} << kStateShift));
    }
    if (announce) Events().Post(0, StateChangeEvent(state));
    changes_.push_back({DeviceChange::Kind::StateEntered, state, previous});
    detail::Trace(TRACE_LEVEL_INFORMATION, "MHI %s: modem enters %s", Name().c_str(), StateName(state));
}

// READY follows `from` by the READY delay, unless the modem never gets there.
void MhiModem::ScheduleReady(std::int64_t from) {
    readyFrom_ = from;
    readyAt_ = behaviour_.neverReady ? 0 : from + Ms(behaviour_.readyAfterMs);
}

// The modem starts from scratch in its primary boot loader: nothing of the
// host's is left, nothing begun before is finished.
void MhiModem::PowerOn(std::int64_t now, std::uint32_t silentMs) {
    resetAckAt_ = m1At_ = m3At_ = 0;
    registersAt_ = now + Ms(silentMs);
    SetRegister(kMhiStatus, 0);
    BeginEpoch();  // as for SYS_ERR
    Events().Reset();
    ForgetHostRegisters();
    SetRegister(kSocReset, 0);
    SetRegister(kMhiCtrl, 0);
    SetRegister(kMhiError, 0);
    SetExecEnv(kEePbl);
    EnterState(kStateReset, false);
    ScheduleReady(registersAt_);
    changes_.push_back({DeviceChange::Kind::Reboot});
}

void MhiModem::StartReset(std::int64_t now) {
    if (behaviour_.ignoreReset) {
        ++counters_.resetsIgnored;
        detail::Trace(TRACE_LEVEL_WARNING, "MHI %s: reset request ignored", Name().c_str());
        return;
    }
    ++counters_.resets;
    readyAt_ = m1At_ = m3At_ = 0;
    resetAckAt_ = now + Ms(behaviour_.resetAckAfterMs);
    SetRegister(kMhiStatus, 0);
    BeginEpoch();  // as for SYS_ERR
    SetRegister(kMhiError, 0);
    ForgetHostRegisters();
    Events().Reset();
    EnterState(kStateReset, false);
    changes_.push_back({DeviceChange::Kind::Reset});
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
    const bool refused = (requested == kStateM0 && behaviour_.refuseM0) || (requested == kStateM3 && behaviour_.refuseM3);
    if (refused) {
        ++counters_.requestsRefused;
        detail::Trace(TRACE_LEVEL_WARNING, "MHI %s: %s request refused in %s", Name().c_str(), StateName(requested),
                      StateName(state_));
        return;
    }
    switch (requested) {
    case kStateM0:
        // Already in M0 (a host that re-ran READY, or took back its M3 request): confirmed with the event again.
        if (state_ == kStateReady || state_ == kStateM0 || state_ == kStateM1 || state_ == kStateM2 ||
            state_ == kStateM3) {
            m3At_ = 0;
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
            m3At_ = now + Ms(behaviour_.m3EntryMs);
            CatchUp(now);
        }
        break;
    default:
        break;
    }
}

// A doorbell (`slot` kChannels: the command doorbell) is activity that keeps
// the modem in M0 and brings it back from M1; from M2 only the device-wake
// doorbell does.
void MhiModem::OnDoorbell(unsigned slot, std::uint64_t value, std::int64_t now) {
    const bool wake = slot == kDeviceWakeDoorbell && value == 1;
    if ((state_ == kStateM1 && (wake || slot != kDeviceWakeDoorbell)) || (state_ == kStateM2 && wake)) {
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
    for (std::int64_t at : {resetAckAt_, readyAt_, m1At_, Busy() ? 0 : m3At_})
        if (at != 0 && (next == 0 || at < next)) next = at;
    return next;
}

void MhiModem::Run() {
    pthread_setname_np(pthread_self(), "mhi-modem");
    std::unique_lock lock(mutex_);
    while (!stop_) {
        CatchUp(Now());
        if (!msis_.empty() || !changes_.empty()) {
            std::vector<unsigned> msis;
            std::vector<DeviceChange> changes;
            msis.swap(msis_);
            changes.swap(changes_);
            lock.unlock();
            for (const DeviceChange& change : changes) NotifyChange(change);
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
