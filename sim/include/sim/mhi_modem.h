// A modem's MHI side with its own behaviour on top of the register file:
// power-on (register space silent for a while, then READY), the MHICTRL
// reset handshake, the M-state machine the host drives through MHICTRL and
// the device-wake doorbell (M0, M1 on its own after idling, M2, M3), SYS_ERR
// raised either as a bare status change or as a state-change event, and
// fault knobs. Every delay runs on the platform clock: a register read sees
// what is due at that moment, and a thread of the modem's own raises what
// is due when nobody reads (READY's interrupt, M1).
#pragma once

#include <sim/mhi_device.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

namespace mhi {
// MHI states as MHISTATUS and state-change events carry them.
constexpr std::uint8_t kStateReset = 0;
constexpr std::uint8_t kStateReady = 1;
constexpr std::uint8_t kStateM0 = 2;
constexpr std::uint8_t kStateM1 = 3;
constexpr std::uint8_t kStateM2 = 4;
constexpr std::uint8_t kStateM3 = 5;
constexpr std::uint8_t kStateSysErr = 0xFF;
constexpr unsigned kDeviceWakeDoorbell = 127;  // channel doorbell slot
}  // namespace mhi

// How the modem behaves from power-on (its construction). Platform milliseconds.
struct MhiModemBehaviour {
    std::uint32_t registersAfterMs = 0;  // the register space reads all ones until then
    std::uint32_t readyAfterMs = 10;     // READY after the registers answer, and after each reset
    std::uint32_t resetAckAfterMs = 5;   // MHICTRL RESET cleared this long after the host set it
    std::uint32_t m1AfterMs = 0;         // M0 without host doorbells this long: M1 (0: never)
    std::uint32_t executionEnvironment = 0;  // EXECENV
    bool neverReady = false;
    bool ignoreReset = false;     // RESET stays set: the reset is never acknowledged
    bool sysErrAtPowerOn = false;
    bool m0AtPowerOn = false;     // left running by an earlier host
};

// How a SYS_ERR reaches the host.
enum class SysErrReport {
    Status,      // MHISTATUS SYSERR and a bare MSI on vector 0
    StateEvent,  // also a state-change event (state 0xFF) on event ring 0
};

class MhiModem : public MhiDevice {
public:
    struct Counters {
        std::uint64_t resets = 0;          // reset handshakes started
        std::uint64_t resetsIgnored = 0;
        std::uint64_t deviceWakes = 0;     // device-wake doorbell writes that woke the modem
        std::uint64_t sysErrs = 0;
    };

    explicit MhiModem(PciFunction& function, const MhiModemBehaviour& behaviour = {});
    ~MhiModem() override;

    std::uint64_t Read(std::uint64_t offset, unsigned width) override;
    // Out of D0 the modem is quiet: no host memory touched, no interrupt.
    void PowerStateChanged(DEVICE_POWER_STATE state) override;

    // Knobs, at any time.
    void SetNeverReady(bool never);
    void SetReadyAfter(std::uint32_t ms);
    void SetIgnoreReset(bool ignore);
    void SetM1After(std::uint32_t ms);
    void RaiseSysErr(SysErrReport how);

    std::uint8_t State() const;
    // Every state entered since power-on, in order (the power-on state first).
    std::vector<std::uint8_t> StateHistory() const;
    Counters GetCounters() const;

    // Ends the modem's thread and the event producer. Idempotent.
    void Stop();

protected:
    void OnHostWrite(std::uint64_t offset, unsigned width, std::uint64_t value) override;

private:
    // mutex_ held for everything below.
    void CatchUp(std::int64_t now);
    void EnterState(std::uint8_t state, bool announce);
    void ScheduleReady(std::int64_t from);
    void StartReset(std::int64_t now);
    void ForgetHostRegisters();
    void OnMhiCtrl(std::uint64_t value, std::int64_t now);
    void OnDoorbell(unsigned slot, std::uint64_t value, std::int64_t now);
    void NoteActivity(std::int64_t now);
    std::int64_t NextDeadline() const;
    void Run();

    MhiModemBehaviour behaviour_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::int64_t powerOn_;
    std::int64_t registersAt_;
    std::uint8_t state_ = mhi::kStateReset;
    std::vector<std::uint8_t> history_;
    std::int64_t resetAckAt_ = 0;  // 0: nothing due
    std::int64_t readyFrom_ = 0;  // where the READY delay counts from
    std::int64_t readyAt_ = 0;
    std::int64_t m1At_ = 0;
    std::vector<unsigned> msis_;  // raised by the modem's thread
    Counters counters_;
    bool stop_ = false;
    int clockToken_ = 0;
    bool subscribed_ = false;
    std::thread thread_;
};

}  // namespace sim
