// One plugged modem's PCIe function: the parent bus's side of its device node
// (hardware ids, the PCI bus driver's query interfaces, resources), its
// configuration space, its memory BAR dispatching to a register model, and
// the MSI messages the device raises. Every fault knob runs on the platform
// clock and may be set from any thread at any time.
#pragma once

#include <sim/modem_description.h>
#include <sim/pci_config_space.h>
#include <sim/register_model.h>

#include <plat/mmio.h>
#include <plat/pnp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class PciFunction final : public plat::pnp::BusSide {
public:
    struct Counters {
        std::uint64_t configReads = 0;     // GetBusData calls
        std::uint64_t configWrites = 0;    // SetBusData calls
        std::uint64_t reenumerationRequests = 0;
        std::uint64_t msisRaised = 0;      // handed to the PnP manager
        std::uint64_t msisDropped = 0;     // beyond the message count, MSI disabled, link down or no node
        std::uint64_t interfaceReferences = 0;    // InterfaceReference calls, including the query's own
        std::uint64_t interfaceDereferences = 0;
    };

    // Claims [barAddress, barAddress + description.barSize) of register
    // space; the description must be valid (ValidateModemDescription).
    PciFunction(ModemDescription description, std::uint64_t barAddress);
    ~PciFunction() override;
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    const ModemDescription& Description() const { return description_; }
    std::uint64_t BarAddress() const { return barAddress_; }
    std::uint64_t BarSize() const { return description_.barSize; }

    // plat::pnp::BusSide
    std::vector<std::u16string> HardwareIds() override;
    NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) override;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources() override;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources() override;
    void PowerStateChanged(DEVICE_POWER_STATE state) override;
    // The node is freed next: MSIs and re-enumeration requests are dropped from now on.
    void Released() override;
    // A device control the function driver sent down: recorded, and refused
    // as the PCI bus driver refuses codes it does not know.
    NTSTATUS DeviceControl(ULONG code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                           size_t* information) override;
    std::vector<ULONG> ReceivedIoControls() const;

    // Configuration space as the bus interface's GetBusData / SetBusData
    // serve it: the byte count transferred.
    ULONG ReadConfig(void* buffer, ULONG offset, ULONG length);
    ULONG WriteConfig(const void* buffer, ULONG offset, ULONG length);

    // The model behind the BAR (a RegisterFile until one is set).
    void SetRegisterModel(std::shared_ptr<RegisterModel> model);
    std::shared_ptr<RegisterModel> Registers() const;

    // Device side: raise MSI message `message` (0-based). False when dropped.
    bool RaiseMsi(ULONG message);
    DEVICE_POWER_STATE PowerState() const;

    // Fault knobs.
    // Configuration space reads all ones (vendor id 0xFFFF) for `duration`
    // from now, or for `duration` after plug; zero ends it.
    void SetConfigAllOnesFor(std::chrono::milliseconds duration);
    void SetConfigAllOnesAfterPlug(std::chrono::milliseconds duration);
    // GetBusData transfers at most `bytes` for the next `reads` calls (< 0: until cleared).
    void SetShortConfigReads(ULONG bytes, int reads);
    void ClearShortConfigReads();
    // Configuration space reports these ids instead of the hardware id's.
    void SetConfigIds(std::uint16_t vendorId, std::uint16_t deviceId);
    void ClearConfigIds();
    // Link loss: register reads all ones, register writes dropped, configuration
    // reads all ones, MSIs dropped. Clearing models the link's return.
    void SetLinkDown(bool down);
    bool LinkDown() const { return linkDown_.load() || unplugged_.load(); }
    // What the D3cold support interface reports.
    void SetD3ColdCapable(bool capable);

    Counters GetCounters() const;
    // SetD3ColdSupport's last argument; nullopt while never called.
    std::optional<bool> D3ColdSupportRequested() const;

    // Machine wiring: the node is announced before CreateNode (so that a
    // driver running at once finds it) and attached right after.
    void ExpectNode(std::string instancePath);
    void AttachNode(plat::pnp::Node* node);
    plat::pnp::Node* Node();  // waits while a node is expected
    std::string InstancePath() const;
    // The function left the bus for good (surprise removal).
    void MarkUnplugged() { unplugged_ = true; }

    // The bus interface's entry points (Context is the PciFunction).
    void Reference() { ++references_; }
    void Dereference() { ++dereferences_; }
    void RequestReenumeration();
    void SetD3ColdSupport(bool enable);
    bool D3ColdCapable() const { return d3ColdCapable_.load(); }

private:
    class BarWindow : public plat::mmio::RegisterSpace {
    public:
        explicit BarWindow(PciFunction& function) : function_(function) {}
        std::uint64_t Read(std::uint64_t offset, unsigned width) override;
        void Write(std::uint64_t offset, unsigned width, std::uint64_t value) override;

    private:
        PciFunction& function_;
    };

    bool ConfigAllOnes() const;  // config mutex held
    plat::pnp::Node* AttachedNode(std::unique_lock<std::mutex>& lock);  // node mutex held; waits while one is expected

    const ModemDescription description_;
    const std::uint64_t barAddress_;
    const std::int64_t plugTime_;  // platform uptime at construction

    mutable std::mutex configMutex_;
    ConfigSpace config_;
    std::int64_t allOnesUntil_ = 0;
    ULONG shortReadBytes_ = 0;
    int shortReads_ = 0;  // < 0: until cleared
    DEVICE_POWER_STATE powerState_ = PowerDeviceD0;

    mutable std::mutex modelMutex_;
    std::shared_ptr<RegisterModel> model_;
    std::atomic<RegisterModel*> access_{nullptr};  // model_, for the BAR's accesses (plat::hazard)
    BarWindow window_{*this};

    mutable std::mutex nodeMutex_;
    std::condition_variable nodeChanged_;
    bool nodeExpected_ = false;
    plat::pnp::Node* node_ = nullptr;
    std::string instancePath_;

    mutable std::mutex ioControlMutex_;
    std::vector<ULONG> ioControls_;

    std::atomic<bool> linkDown_{false};
    std::atomic<bool> unplugged_{false};
    std::atomic<bool> d3ColdCapable_{true};
    std::atomic<int> d3ColdRequested_{-1};  // -1 never called, else 0 / 1
    std::atomic<std::uint64_t> configReads_{0}, configWrites_{0}, reenumerations_{0};
    std::atomic<std::uint64_t> msisRaised_{0}, msisDropped_{0}, references_{0}, dereferences_{0};
};

}  // namespace sim
