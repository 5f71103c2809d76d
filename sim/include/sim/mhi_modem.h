// A modem's MHI side with its own behaviour on top of the register file:
// power-on (register space silent for a while, then READY), the MHICTRL
// reset handshake, the M-state machine the host drives through MHICTRL and
// the device-wake doorbell (M0, M1 on its own after idling, M2, M3 a moment
// after it was asked for), SYS_ERR
// raised either as a bare status change or as a state-change event, reboots
// (a SoC reset through register 0xB0, a return to the primary boot loader,
// power lost in D3cold) that start over from RESET and READY in the primary
// boot loader, and fault knobs. Every delay runs on the platform clock: a
// register read sees what is due at that moment, and a thread of the modem's
// own raises what is due when nobody reads (READY's interrupt, M1).
#pragma once

#include <sim/mhi_device.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

// How the modem behaves from power-on (its construction). Platform milliseconds.
struct MhiModemBehaviour {
    std::uint32_t registersAfterMs = 0;  // the register space reads all ones until then (after power-on)
    std::uint32_t readyAfterMs = 10;     // READY after the registers answer, and after each reset or reboot
    std::uint32_t resetAckAfterMs = 5;   // MHICTRL RESET cleared this long after the host set it
    std::uint32_t m1AfterMs = 0;         // M0 without host doorbells this long: M1 (0: never)
    // An M3 request is carried out this long after it came: the modem first
    // finishes with the doorbells that crossed the request (0: at once).
    std::uint32_t m3EntryMs = 2;
    std::uint32_t executionEnvironment = 0;  // EXECENV at power-on
    std::uint32_t bhiOffset = 0;         // BHIOFF (0: the default, 0x100)
    bool neverReady = false;
    bool ignoreReset = false;     // RESET stays set: the reset is never acknowledged
    bool sysErrAtPowerOn = false;
    bool m0AtPowerOn = false;     // left running by an earlier host
    bool refuseM0 = false;        // MHICTRL M0 requests are ignored
    bool refuseM3 = false;        // MHICTRL M3 requests are ignored
    bool loseStateInD3 = false;   // D3 is D3cold: power is cut, D0 is a power-on in PBL
};

// How a SYS_ERR reaches the host.
enum class SysErrReport {
    Status,      // MHISTATUS SYSERR and a bare MSI on vector 0
    StateEvent,  // also a state-change event (state 0xFF) on event ring 0
    Silent,      // MHISTATUS SYSERR alone: the host learns it from the next interrupt, whatever raises it
};

class MhiModem : public MhiDevice {
public:
    struct Counters {
        std::uint64_t resets = 0;          // reset handshakes started
        std::uint64_t resetsIgnored = 0;
        std::uint64_t reboots = 0;         // SoC resets, returns to PBL, power-ons after D3cold
        std::uint64_t deviceWakes = 0;     // doorbells that woke the modem from M1 or M2
        std::uint64_t sysErrs = 0;
        std::uint64_t requestsRefused = 0; // M0 or M3 requests the refuse knobs ignored
    };

    explicit MhiModem(PciFunction& function, const MhiModemBehaviour& behaviour = {});
    ~MhiModem() override;

    std::uint64_t Read(std::uint64_t offset, unsigned width) override;
    // Out of D0 the modem is quiet: no host memory touched, no interrupt. In
    // D3cold (loseStateInD3) it loses everything: D0 is a power-on.
    void PowerStateChanged(DEVICE_POWER_STATE state) override;
    // Starts over in the primary boot loader: RESET, the host's registers
    // forgotten, READY after the READY delay.
    void Reboot() override;

    // Knobs, at any time.
    void SetNeverReady(bool never);
    void SetReadyAfter(std::uint32_t ms);
    void SetIgnoreReset(bool ignore);
    void SetM1After(std::uint32_t ms);
    void SetRefuseM0(bool refuse);
    void SetRefuseM3(bool refuse);
    void SetLoseStateInD3(bool lose);
    void RaiseSysErr(SysErrReport how);

    std::uint8_t State() const;
    // Every state entered since power-on, in order (the power-on state first).
    std::vector<std::uint8_t> StateHistory() const;
    Counters GetCounters() const;

    // Ends the modem's thread and the event producer. Idempotent.
    void Stop() override;

protected:
    void OnHostWrite(std::uint64_t offset, unsigned width, std::uint64_t value) override;
    void OnIdle() override;

private:
    // Runs `change` under the lock, then tells the listeners what changed and wakes the thread.
    template <typename Change>
    void Act(Change change);
    // mutex_ held for everything below.
    void CatchUp(std::int64_t now);
    void EnterState(std::uint8_t state, bool announce);
    void ScheduleReady(std::int64_t from);
    void PowerOn(std::int64_t now, std::uint32_t silentMs);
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
    std::int64_t registersAt_ = 0;
    std::uint8_t state_ = mhi::kStateReset;
    std::vector<std::uint8_t> history_;
    std::vector<DeviceChange> changes_;  // for the listeners, once the lock is released
    std::int64_t resetAckAt_ = 0;  // 0: nothing due
    std::int64_t readyFrom_ = 0;  // where the READY delay counts from
    std::int64_t readyAt_ = 0;
    std::int64_t m1At_ = 0;
    std::int64_t m3At_ = 0;
    bool poweredOff_ = false;     // in D3cold
    std::vector<unsigned> msis_;  // raised by the modem's thread
    Counters counters_;
    bool stop_ = false;
    int clockToken_ = 0;
    bool subscribed_ = false;
    std::thread thread_;
};

}  // namespace sim
