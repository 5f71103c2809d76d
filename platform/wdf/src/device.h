// WDFDEVICE: a function device on a node, with its PnP/power state. The
// state machine itself (start, power transitions, removal, idle) runs on the
// PnP thread; other threads read the power state under powerLock.
#pragma once

#include "object.h"

#include <plat/pnp_device.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fx {

class Driver;
class Queue;
class Interrupt;
class CmResList;
class IoTarget;

}  // namespace fx

// What the driver configures in EvtDriverDeviceAdd before WdfDeviceCreate.
struct WDFDEVICE_INIT {
    fx::Driver* driver = nullptr;
    plat::pnp::DeviceNode* node = nullptr;
    fx::Device* created = nullptr;
    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    ULONG characteristics = 0;
    bool exclusive = false;
    bool powerPolicyOwner = true;
    bool filter = false;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    WDF_POWER_POLICY_EVENT_CALLBACKS policy{};
    WDF_FILEOBJECT_CONFIG file{};  // Size 0: no file objects configured
    WDF_OBJECT_ATTRIBUTES fileAttributes{};  // Size 0: none
    std::u16string name;
    // Contexts class extensions asked for; WdfDeviceCreate adds them to the device.
    std::vector<WDF_OBJECT_ATTRIBUTES> extensionContexts;
    std::vector<PFN_PLAT_WDF_CX_POWER_STEP> extensionPowerSteps;
    std::map<PVOID, PVOID> extensionData;

    // A static child (WdfPdoInitAllocate): allocated by the driver, consumed by WdfDeviceCreate.
    fx::Device* parent = nullptr;
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    bool raw = false;
    bool forwardToParent = false;
};

namespace fx {

struct AddedInterface {
    GUID type;
    std::vector<UCHAR> exposed;  // copy of the driver's INTERFACE structure
    bool sendToParent;
    bool import;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST process;
};

// Device power states in the framework's and in the system's numbering
// (D3Final and the framework's other states are D3 to the system).
inline DEVICE_POWER_STATE WdmState(WDF_POWER_DEVICE_STATE s) {
    switch (s) {
    case WdfPowerDeviceD0: return PowerDeviceD0;
    case WdfPowerDeviceD1: return PowerDeviceD1;
    case WdfPowerDeviceD2: return PowerDeviceD2;
    default: return PowerDeviceD3;
    }
}
inline WDF_POWER_DEVICE_STATE WdfState(DEVICE_POWER_STATE s) {
    switch (s) {
    case PowerDeviceD0: return WdfPowerDeviceD0;
    case PowerDeviceD1: return WdfPowerDeviceD1;
    case PowerDeviceD2: return WdfPowerDeviceD2;
    default: return WdfPowerDeviceD3;
    }
}

// The system is asleep (or on its way): idle transitions wait for its resume.
bool SystemAsleep();

// A framework device is the PnP and I/O manager's device object on its node.
class Device : public Object, public plat::pnp::DeviceObject {
public:
    static constexpr Kind kKind = Kind::Device;
    Device(Driver* driver, const WDFDEVICE_INIT& init);

    WDFDEVICE H() { return HandleAs<WDFDEVICE>(); }
    Driver* Owner() const { return driver_; }
    plat::pnp::DeviceNode& Node() { return node_; }
    PDEVICE_OBJECT Fdo() { return &fdo_; }
    const WDF_PNPPOWER_EVENT_CALLBACKS& Pnp() const { return pnp_; }
    PVOID CxData(PVOID cookie) const;
    bool PowerPolicyOwner() const override { return powerPolicyOwner_; }

    // ---- the device object (device_io.cpp)
    PDEVICE_OBJECT Wdm() override { return &fdo_; }
    std::string Service() override;
    NTSTATUS QueryRemove() override;
    void CancelRemove() override {}  // the framework has no callback for it
    void LeaveD0(DEVICE_POWER_STATE target) override;
    NTSTATUS ReturnToD0(DEVICE_POWER_STATE previous) override;
    NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) override;
    bool BeginSend() override;
    void EndSend() override;
    void Dispatch(plat::pnp::Irp* irp) override;
    void RaiseMsi(ULONG messageId) override;
    // WdfFdoInitSetFilter: requests it has no queue or handler for pass to the device below.
    bool IsFilter() const { return filter_; }
    // File objects (file_object.cpp): the configuration, whether the device
    // makes framework file objects, and whether a request may lack one.
    const WDF_FILEOBJECT_CONFIG& FileConfig() const { return fileConfig_; }
    const WDF_OBJECT_ATTRIBUTES* FileAttributes() const { return fileAttributes_.Size ? &fileAttributes_ : nullptr; }
    bool MakesFileObjects() const;
    bool FileObjectOptional() const;

