// The modem's MHI device side behind its memory BAR: the MHI register file,
// the channel and event-ring doorbell arrays, and the event-ring producer.
// The MHI state machine (M-states, READY timing, the reset handshake) is the
// derived MhiModem's; on a bare device tests set MHISTATUS, MHICTRL and
// EXECENV themselves. The device polices what every model sees the same way:
// writes to the modem's own registers, 64-bit registers written in pieces and
// channel or command doorbells in a state that takes none are host protocol
// violations; such doorbells are lost.
//
// The models attached to the device (channel engine, boot, boot host
// interface) follow it through change listeners (every state entered, every
// reset and reboot) and its epoch: work begun before the modem's last reset,
// reboot or SYS_ERR belongs to an older epoch and is dropped, events of it
// included.
#pragma once

#include <sim/host_violations.h>
#include <sim/mhi_event_producer.h>
#include <sim/published.h>
#include <sim/register_model.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

class PciFunction;

namespace mhi {
// Register offsets in the BAR.
constexpr std::uint64_t kMhiRegLen = 0x00;
constexpr std::uint64_t kMhiVer = 0x08;
constexpr std::uint64_t kMhiCfg = 0x10;
constexpr std::uint64_t kChDbOff = 0x18;
constexpr std::uint64_t kErDbOff = 0x20;
constexpr std::uint64_t kBhiOff = 0x28;
constexpr std::uint64_t kMhiCtrl = 0x38;
constexpr std::uint64_t kMhiStatus = 0x48;
constexpr std::uint64_t kMhiError = 0x50;
constexpr std::uint64_t kCcaBap = 0x58;  // 64-bit registers from here to kMhiDataLimit
constexpr std::uint64_t kEcaBap = 0x60;
constexpr std::uint64_t kCrcBap = 0x68;
constexpr std::uint64_t kCrDb = 0x70;
constexpr std::uint64_t kMhiCtrlBase = 0x80;
constexpr std::uint64_t kMhiCtrlLimit = 0x88;
constexpr std::uint64_t kMhiDataBase = 0x98;
constexpr std::uint64_t kMhiDataLimit = 0xA0;
constexpr std::uint64_t kSocReset = 0xB0;
constexpr std::uint64_t kExecEnv = 0x128;

// Register values and the BAR layout (fits the smallest BAR, 0x1000).
constexpr std::uint32_t kRegLenValue = 0x100;
constexpr std::uint32_t kSocResetBit = 1u << 0;
constexpr std::uint32_t kVersion = 0x01000000;
constexpr unsigned kChannels = 128;
constexpr unsigned kHardwareChannels = 7;  // 100-106
constexpr std::uint64_t kBhiOffset = 0x100;
constexpr std::uint64_t kChannelDoorbells = 0x400;  // 128 x 8 bytes
constexpr std::uint64_t kEventDoorbells = 0x800;    // up to 255 x 8 bytes
constexpr unsigned kMaxEventRings = 255;

// MHICFG fields (NCH and NHWCH are the device's, NER and NHWER the host's).
constexpr unsigned kCfgNhwchShift = 8;
constexpr unsigned kCfgNerShift = 16;
constexpr unsigned kCfgNhwerShift = 24;
// MHISTATUS and MHICTRL.
constexpr std::uint32_t kStatusReady = 1u << 0;
constexpr std::uint32_t kStatusSysErr = 1u << 2;
constexpr unsigned kStateShift = 8;
constexpr std::uint32_t kCtrlReset = 1u << 1;

// Ring formats as the device reads and writes them.
constexpr std::uint64_t kElementSize = 16;
constexpr std::uint64_t kContextSize = 44;
constexpr std::uint64_t kContextRingBase = 12;
constexpr std::uint64_t kContextRingLength = 20;
constexpr std::uint64_t kContextReadPointer = 28;
constexpr std::uint64_t kContextWritePointer = 36;
constexpr unsigned kTypeShift = 16;
constexpr unsigned kChannelShift = 24;
constexpr unsigned kCodeShift = 24;
constexpr unsigned kModerationShift = 16;

// MHI states as MHISTATUS and state-change events carry them.
constexpr std::uint8_t kStateReset = 0;
constexpr std::uint8_t kStateReady = 1;
constexpr std::uint8_t kStateM0 = 2;
constexpr std::uint8_t kStateM1 = 3;
constexpr std::uint8_t kStateM2 = 4;
constexpr std::uint8_t kStateM3 = 5;
constexpr std::uint8_t kStateSysErr = 0xFF;
// Channel doorbell slots with a meaning of their own (any state takes them).
constexpr unsigned kEdlTriggerDoorbell = 91;
constexpr unsigned kDeviceWakeDoorbell = 127;
// Execution environments as EXECENV and EE-change events carry them.
constexpr std::uint8_t kEePbl = 0, kEeSbl = 1, kEeAmss = 2, kEeRddm = 3, kEeEdl = 6, kEeFp = 7;
const char* StateName(std::uint8_t state);
const char* ExecEnvName(std::uint8_t ee);
// Whether the modem's channel map serves `channel` in `ee`: the boot
// channels 2, 3 and 25 only in the secondary boot loader, 34 and 35 only in
// the flash programmer, every other channel only in mission mode.
bool ChannelServedIn(unsigned channel, std::uint8_t ee);
}  // namespace mhi

