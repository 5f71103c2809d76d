#include <sim/mhi_device.h>

#include <sim/pci_function.h>

#include "sim_trace.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

namespace mhi {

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

const char* ExecEnvName(std::uint8_t ee) {
    switch (ee) {
    case kEePbl: return "PBL";
    case kEeSbl: return "SBL";
    case kEeAmss: return "AMSS";
    case kEeRddm: return "RDDM";
    case kEeEdl: return "EDL";
    case kEeFp: return "FP";
    default: return "?";
    }
}

bool ChannelServedIn(unsigned channel, std::uint8_t ee) {
    switch (channel) {
    case 2: case 3: case 25: return ee == kEeSbl;
    case 34: case 35: return ee == kEeFp;
    default: return ee == kEeAmss;
    }
}

}  // namespace mhi

namespace {

using namespace mhi;

constexpr std::uint64_t kDoorbellStride = 8;
constexpr std::uint64_t kBhiExecEnv = 0x28;  // inside the boot host interface block

bool Is64BitRegister(std::uint64_t offset) {
    switch (offset) {
    case kCcaBap: case kEcaBap: case kCrcBap: case kCrDb:
    case kMhiCtrlBase: case kMhiCtrlLimit: case kMhiDataBase: case kMhiDataLimit:
        return true;
    default:
        return false;
    }
}

std::uint64_t Mask(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

}  // namespace

MhiDevice::MhiDevice(PciFunction& function) : function_(function), name_(function.Description().name) {
    Put(kMhiRegLen, 4, kRegLenValue);
    Put(kMhiVer, 4, kVersion);
    Put(kMhiCfg, 4, kChannels | (kHardwareChannels << kCfgNhwchShift));
    Put(kChDbOff, 4, kChannelDoorbells);
    Put(kErDbOff, 4, kEventDoorbells);
    Put(kBhiOff, 4, kBhiOffset);
    producer_ = std::make_unique<MhiEventProducer>(*this);
}

MhiDevice::~MhiDevice() { Stop(); }

void MhiDevice::Stop() { producer_->Stop(); }

std::uint64_t MhiDevice::Get(std::uint64_t offset, unsigned width) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width && i < 8; ++i) {
        auto it = bytes_.find(offset + i);
        if (it != bytes_.end()) value |= static_cast<std::uint64_t>(it->second) << (8 * i);
    }
    return value;
}

