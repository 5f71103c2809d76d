#include <sim/mhi_device.h>

#include <sim/pci_function.h>

#include "sim_trace.h"

namespace sim {
namespace {

using namespace mhi;

constexpr std::uint64_t kDoorbellStride = 8;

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

MhiDevice::MhiDevice(PciFunction& function) : function_(function) {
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

void MhiDevice::RecordDoorbell(Doorbell kind, unsigned index, unsigned width, std::uint64_t value) {
    DoorbellRecord& record = kind == Doorbell::Channel ? channelDoorbells_[index] : eventDoorbells_[index];
    record.value = value;
    ++record.writes;
    if (width != 8) ++splitWrites_;
}

void MhiDevice::Write(std::uint64_t offset, unsigned width, std::uint64_t value) {
    value &= Mask(width);
    bool kick = false;
    {
        std::lock_guard lock(mutex_);
        if (!HostMayWrite(offset)) {
            detail::Trace(TRACE_LEVEL_WARNING, "MHI: host write 0x%llx to read-only register 0x%llx ignored",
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
        Put(offset, width, value);
        if (doorbell != Doorbell::None) {
            RecordDoorbell(doorbell, index, width, Get(aligned, 8));
            kick = doorbell == Doorbell::Event;
        } else if (Is64BitRegister(aligned)) {
            if (width != 8) ++splitWrites_;
            if (aligned == kCrDb) ++commandDoorbellWrites_;
            kick = aligned == kEcaBap;
        }
    }
    if (kick) producer_->Kick();
    OnHostWrite(offset, width, value);
    std::vector<std::shared_ptr<HostWriteListener>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        for (const auto& entry : listeners_) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners) (*listener)(offset, width, value);
}

int MhiDevice::AddHostWriteListener(HostWriteListener listener) {
    std::lock_guard lock(listenersMutex_);
    listeners_.emplace_back(nextListener_, std::make_shared<HostWriteListener>(std::move(listener)));
    return nextListener_++;
}

void MhiDevice::RemoveHostWriteListener(int token) {
    std::lock_guard lock(listenersMutex_);
    std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

void MhiDevice::OnHostWrite(std::uint64_t, unsigned, std::uint64_t) {}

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
    std::lock_guard lock(mutex_);
    const std::uint64_t status = Get(kMhiStatus, 4) & ~(0xFFull << kStateShift);
    Put(kMhiStatus, 4, status | (static_cast<std::uint64_t>(state) << kStateShift));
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

void MhiDevice::SetExecEnv(std::uint32_t executionEnvironment) { SetRegister(kExecEnv, executionEnvironment); }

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