// What the models attached to a device follow.
struct DeviceChange {
    enum class Kind {
        StateEntered,  // `state` entered from `previous`
        Reset,         // MHI reset: the host's registers are forgotten, the environment stays
        Reboot,        // the modem restarts from its primary boot loader (SoC reset, PBL, power loss)
        ExecEnv,       // EXECENV now reads `state` (an execution environment)
    };
    Kind kind;
    std::uint8_t state = 0;
    std::uint8_t previous = 0;
};

class MhiDevice : public RegisterModel {
public:
    // The BAR must hold the doorbell arrays (0x1000 bytes at least).
    explicit MhiDevice(PciFunction& function);
    ~MhiDevice() override;  // stops the producer
    MhiDevice(const MhiDevice&) = delete;
    MhiDevice& operator=(const MhiDevice&) = delete;

    // RegisterModel: the host's accesses.
    std::uint64_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint64_t value) override;

    // Device-side access, past the host's write rules (tests, later models):
    // e.g. MHIREGLEN 0x200, MHICFG all ones, doorbell offsets out of range.
    void SetRegister(std::uint64_t offset, std::uint64_t value, unsigned width = 4);
    std::uint64_t Register(std::uint64_t offset, unsigned width = 4) const;
    void SetMhiState(std::uint8_t state);  // MHISTATUS bits 8-15; listeners hear StateEntered
    void SetReady(bool ready);
    void SetSysErr(bool sysErr);
    // EXECENV, mirrored at the boot host interface's EXECENV (BHIOFF + 0x28);
    // listeners hear ExecEnv when it changes.
    void SetExecEnv(std::uint32_t executionEnvironment);
    std::uint32_t ExecEnv() const;
    std::uint8_t MhiState() const;  // MHISTATUS bits 8-15
    std::uint64_t BhiBase() const;  // BHIOFF
    bool LinkDown() const;          // the PCIe link is gone: the modem cannot reach host memory
    // The next `reads` host reads of the register at `offset` return all ones
    // (a modem whose register space does not answer yet).
    void SetAllOnesReads(std::uint64_t offset, unsigned reads);
    std::uint32_t EventRingCount() const;  // NER as the host wrote it into MHICFG

    // Doorbells as the host last wrote them, and how often.
    std::uint64_t ChannelDoorbell(unsigned slot) const;
    std::uint64_t ChannelDoorbellWrites(unsigned slot) const;
    std::uint64_t EventDoorbell(unsigned ring) const;
    std::uint64_t EventDoorbellWrites(unsigned ring) const;
    std::uint64_t CommandDoorbellWrites() const;
    // 64-bit registers and doorbells written in pieces (the host must use one store).
    std::uint64_t SplitWrites() const { return splitWrites_.load(); }

    MhiEventProducer& Events() { return *producer_; }

    // The modem's name (its configuration key) for traces and violations.
    const std::string& Name() const { return name_; }
    // Records a host protocol violation seen on this modem (sim::ReportHostViolation).
    void ReportViolation(HostViolation kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    std::uint64_t Violations() const { return violations_.load(); }

    // Models attached to the device follow its changes: called without the
    // device's locks held, on the thread that made the change. Returns a token.
    using ChangeListener = std::function<void(const DeviceChange&)>;
    int AddChangeListener(ChangeListener listener);
    void RemoveChangeListener(int token);  // tokens are unique across both kinds
    // Work begun under an older epoch is the modem's past: drop it.
    std::uint64_t Epoch() const { return epoch_.load(); }
    // The modem restarts from its primary boot loader. A bare device only
    // starts a new epoch, drops its pending events and tells its listeners.
    virtual void Reboot();

    // Further models of the modem (channels, boot) watch the host's writes:
    // called after OnHostWrite, without locks held, on the writer's thread
    // (possibly at raised IRQL: do not block). Returns a token.
    using HostWriteListener = std::function<void(std::uint64_t offset, unsigned width, std::uint64_t value)>;
    int AddHostWriteListener(HostWriteListener listener);
    void RemoveHostWriteListener(int token);

    // Doorbells the modem took and its engine has not served yet: a modem
    // enters M3 only once they are served (it DMAs nothing in M3).
    void BeginWork() { work_.fetch_add(1); }
    void EndWork() {
        if (work_.fetch_sub(1) == 1) OnIdle();
    }
    bool Busy() const { return work_.load() != 0; }

    // MSIs go to the PCI function; a sink replaces that (tests without a PnP stack).
    void SetMsiSink(std::function<void(unsigned vector)> sink);
    bool RaiseMsi(unsigned vector);

    // Ends the producer thread (and a derived model's own) before the PCI function goes away.
    void Stop() override;

protected:
    // Called after every host write, without locks held.
    virtual void OnHostWrite(std::uint64_t offset, unsigned width, std::uint64_t value);
    virtual void OnIdle() {}  // the last work served (any thread, no locks held)
    PciFunction& Function() { return function_; }
    void NotifyChange(const DeviceChange& change);  // no locks held
    void BeginEpoch() { ++epoch_; }

private:
    enum class Doorbell { None, Channel, Event };
    struct DoorbellRecord {
        std::atomic<std::uint64_t> value{0};
        std::atomic<std::uint64_t> writes{0};
    };

    // Register words, read without the mutex; changed with it held. An
    // access within one word is atomic; others, and offsets past the words
    // (the far end of a large BAR, kept by byte), need the mutex.
    bool InOneWord(std::uint64_t offset, unsigned width) const {
        return offset < wordCount_ * 8 && (offset & 7) + width <= 8;
    }
    std::uint64_t LoadWord(std::uint64_t offset, unsigned width) const;
    std::uint64_t Get(std::uint64_t offset, unsigned width) const;  // mutex held, or InOneWord
    void Put(std::uint64_t offset, unsigned width, std::uint64_t value);  // mutex held
    bool HostMayWrite(std::uint64_t offset) const;
    Doorbell DecodeDoorbell(std::uint64_t offset, unsigned& index) const;
    void RecordDoorbell(Doorbell kind, unsigned index, std::uint64_t value);
    // Whether the modem's state takes a channel or command doorbell; a
    // refused one is lost (a violation unless the modem is the one that left M0).
    bool TakesDoorbell(const char* what, unsigned index);
    void NotifyWriteListeners(std::uint64_t offset, unsigned width, std::uint64_t value);

    PciFunction& function_;
    const std::string name_;
    mutable std::mutex mutex_;
    const std::size_t wordCount_;
    const std::unique_ptr<std::atomic<std::uint64_t>[]> words_;
    std::unordered_map<std::uint64_t, std::uint8_t> farBytes_;
    std::unordered_map<std::uint64_t, unsigned> allOnesReads_;
    std::atomic<bool> allOnesArmed_{false};  // some offset has all-ones reads left
    std::array<DoorbellRecord, mhi::kChannels> channelDoorbells_{};
    std::array<DoorbellRecord, mhi::kMaxEventRings> eventDoorbells_{};
    std::uint64_t commandDoorbellWrites_ = 0;
    std::atomic<std::uint64_t> splitWrites_{0};
    std::atomic<std::uint64_t> violations_{0};
    std::atomic<std::uint64_t> epoch_{1};
    std::atomic<int> work_{0};

    // Called on every host write: read without a lock or a copy.
    struct Listeners {
        std::vector<std::pair<int, std::shared_ptr<HostWriteListener>>> write;
        std::vector<std::pair<int, std::shared_ptr<ChangeListener>>> change;
        int next = 1;
    };
    Published<Listeners> listeners_;
    Published<std::function<void(unsigned)>> msiSink_;

    std::unique_ptr<MhiEventProducer> producer_;
};

}  // namespace sim
