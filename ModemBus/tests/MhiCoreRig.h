// An MHI core built the way instance creation builds it, against a simulated
// modem's MHI device side: register space mapped from the modem's BAR, the
// control buffer mapped for the modem's DMA, and the modem's MSIs delivered
// as DPCs into the core's dispatch record. Shared by the tests and the benchmark.
#pragma once

#include "MhiDevice.h"
#include "MhiEvents.h"
#include "MhiReference.h"
#include "MhiRingOps.h"
#include "MhiRings.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

#include <plat/dma.h>
#include <sim/mhi_device.h>
#include <sim/pci_function.h>
#include <sim/platform_wait.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace mhitest {

struct CoreRigOptions {
    USHORT DeviceId = 0x0308;
    ULONG MsiMessages = 8;
    ULONG BurstMode = 1;
    ULONG HwInERIntMod = 0;
    bool StartThreads = true;
};

// A packed 64-bit context field as a value: test macros bind references,
// which a misaligned field must not get.
inline ULONG64 U64(ULONG64 value) { return value; }

// Polls `condition` on the platform clock.
inline bool PollUntil(const std::function<bool()>& condition) { return sim::PollOnPlatformClock(condition); }

// What the READY handler does around the register programming: NER and
// NHWER into MHICFG, every event ring's elements handed to the modem.
inline ULONG ProgramLikeReady(PMHI_CORE core) {
    const ULONG result = MhiProgramRegisters(core);
    if (result != 0) return result;
    const MHI_RING_LAYOUT& layout = core->Instance->Layout;
    const ULONG config = MhiReadRegister(core, MHI_REG_MHICFG) & 0xFFFF;
    MhiWriteRegister(core, MHI_REG_MHICFG,
                     config | (layout.EventRings << MHICFG_NER_SHIFT) | (layout.HardwareEventRings << MHICFG_NHWER_SHIFT));
    for (ULONG ring = 0; ring < layout.EventRings; ++ring) MhiRingEventRingDoorbell(core, ring);
    return 0;
}

class CoreRig {
public:
    static constexpr std::uint64_t kBar = 0x0000007300000000ull;
    static constexpr std::uint64_t kHostMemBase = 0x0000000100000000ull;
    static constexpr std::uint64_t kHostMemSize = 0x0000002000000000ull;

    explicit CoreRig(const CoreRigOptions& options = {}) : options_(options) {
        sim::ModemDescription description;
        description.deviceId = options.DeviceId;
        description.msiMessages = options.MsiMessages;
        function_ = std::make_unique<sim::PciFunction>(description, kBar);
        device_ = std::make_shared<sim::MhiDevice>(*function_);
        function_->SetRegisterModel(device_);
        device_->SetMsiSink([this](unsigned vector) { DeliverMsi(vector); });
        PHYSICAL_ADDRESS bar;
        bar.QuadPart = static_cast<LONGLONG>(kBar);
        registers_ = static_cast<PUCHAR>(MmMapIoSpace(bar, function_->BarSize(), MmNonCached));
        for (ULONG vector = 0; vector < dpcs_.size(); ++vector) KeInitializeDpc(&dpcs_[vector], MsiDpc, this);
        core_ = &instance_.Core;
        core_->Instance = &instance_;
        MhiInitializeInstanceReferences(&instance_);  // the rig holds the record, as the registry does
        built_ = Build();
    }

    ~CoreRig() {
        device_->Stop();
        KeFlushQueuedDpcs();
        MhiReleaseCore(core_);
        MhiFreeChannelRecords(core_);
        if (instance_.ChannelConfig != nullptr) MhiOsFreePool(instance_.ChannelConfig);
        if (instance_.InterruptModeration != nullptr) MhiOsFreePool(instance_.InterruptModeration);
        MmUnmapIoSpace(registers_, function_->BarSize());
        function_->SetRegisterModel(nullptr);
        if (controlBus_ != 0) plat::dma::Unmap(controlBus_);
        std::free(control_);
    }

    bool Built() const { return built_; }
    PMHI_CORE Core() { return core_; }
    MHI_INSTANCE& Instance() { return instance_; }
    sim::MhiDevice& Device() { return *device_; }
    sim::PciFunction& Function() { return *function_; }
    sim::MhiEventProducer& Events() { return device_->Events(); }
    PMHI_WORKER_THREAD Thread(ULONG index) { return &core_->Threads[index]; }
    ULONG64 TransferElements() const { return instance_.Layout.TransferRingElements; }
    // A channel's shadow, copied under its spin lock: the worker threads move it.
    MHI_RING_CONTEXT ChannelShadow(ULONG slot) { return MhiSnapshotRing(core_, slot); }