    // Where the driver is in the sequence; limits calls such as WdfInterruptCreate.
    enum class Phase { None, AddDevice, PrepareHardware, ReleaseHardware };
    std::atomic<Phase> phase{Phase::AddDevice};

    // Settings the driver assigns.
    WDF_DEVICE_PNP_CAPABILITIES pnpCaps{};
    WDF_DEVICE_POWER_CAPABILITIES powerCaps{};
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wakeSettings{};
    bool sxWakeAssigned = false;  // WdfDeviceAssignSxWakeSettings was called
    WDF_POWER_FRAMEWORK_SETTINGS poFxSettings{};  // Size 0 until assigned
    ULONG alignment = FILE_BYTE_ALIGNMENT;
    WDF_DEVICE_STATE deviceState{sizeof(WDF_DEVICE_STATE), WdfUseDefault, WdfUseDefault, WdfUseDefault,
                                 WdfUseDefault,           WdfUseDefault, WdfUseDefault};
    std::vector<AddedInterface> addedInterfaces;  // guarded by ioLock

    // Resources of the current start.
    CmResList* raw = nullptr;
    CmResList* translated = nullptr;
    std::vector<Interrupt*> interrupts;  // creation order; PnP thread (and creation in add/prepare)

    // I/O: requests are accepted from start to removal.
    std::mutex ioLock;
    bool acceptingIo = false;
    Queue* defaultQueue = nullptr;
    std::map<WDF_REQUEST_TYPE, Queue*> routes;
    std::vector<Queue*> queues;
    IoTarget* ioTarget = nullptr;  // the default I/O target, made on first use
    int senders = 0;  // senders between picking the device and handing the request over
    std::condition_variable sendersDone;
    Queue* QueueFor(WDF_REQUEST_TYPE type);  // ioLock held

    // ---- state machine (device_pnp.cpp), PnP thread
    NTSTATUS Start() override;
    void Remove(bool surprise) override;
    bool QueryStop() override;  // rebalance: EvtDeviceQueryStop
    void Stop() override;       // then D0 exit and release hardware; Start follows
    // D0 entry from `previous` / D0 exit to `target`, with interrupts,
    // self-managed I/O and power-managed queues. The device counts as in D0
    // once the whole power-up sequence has run.
    NTSTATUS PowerUp(WDF_POWER_DEVICE_STATE previous);
    void PowerDown(WDF_POWER_DEVICE_STATE target);

    // ---- static children (pdo.cpp)
    bool IsPdo() const { return pdo_.isPdo; }
    struct PdoState {
        bool isPdo = false;
        bool forwardToParent = false;
        Device* parent = nullptr;  // cleared if the parent goes first
        enum class Presence { Created, Pending, Present, Missing } presence = Presence::Created;
    };
    PdoState& Pdo() { return pdo_; }
    // A parent's static children in the order added; guarded by childLock.
    std::recursive_mutex childLock;
    std::vector<Device*> staticChildren;
    std::optional<PNP_BUS_INFORMATION> childBusInformation;  // guarded by childLock
    std::shared_ptr<Device*> Alive() const { return alive_; }

    // ---- power references and idle (device_idle.cpp), any thread
    NTSTATUS StopIdle(bool waitForD0);
    void ResumeIdle();
    long IdleReferences() override;
    NTSTATUS AssignIdleSettings(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings);
    bool InD0() override;

