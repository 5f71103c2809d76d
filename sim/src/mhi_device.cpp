/*
 * Models the register block of a simulated MHI modem behind a PCI function. Host accesses enter
 * through Read and Write, while the device side changes the same storage through SetRegister and
 * the status setters. Registers are atomic 64-bit words, with a byte map for offsets beyond them.
 * Changes to the words go through Put under mutex_, except that a whole doorbell write skips the
 * lock. Once an accepted write is stored, control passes to the event producer, then the
 * OnHostWrite hook, then the listeners. A rejected write stops before all of these.
 */
#include <sim/mhi_device.h>

#include <sim/pci_function.h>

#include "sim_trace.h"

#include <algorithm>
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

// Like StateName, an unknown value gives "?" and never null, so the result can go straight into a
// %s format.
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

// Each channel belongs to exactly one execution environment: channel 2 gives true for kEeSbl but
// false for kEeAmss, while channel 0 falls to the default and gives true for kEeAmss alone.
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
constexpr std::uint64_t kWordBytes = 0x10000;  // registers kept as words; a larger BAR's far end by byte

// Matches a register's base offset only. Write passes the offset rounded down to 8, so a 4-byte
// write to the upper half at kCrDb + 4 is still recognised.
bool Is64BitRegister(std::uint64_t offset) {
    switch (offset) {
    case kCcaBap: case kEcaBap: case kCrcBap: case kCrDb:
    case kMhiCtrlBase: case kMhiCtrlLimit: case kMhiDataBase: case kMhiDataLimit:
        return true;
    default:
        return false;
    }
}

// Width is in bytes: 4 gives 0xFFFFFFFF. Widths of 8 and up are handled apart because shifting a
// 64-bit value by 64 is undefined.
std::uint64_t Mask(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

}  // namespace

// The word array covers at most the first 0x10000 bytes, so a BAR of 0x1000 bytes gets 512 words.
// make_unique value-initialises them, so registers not set here read as zero.
MhiDevice::MhiDevice(PciFunction& function)
    : function_(function),
      name_(function.Description().name),
      wordCount_(std::min(function.BarSize(), kWordBytes) / 8),
      words_(std::make_unique<std::atomic<std::uint64_t>[]>(wordCount_)) {
    Put(kMhiRegLen, 4, kRegLenValue);
    Put(kMhiVer, 4, kVersion);
    Put(kMhiCfg, 4, kChannels | (kHardwareChannels << kCfgNhwchShift));
    Put(kChDbOff, 4, kChannelDoorbells);
    Put(kErDbOff, 4, kEventDoorbells);
    Put(kBhiOff, 4, kBhiOffset);
    // Created last because it receives this object, whose layout registers are filled in by now.
    producer_ = std::make_unique<MhiEventProducer>(*this);
}

// Virtual dispatch no longer reaches a derived class from here; the qualified call makes plain
// that this class's Stop is the one that runs.
MhiDevice::~MhiDevice() { MhiDevice::Stop(); }

void MhiDevice::Stop() { producer_->Stop(); }

// Needs a span lying within one stored word. Offset 0x0C with width 4 loads word 1, shifts it
// right by 32 bits and keeps the low 32.
std::uint64_t MhiDevice::LoadWord(std::uint64_t offset, unsigned width) const {
    const std::uint64_t word = words_[offset / 8].load(std::memory_order_acquire);
    return (word >> (8 * (offset & 7))) & Mask(width);
}

// Takes no lock itself. A span that is not within one word is built byte by byte, lowest address
// in the lowest bits, and a far byte never written reads as zero.
std::uint64_t MhiDevice::Get(std::uint64_t offset, unsigned width) const {
    width = std::min(width, 8u);
    if (InOneWord(offset, width)) return LoadWord(offset, width);
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        std::uint64_t byte = 0;
        if (InOneWord(offset + i, 1)) {
            byte = LoadWord(offset + i, 1);
        } else if (auto it = farBytes_.find(offset + i); it != farBytes_.end()) {
            byte = it->second;
        }
        value |= byte << (8 * i);
    }
    return value;
}

// Counterpart of Get, with the same byte order. A span that crosses words is split, and each byte
// either recurses with width 1 or lands in the far map.
void MhiDevice::Put(std::uint64_t offset, unsigned width, std::uint64_t value) {
    width = std::min(width, 8u);
    if (!InOneWord(offset, width)) {
        for (unsigned i = 0; i < width; ++i) {
            const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
            if (InOneWord(offset + i, 1))
                Put(offset + i, 1, byte);
            else
                farBytes_[offset + i] = byte;
        }
        return;
    }
    std::atomic<std::uint64_t>& word = words_[offset / 8];
    const unsigned shift = 8 * (offset & 7);
    const std::uint64_t mask = Mask(width) << shift;
    // The load and the store are separate steps, so two Puts on the same word could lose one
    // update; that is why callers hold mutex_ once construction is over. The release store pairs
    // with the acquire in LoadWord.
    word.store((word.load(std::memory_order_relaxed) & ~mask) | ((value << shift) & mask), std::memory_order_release);
}