    ULONG ProgramLikeReady() { return mhitest::ProgramLikeReady(core_); }

    // The modem's MSI reaches the driver: its DPC runs the dispatch record's
    // handler. A message beyond those the device was given goes nowhere.
    void DeliverMsi(unsigned vector) {
        if (vector < options_.MsiMessages && vector < dpcs_.size())
            KeInsertQueueDpc(&dpcs_[vector], reinterpret_cast<PVOID>(ULONG_PTR{vector}), nullptr);
    }
    // Runs the MSI handler on the caller's thread at DISPATCH_LEVEL.
    void Interrupt(ULONG vector) {
        const KIRQL irql = KeRaiseIrqlToDpcLevel();
        core_->Dispatch.Handler(&core_->Dispatch, vector);
        KeLowerIrql(irql);
    }
    bool Quiet() {
        if (!Events().WaitQuiet()) return false;
        KeFlushQueuedDpcs();
        return true;
    }

    // Everything queued for a thread that does not run (threads not started).
    std::vector<MHI_RING_ELEMENT> Drain(ULONG thread) {
        std::vector<MHI_RING_ELEMENT> items;
        MHI_RING_ELEMENT item;
        while (MhiThreadQueuePop(&Thread(thread)->Queue, Thread(thread)->Capacity, &item)) items.push_back(item);
        return items;
    }

private:
    static void MsiDpc(PKDPC, PVOID context, PVOID vector, PVOID) {
        MHI_MSI_DISPATCH* dispatch = &static_cast<CoreRig*>(context)->core_->Dispatch;
        if (dispatch->Handler != nullptr) dispatch->Handler(dispatch, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(vector)));
    }

    bool Build() {
        if (registers_ == nullptr) return false;
        instance_.DeviceId = options_.DeviceId;
        instance_.HostMemBase = kHostMemBase;
        instance_.HostMemSize = kHostMemSize;
        instance_.BurstMode = options_.BurstMode;
        instance_.RegisterBase = registers_;
        instance_.InterruptModeration = static_cast<PULONG>(MhiOsAllocatePool(MHI_EVENT_RING_ROLES * sizeof(ULONG)));
        if (instance_.InterruptModeration == nullptr) return false;
        MhiOsZeroMemory(instance_.InterruptModeration, MHI_EVENT_RING_ROLES * sizeof(ULONG));
        instance_.InterruptModeration[MHI_DOUBLE_LENGTH_EVENT_RING] = options_.HwInERIntMod;
        if (MhiGetChannelConfig(options_.DeviceId, &instance_.Layout, &instance_.ChannelConfig, &instance_.ChannelMap,
                                instance_.EventRingRoles, &instance_.WorkerThreadMask) != MHI_STATUS_SUCCESS)
            return false;
        if (!MapControlBuffer()) return false;

        PMHI_CORE core = core_;
        MhiInitializeCore(core, &instance_, registers_, static_cast<ULONG>(function_->BarSize()));
        MhiAttachControlBuffer(core, &deviceContext_);
        if (MhiAllocateRingTables(core) != MHI_STATUS_SUCCESS) return false;
        if (MhiPrepareEngine(core, options_.MsiMessages) != MHI_STATUS_SUCCESS) return false;
        if (options_.StartThreads && MhiStartWorkerThreads(core) != MHI_STATUS_SUCCESS) return false;
        MhiPrepareCoreForOperation(core);
        return true;
    }

    bool MapControlBuffer() {
        ULONG alignment = 0, maximum = 0, size = 0;
        if (MhiGetControlBufferParams(options_.DeviceId, &alignment, &maximum, &size) != MHI_STATUS_SUCCESS) return false;
        const size_t bytes = (size + 4095) / 4096 * 4096;
        control_ = std::aligned_alloc(4096, bytes);
        if (control_ == nullptr) return false;
        std::memset(control_, 0, bytes);
        controlBus_ = plat::dma::Map(control_, size);
        MHI_COMMON_BUFFER& buffer = deviceContext_.ControlBuffer;
        buffer.VirtualAddress = control_;
        buffer.LogicalAddress.QuadPart = static_cast<LONGLONG>(controlBus_);
        buffer.Length = size;
        return true;
    }

    CoreRigOptions options_;
    std::unique_ptr<sim::PciFunction> function_;
    std::shared_ptr<sim::MhiDevice> device_;
    PUCHAR registers_ = nullptr;
    std::array<KDPC, MHI_MAX_INTERRUPTS> dpcs_{};
    MHI_INSTANCE instance_{};
    DEVICE_CONTEXT deviceContext_{};
    PMHI_CORE core_ = nullptr;
    void* control_ = nullptr;
    std::uint64_t controlBus_ = 0;
    bool built_ = false;
};

}  // namespace mhitest