void MhiDevice::Put(std::uint64_t offset, unsigned width, std::uint64_t value) {
    for (unsigned i = 0; i < width && i < 8; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t MhiDevice::Read(std::uint64_t offset, unsigned width) {
    std::lock_guard lock(mutex_);
    auto unanswered = allOnesReads_.find(offset);
    if (unanswered != allOnesReads_.end() && unanswered->second > 0) {
        --unanswered->second;
        return Mask(width);
    }
    return Get(offset, width);
}

// Identity, layout and status registers belong to the device; of MHICFG the
// host owns NER and NHWER only.
bool MhiDevice::HostMayWrite(std::uint64_t offset) const {
    switch (offset) {
    case kMhiRegLen: case kMhiVer: case kChDbOff: case kErDbOff: case kBhiOff:
    case kMhiStatus: case kMhiError: case kExecEnv:
        return false;
    default:
        return true;
    }
}

MhiDevice::Doorbell MhiDevice::DecodeDoorbell(std::uint64_t offset, unsigned& index) const {
    const std::uint64_t channelBase = Get(kChDbOff, 4);
    const std::uint64_t eventBase = Get(kErDbOff, 4);
    if (offset >= channelBase && offset < channelBase + kChannels * kDoorbellStride) {
        index = static_cast<unsigned>((offset - channelBase) / kDoorbellStride);
        return Doorbell::Channel;
    }
    if (offset >= eventBase && offset < eventBase + kMaxEventRings * kDoorbellStride) {
        index = static_cast<unsigned>((offset - eventBase) / kDoorbellStride);
        return Doorbell::Event;
    }
    return Doorbell::None;
}

void MhiDevice::RecordDoorbell(Doorbell kind, unsigned index, std::uint64_t value) {
    DoorbellRecord& record = kind == Doorbell::Channel ? channelDoorbells_[index] : eventDoorbells_[index];
    record.value = value;
    ++record.writes;
}

// M0 takes doorbells, and M1 too (the modem wakes to M0). A modem that reset
// or failed on its own loses them without the host being at fault; READY, M2
// and M3 are states the host knows to ring nothing in.
bool MhiDevice::TakesDoorbell(const char* what, unsigned index) {
    const auto state = static_cast<std::uint8_t>((Get(kMhiStatus, 4) >> kStateShift) & 0xFF);
    if (state == kStateM0 || state == kStateM1) return true;
    if (state == kStateReady || state == kStateM2 || state == kStateM3)
        ReportViolation(HostViolation::WrongState, "%s %u rung in %s: lost", what, index, StateName(state));
    return false;
}

void MhiDevice::Write(std::uint64_t offset, unsigned width, std::uint64_t value) {
    value &= Mask(width);
    bool kick = false;
    bool eventDoorbell = false;
    unsigned eventRing = 0;
    {
        std::lock_guard lock(mutex_);
        if (!HostMayWrite(offset)) {
            ReportViolation(HostViolation::ReadOnlyRegister, "write 0x%llx to the modem's register 0x%llx ignored",
                            static_cast<unsigned long long>(value), static_cast<unsigned long long>(offset));
            return;
        }
        const std::uint64_t aligned = offset & ~(kDoorbellStride - 1);
        unsigned index = 0;
        const Doorbell doorbell = DecodeDoorbell(aligned, index);
        if (offset == kMhiCfg) {
            const std::uint64_t deviceOwned = Get(kMhiCfg, 4) & 0xFFFF;
            value = (value & 0xFFFF0000) | deviceOwned;
            kick = true;
        }
        if ((doorbell != Doorbell::None || Is64BitRegister(aligned)) && width != 8) {
            ++splitWrites_;
            ReportViolation(HostViolation::SplitWrite, "%u-byte write at 0x%llx of a 64-bit register", width,
                            static_cast<unsigned long long>(offset));
        }
        if (doorbell == Doorbell::Channel && index != kEdlTriggerDoorbell && index != kDeviceWakeDoorbell &&
            !TakesDoorbell("channel doorbell", index))
            return;
        if (aligned == kCrDb && !TakesDoorbell("command doorbell", 0)) return;
        Put(offset, width, value);
        if (doorbell != Doorbell::None) {
            RecordDoorbell(doorbell, index, Get(aligned, 8));
            eventDoorbell = doorbell == Doorbell::Event;  // a split one is a violation of its own
            kick = eventDoorbell;
            eventRing = index;
        } else if (Is64BitRegister(aligned)) {
            if (aligned == kCrDb) ++commandDoorbellWrites_;
            kick = aligned == kEcaBap;
        }
    }
    if (kick) producer_->Kick();
    if (eventDoorbell && width == 8) producer_->DoorbellRung(eventRing, value);
    OnHostWrite(offset, width, value);
    NotifyWriteListeners(offset, width, value);
}

namespace {

// Listener lists share one token counter; callers hold the listeners' mutex.
template <typename Listener>
int AddListener(std::vector<std::pair<int, std::shared_ptr<Listener>>>& list, int& next, Listener listener) {
    list.emplace_back(next, std::make_shared<Listener>(std::move(listener)));
    return next++;
}

template <typename Listener>
std::vector<std::shared_ptr<Listener>> Snapshot(const std::vector<std::pair<int, std::shared_ptr<Listener>>>& list) {
    std::vector<std::shared_ptr<Listener>> listeners;
    for (const auto& entry : list) listeners.push_back(entry.second);
    return listeners;
}

}  // namespace

void MhiDevice::NotifyWriteListeners(std::uint64_t offset, unsigned width, std::uint64_t value) {
    std::vector<std::shared_ptr<HostWriteListener>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        listeners = Snapshot(listeners_);
    }
    for (const auto& listener : listeners) (*listener)(offset, width, value);
}

void MhiDevice::NotifyChange(const DeviceChange& change) {
    std::vector<std::shared_ptr<ChangeListener>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        listeners = Snapshot(changeListeners_);
    }
    for (const auto& listener : listeners) (*listener)(change);
}

int MhiDevice::AddHostWriteListener(HostWriteListener listener) {
    std::lock_guard lock(listenersMutex_);
    return AddListener(listeners_, nextListener_, std::move(listener));
}

int MhiDevice::AddChangeListener(ChangeListener listener) {
    std::lock_guard lock(listenersMutex_);
    return AddListener(changeListeners_, nextListener_, std::move(listener));
}

void MhiDevice::RemoveHostWriteListener(int token) {
    std::lock_guard lock(listenersMutex_);
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
    std::erase_if(changeListeners_, [token](const auto& entry) { return entry.first == token; });
}

void MhiDevice::RemoveChangeListener(int token) { RemoveHostWriteListener(token); }

