// What sits behind a modem's memory BAR. The PCI function forwards every
// register access of the mapped BAR to the plugged model; the MHI device side
// brings its own model, tests and bring-up use the plain register file.
#pragma once

#include <nt/wdm.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sim {

class RegisterModel {
public:
    virtual ~RegisterModel() = default;
    // offset is relative to the BAR; width is 1, 2, 4 or 8 bytes. Called on
    // the accessing driver's thread, possibly at raised IRQL: do not block.
    virtual std::uint64_t Read(std::uint64_t offset, unsigned width) = 0;
    virtual void Write(std::uint64_t offset, unsigned width, std::uint64_t value) = 0;
    // The function's device power state changed (D0 before the driver's D0
    // entry, the low-power state after its D0 exit).
    virtual void PowerStateChanged(DEVICE_POWER_STATE) {}
    // Ends what the model runs on threads of its own: it raises nothing
    // after this. Its PCI function stops it before going away. Idempotent.
    virtual void Stop() {}
};

// A sparse byte-addressed register file: what was written reads back, bytes
// never written read 0. Accesses of any width may overlap.
class RegisterFile : public RegisterModel {
public:
    std::uint64_t Read(std::uint64_t offset, unsigned width) override;
    void Write(std::uint64_t offset, unsigned width, std::uint64_t value) override;

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::uint8_t> bytes_;
};

}  // namespace sim
