// A bus side for tests: fixed hardware ids and resources, interfaces answered
// by a callback, and a record of what the PnP manager and the function
// driver (device controls sent down) told it.
#pragma once

#include <plat/pnp.h>

#include <functional>
#include <mutex>
#include <vector>

class FakeBus : public plat::pnp::BusSide {
public:
    explicit FakeBus(std::u16string hardwareId, unsigned messages = 0) : ids_{std::move(hardwareId)} {
        for (unsigned i = 0; i < messages; ++i) resources_.push_back(Msi(0x60 + i));
    }
    // Hardware ids most specific first.
    explicit FakeBus(std::vector<std::u16string> hardwareIds) : ids_(std::move(hardwareIds)) {}

    std::vector<std::u16string> HardwareIds() override { return ids_; }
    NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) override {
        return query ? query(guid, size, version, out) : STATUS_NOT_SUPPORTED;
    }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources() override { return resources_; }
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources() override { return resources_; }
    void PowerStateChanged(DEVICE_POWER_STATE state) override {
        std::lock_guard<std::mutex> g(lock_);
        powerStates_.push_back(state);
    }
    void Removed() override {
        std::lock_guard<std::mutex> g(lock_);
        ++removed_;
    }
    // Records the code and refuses it, as a bus driver does with codes it does not know.
    NTSTATUS DeviceControl(ULONG code, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                           size_t* information) override {
        std::lock_guard<std::mutex> g(lock_);
        ioControls_.push_back(code);
        *information = 0;
        return STATUS_NOT_SUPPORTED;
    }

    std::vector<DEVICE_POWER_STATE> PowerStates() {
        std::lock_guard<std::mutex> g(lock_);
        return powerStates_;
    }
    int RemovedCount() {
        std::lock_guard<std::mutex> g(lock_);
        return removed_;
    }
    std::vector<ULONG> IoControls() {
        std::lock_guard<std::mutex> g(lock_);
        return ioControls_;
    }
    void ClearIoControls() {
        std::lock_guard<std::mutex> g(lock_);
        ioControls_.clear();
    }

    std::function<NTSTATUS(const GUID&, USHORT, USHORT, INTERFACE*)> query;

    static CM_PARTIAL_RESOURCE_DESCRIPTOR Msi(ULONG vector) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        d.Type = CmResourceTypeInterrupt;
        d.Flags = CM_RESOURCE_INTERRUPT_MESSAGE | CM_RESOURCE_INTERRUPT_LATCHED;
        d.u.MessageInterrupt.Translated.Vector = vector;
        d.u.MessageInterrupt.Translated.Level = DEVICE_LEVEL;
        return d;
    }

private:
    std::vector<std::u16string> ids_;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources_;
    std::mutex lock_;
    std::vector<DEVICE_POWER_STATE> powerStates_;
    int removed_ = 0;
    std::vector<ULONG> ioControls_;
};