// A bare device has no reset handshake, but what the host asks a reset for
// still happens: the work under way is dropped.
void MhiDevice::OnHostWrite(std::uint64_t offset, unsigned, std::uint64_t value) {
    if (offset != kMhiCtrl || !(value & kCtrlReset)) return;
    BeginEpoch();
    NotifyChange({DeviceChange::Kind::Reset});
}

void MhiDevice::Reboot() {
    BeginEpoch();
    producer_->Reset();
    SetExecEnv(kEePbl);
    NotifyChange({DeviceChange::Kind::Reboot});
}

void MhiDevice::ReportViolation(HostViolation kind, const char* fmt, ...) {
    char text[384];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ++violations_;
    ReportHostViolation(kind, name_ + ": " + text);
}

void MhiDevice::SetRegister(std::uint64_t offset, std::uint64_t value, unsigned width) {
    {
        std::lock_guard lock(mutex_);
        Put(offset, width, value);
    }
    producer_->Kick();
}

std::uint64_t MhiDevice::Register(std::uint64_t offset, unsigned width) const {
    std::lock_guard lock(mutex_);
    return Get(offset, width);
}

void MhiDevice::SetMhiState(std::uint8_t state) {
    std::uint8_t previous;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t status = Get(kMhiStatus, 4);
        previous = static_cast<std::uint8_t>((status >> kStateShift) & 0xFF);
        Put(kMhiStatus, 4, (status & ~(0xFFull << kStateShift)) | (static_cast<std::uint64_t>(state) << kStateShift));
    }
    NotifyChange({DeviceChange::Kind::StateEntered, state, previous});
}

std::uint8_t MhiDevice::MhiState() const {
    return static_cast<std::uint8_t>((Register(kMhiStatus) >> kStateShift) & 0xFF);
}

void MhiDevice::SetReady(bool ready) {
    std::lock_guard lock(mutex_);
    const std::uint64_t status = Get(kMhiStatus, 4);
    Put(kMhiStatus, 4, ready ? status | kStatusReady : status & ~std::uint64_t{kStatusReady});
}

void MhiDevice::SetSysErr(bool sysErr) {
    std::lock_guard lock(mutex_);
    const std::uint64_t status = Get(kMhiStatus, 4);
    Put(kMhiStatus, 4, sysErr ? status | kStatusSysErr : status & ~std::uint64_t{kStatusSysErr});
}

void MhiDevice::SetExecEnv(std::uint32_t executionEnvironment) {
    {
        std::lock_guard lock(mutex_);
        Put(kExecEnv, 4, executionEnvironment);
        Put(Get(kBhiOff, 4) + kBhiExecEnv, 4, executionEnvironment);
    }
    producer_->Kick();
}

std::uint32_t MhiDevice::ExecEnv() const { return static_cast<std::uint32_t>(Register(kExecEnv)); }

std::uint64_t MhiDevice::BhiBase() const { return Register(kBhiOff); }

void MhiDevice::SetAllOnesReads(std::uint64_t offset, unsigned reads) {
    std::lock_guard lock(mutex_);
    allOnesReads_[offset] = reads;
}

std::uint32_t MhiDevice::EventRingCount() const {
    return static_cast<std::uint32_t>((Register(kMhiCfg) >> kCfgNerShift) & 0xFF);
}

std::uint64_t MhiDevice::ChannelDoorbell(unsigned slot) const {
    std::lock_guard lock(mutex_);
    return slot < kChannels ? channelDoorbells_[slot].value : 0;
}

std::uint64_t MhiDevice::ChannelDoorbellWrites(unsigned slot) const {
    std::lock_guard lock(mutex_);
    return slot < kChannels ? channelDoorbells_[slot].writes : 0;
}

std::uint64_t MhiDevice::EventDoorbell(unsigned ring) const {
    std::lock_guard lock(mutex_);
    return ring < kMaxEventRings ? eventDoorbells_[ring].value : 0;
}

std::uint64_t MhiDevice::EventDoorbellWrites(unsigned ring) const {
    std::lock_guard lock(mutex_);
    return ring < kMaxEventRings ? eventDoorbells_[ring].writes : 0;
}

std::uint64_t MhiDevice::CommandDoorbellWrites() const {
    std::lock_guard lock(mutex_);
    return commandDoorbellWrites_;
}

void MhiDevice::SetMsiSink(std::function<void(unsigned)> sink) {
    std::lock_guard lock(sinkMutex_);
    msiSink_ = std::move(sink);
}

bool MhiDevice::RaiseMsi(unsigned vector) {
    std::function<void(unsigned)> sink;
    {
        std::lock_guard lock(sinkMutex_);
        sink = msiSink_;
    }
    if (!sink) return function_.RaiseMsi(vector);
    sink(vector);
    return true;
}

}  // namespace sim