std::uint64_t MhiDevice::Read(std::uint64_t offset, unsigned width) {
    // The flag spares ordinary reads the mutex while nothing is armed. With a count of 2 on an
    // offset, the next two reads there return all ones for their width and the third returns the
    // register.
    if (allOnesArmed_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        auto unanswered = allOnesReads_.find(offset);
        if (unanswered != allOnesReads_.end() && unanswered->second > 0) {
            if (--unanswered->second == 0) allOnesReads_.erase(unanswered);
            allOnesArmed_ = !allOnesReads_.empty();
            return Mask(width);
        }
    }
    return Register(offset, width);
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

// The windows are located from the offset registers on each call, so changing those registers
// moves the doorbells. An offset of channelBase + 0x10 yields channel index 2. On None, index is
// left as it was.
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

// Both updates are relaxed, so a reader who sees the new count has no guarantee of seeing the
// matching value.
void MhiDevice::RecordDoorbell(Doorbell kind, unsigned index, std::uint64_t value) {
    DoorbellRecord& record = kind == Doorbell::Channel ? channelDoorbells_[index] : eventDoorbells_[index];
    record.value.store(value, std::memory_order_relaxed);
    record.writes.fetch_add(1, std::memory_order_relaxed);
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
    if (!HostMayWrite(offset)) {
        ReportViolation(HostViolation::ReadOnlyRegister, "write 0x%llx to the modem's register 0x%llx ignored",
                        static_cast<unsigned long long>(value), static_cast<unsigned long long>(offset));
        return;
    }
    // Rounding down ties either half of a split write to its doorbell: a 4-byte write at
    // channelBase + 12 belongs to index 1.
    const std::uint64_t aligned = offset & ~(kDoorbellStride - 1);
    unsigned index = 0;
    const Doorbell doorbell = DecodeDoorbell(aligned, index);
    bool kick = false;
    if (doorbell != Doorbell::None && width == 8 && offset == aligned && InOneWord(offset, 8)) {
        // A whole doorbell, the data path's write: no mutex.
        if (doorbell == Doorbell::Channel && index != kEdlTriggerDoorbell && index != kDeviceWakeDoorbell &&
            !TakesDoorbell("channel doorbell", index))
            return;
        words_[offset / 8].store(value, std::memory_order_release);
        RecordDoorbell(doorbell, index, value);
    } else {
        std::lock_guard lock(mutex_);
        if (offset == kMhiCfg) {
            // The low half of MHICFG keeps its present value: writing 0x00050000 over a low half
            // of 0x0880 stores 0x00050880.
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
            // Records the whole 64-bit register after the merge, not just the half that was
            // written, so each half of a split ring counts as one write.
            RecordDoorbell(doorbell, index, Get(aligned, 8));
            kick = doorbell == Doorbell::Event && width != 8;  // a split one is a violation of its own
        } else if (Is64BitRegister(aligned)) {
            if (aligned == kCrDb) ++commandDoorbellWrites_;
            kick = aligned == kEcaBap;
        }
    }
    // mutex_ has been released by this point, so the hook and the listeners may call setters such
    // as SetMhiState that take it. They receive the masked value, with MHICFG already merged.
    if (kick) producer_->Kick();
    if (doorbell == Doorbell::Event && width == 8) producer_->DoorbellRung(index, value);
    OnHostWrite(offset, width, value);
    NotifyWriteListeners(offset, width, value);
}

void MhiDevice::NotifyWriteListeners(std::uint64_t offset, unsigned width, std::uint64_t value) {
    for (const auto& [token, listener] : listeners_.Get().write) (*listener)(offset, width, value);
}

void MhiDevice::NotifyChange(const DeviceChange& change) {
    for (const auto& [token, listener] : listeners_.Get().change) (*listener)(change);
}

// Both listener lists draw tokens from one counter, so a token is unique across them. That lets a
// single removal sweep both lists.
int MhiDevice::AddHostWriteListener(HostWriteListener listener) {
    return listeners_.Update([&](Listeners& list) {
        list.write.emplace_back(list.next, std::make_shared<HostWriteListener>(std::move(listener)));
        return list.next++;
    });
}

int MhiDevice::AddChangeListener(ChangeListener listener) {
    return listeners_.Update([&](Listeners& list) {
        list.change.emplace_back(list.next, std::make_shared<ChangeListener>(std::move(listener)));
        return list.next++;
    });
}

// A listener removed may still be called once by a write already under way.
void MhiDevice::RemoveHostWriteListener(int token) {
    listeners_.Update([token](Listeners& list) {
        std::erase_if(list.write, [token](const auto& entry) { return entry.first == token; });
        std::erase_if(list.change, [token](const auto& entry) { return entry.first == token; });
    });
}

void MhiDevice::RemoveChangeListener(int token) { RemoveHostWriteListener(token); }

// A bare device has no reset handshake, but what the host asks a reset for
// still happens: the work under way is dropped.
void MhiDevice::OnHostWrite(std::uint64_t offset, unsigned, std::uint64_t value) {
    if (offset != kMhiCtrl || !(value & kCtrlReset)) return;
    BeginEpoch();
    NotifyChange({DeviceChange::Kind::Reset});
}

// The epoch and the producer are reset before the environment changes. Change listeners may
// therefore get two calls: ExecEnv first, if the value differed, then Reboot.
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
    // vsnprintf cuts longer messages to fit and still terminates them.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    ++violations_;
    ReportHostViolation(kind, name_ + ": " + text);
}