    // ---- power policy: wake arming and the system's sleep (device_policy.cpp)
    enum class WakeArm { None, S0, Sx };
    void EnterSystemSleep() override;
    void LeaveSystemSleep() override;
    bool CompleteWaitWake(NTSTATUS status) override;
    bool WakeArmed() override;
    // A PDO: the wait-wake its child stack's owner sent (HoldWaitWake,
    // DropWaitWake) and WdfDeviceIndicateWakeStatus completing it (false
    // when none is held). Any thread.
    void HoldWaitWake(std::shared_ptr<Device*> owner);
    void DropWaitWake();
    bool IndicateWakeStatus(NTSTATUS status);

protected:
    void Dispose() override;
    std::recursive_mutex* OwnSyncLock() override { return &syncLock_; }

private:
    NTSTATUS EnterD0(WDF_POWER_DEVICE_STATE previous);
    void NodePowerChanged(DEVICE_POWER_STATE state);
    void ReleaseHardware();
    void AssignInterruptResources();  // to interrupts made in add-device, in order
    NTSTATUS ConnectInterrupts();
    void DisconnectInterrupts();
    void SetQueuesPowered(bool powered, bool final);
    void CxPowerSteps(bool up, WDF_POWER_DEVICE_STATE state);
    // Idle machinery, PnP thread unless noted.
    void ArmIdleTimer();  // any thread, powerLock held
    void IdleTimeout();
    void WakeFromIdle();
    NTSTATUS ReturnFromIdle();
    void QueueWake();
    // Power policy, PnP thread: arms for what armFor_ asks on the way out of
    // D0; disarms (and reports a wake signal first, when one came and the
    // device is back in D0) on the way in, or when it stops armed.
    bool ArmForWake();  // whether it armed
    void Disarm(bool inD0);
    WDF_POWER_DEVICE_STATE SxTarget() const;
    Device* WaitWakeTarget();  // the device below the stack's wait-wake goes to, or nullptr (the bus)
    static void IdleDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    Driver* driver_;
    plat::pnp::DeviceNode& node_;
    DEVICE_OBJECT fdo_{};
    WDF_PNPPOWER_EVENT_CALLBACKS pnp_;
    WDF_POWER_POLICY_EVENT_CALLBACKS policy_;
    std::vector<PFN_PLAT_WDF_CX_POWER_STEP> cxPowerSteps_;
    std::map<PVOID, PVOID> cxData_;  // what class extensions carried from the init
    bool powerPolicyOwner_;
    bool filter_;
    WDF_FILEOBJECT_CONFIG fileConfig_;
    WDF_OBJECT_ATTRIBUTES fileAttributes_;
    std::recursive_mutex syncLock_;
    PdoState pdo_;

    // Sequence state, PnP thread.
    bool inQueryRemove_ = false;  // EvtDeviceQueryRemove runs
    bool hardwarePrepared_ = false;
    bool interruptsConnected_ = false;
    bool smioInitialized_ = false;
    bool smioSuspended_ = false;
    WakeArm armFor_ = WakeArm::None;  // what the next D0 exit arms for (the owner)
    WDF_POWER_DEVICE_STATE sleepTarget_ = WdfPowerDeviceD3;

    // Power state and references, guarded by powerLock_.
    std::mutex powerLock_;
    std::condition_variable powerChanged_;
    DEVICE_POWER_STATE state_ = PowerDeviceD3;
    bool started_ = false;
    bool poweringUp_ = false;
    bool poweringDown_ = false;
    bool gone_ = false;  // deleted: no more D0
    long powerRefs_ = 0;
    bool idleEnabled_ = false;
    ULONG idleTimeoutMs_ = 0;
    WDF_POWER_DEVICE_STATE idleTarget_ = WdfPowerDeviceD3;
    bool idleTimerArmed_ = false;
    bool wakeQueued_ = false;
    bool idleCanWake_ = false;             // IdleCanWakeFromS0 (or USB selective suspend)
    bool idlePowerUpOnSystemWake_ = false;  // PowerUpIdleDeviceOnSystemWake
    WakeArm armed_ = WakeArm::None;
    bool waitWakePending_ = false;  // armed and waiting for the wake signal
    bool wakeTriggered_ = false;    // the wake signal came: reported in D0
    bool asleep_ = false;           // the system's sleep took it out of D0: it returns at resume
    std::shared_ptr<Device*> waitWakeOwner_;  // a PDO: the owner whose wait-wake it holds
    KTIMER idleTimer_{};
    KDPC idleDpc_{};
    // Operations queued to the PnP thread reach the device through this and
    // find nullptr once it is deleted (both happen on the PnP thread).
    std::shared_ptr<Device*> alive_;
};

// The driver object's add-device (set by WdfDriverCreate): EvtDriverDeviceAdd
// for the node of `pdo`; on failure any device the driver created is deleted.
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo, PDEVICE_OBJECT* created);
// IRP_MN_QUERY_INTERFACE at `device`: an interface it added, else the device below's answer.
NTSTATUS QueryInterface(Device* device, const GUID& guid, USHORT size, USHORT version, INTERFACE* out);

// Static children (pdo.cpp). A PDO init block from WdfPdoInitAllocate.
bool IsPdoInit(const WDFDEVICE_INIT* init);
// WdfDeviceCreate on a PDO init: its node is made first, the init freed after.
NTSTATUS PreparePdoNode(WDFDEVICE_INIT* init);
void FinishPdoCreate(WDFDEVICE_INIT* init, Device* pdo);
void FreePdoInit(WDFDEVICE_INIT* init);
// A device going away: a PDO leaves its parent's list; a parent's remaining
// children lose their parent and leave the tree.
void DetachStaticChildren(Device* device);
// WdfObjectDelete may delete a PDO its driver never added, a request or a
// remote target it made.
bool DeletableByDriver(Object* object);

// Timers and work items need a ParentObject that is, or belongs to, a device.
NTSTATUS CheckDeviceParent(const WDF_OBJECT_ATTRIBUTES* attributes, const char* function);

}  // namespace fx