// The device's own way in: it skips the host's write checks, the hook and the listeners. The
// producer is kicked after the lock is dropped.
void MhiDevice::SetRegister(std::uint64_t offset, std::uint64_t value, unsigned width) {
    {
        std::lock_guard lock(mutex_);
        Put(offset, width, value);
    }
    producer_->Kick();
}

// Locks only when the span is not within one word, since farBytes_ is a plain map. Code already
// holding mutex_ calls Get instead.
std::uint64_t MhiDevice::Register(std::uint64_t offset, unsigned width) const {
    if (InOneWord(offset, width)) return LoadWord(offset, width);
    std::lock_guard lock(mutex_);
    return Get(offset, width);
}

// Replaces the state byte alone and keeps the other status bits. Listeners are told even when the
// state is unchanged, and can compare it with previous.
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

// Changes the flag bit only; the state byte is left to SetMhiState, and no listener is called.
void MhiDevice::SetSysErr(bool sysErr) {
    std::lock_guard lock(mutex_);
    const std::uint64_t status = Get(kMhiStatus, 4);
    Put(kMhiStatus, 4, sysErr ? status | kStatusSysErr : status & ~std::uint64_t{kStatusSysErr});
}

// The value is kept in two places, the register and the boot host interface block, and both change
// under one lock. The producer is kicked every time, but listeners hear only of a real change.
void MhiDevice::SetExecEnv(std::uint32_t executionEnvironment) {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = Get(kExecEnv, 4) != executionEnvironment;
        Put(kExecEnv, 4, executionEnvironment);
        Put(Get(kBhiOff, 4) + kBhiExecEnv, 4, executionEnvironment);
    }
    producer_->Kick();
    if (changed) NotifyChange({DeviceChange::Kind::ExecEnv, static_cast<std::uint8_t>(executionEnvironment)});
}

bool MhiDevice::LinkDown() const { return function_.LinkDown(); }

std::uint32_t MhiDevice::ExecEnv() const { return static_cast<std::uint32_t>(Register(kExecEnv)); }

std::uint64_t MhiDevice::BhiBase() const { return Register(kBhiOff); }

// Replaces any count left for this offset; zero disarms it.
void MhiDevice::SetAllOnesReads(std::uint64_t offset, unsigned reads) {
    std::lock_guard lock(mutex_);
    if (reads != 0)
        allOnesReads_[offset] = reads;
    else
        allOnesReads_.erase(offset);
    allOnesArmed_ = !allOnesReads_.empty();
}

std::uint32_t MhiDevice::EventRingCount() const {
    return static_cast<std::uint32_t>((Register(kMhiCfg) >> kCfgNerShift) & 0xFF);
}

// Out-of-range slots give 0 here and in the accessors below, instead of indexing past the array.
std::uint64_t MhiDevice::ChannelDoorbell(unsigned slot) const {
    return slot < kChannels ? channelDoorbells_[slot].value.load() : 0;
}

std::uint64_t MhiDevice::ChannelDoorbellWrites(unsigned slot) const {
    return slot < kChannels ? channelDoorbells_[slot].writes.load() : 0;
}

std::uint64_t MhiDevice::EventDoorbell(unsigned ring) const {
    return ring < kMaxEventRings ? eventDoorbells_[ring].value.load() : 0;
}

std::uint64_t MhiDevice::EventDoorbellWrites(unsigned ring) const {
    return ring < kMaxEventRings ? eventDoorbells_[ring].writes.load() : 0;
}

// Unlike the per-doorbell counts, this one is changed under mutex_, so it is read under it too.
std::uint64_t MhiDevice::CommandDoorbellWrites() const {
    std::lock_guard lock(mutex_);
    return commandDoorbellWrites_;
}

void MhiDevice::SetMsiSink(std::function<void(unsigned)> sink) {
    msiSink_.Update([&](std::function<void(unsigned)>& current) { current = std::move(sink); });
}

// A sink takes the place of the PCI function's interrupt, and the call then reports success
// whatever the sink does. Setting an empty function restores the PCI path.
bool MhiDevice::RaiseMsi(unsigned vector) {
    const std::function<void(unsigned)>& sink = msiSink_.Get();
    if (!sink) return function_.RaiseMsi(vector);
    sink(vector);
    return true;
}

}  // namespace sim
