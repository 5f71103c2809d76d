// Driver-model records shared by bus and function drivers: driver and device
// objects, the standard interface header, the PCI bus driver's interfaces,
// resource descriptors and device power states.
#pragma once

#include <nt/ntddk.h>

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;

// Add-device: the driver creates its device for the node of the physical
// device object; *created is the device it made (its DeviceExtension the
// object the PnP manager drives).
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                                        PDEVICE_OBJECT* created);
// The driver framework's teardown of an unloading driver (EvtDriverUnload
// when callUnload, then its objects); FALSE when objects stay referenced
// and the module must stay loaded.
using PDRIVER_RELEASE = BOOLEAN (*)(PDRIVER_OBJECT driverObject, BOOLEAN callUnload);

// What DriverEntry receives; the framework keeps its own state behind it.
struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PVOID FrameworkDriver;  // set by WdfDriverCreate, with AddDevice and Release
    UNICODE_STRING DriverName;
    PVOID ModuleHandle;     // the loaded module, owned by the loader
    PDRIVER_ADD_DEVICE AddDevice;
    PDRIVER_RELEASE Release;
};
using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driverObject);

struct DEVICE_OBJECT {
    USHORT Type;
    USHORT Size;
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceNode;       // the PnP manager's node this object sits on
    PVOID DeviceExtension;  // the framework's device object (plat::pnp::DeviceObject)
};

enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};
enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
};

// ---------------------------------------------------------- query interfaces
using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;

// ---------------------------------------------------------- bus information
enum INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
};
// What a bus driver reports for its children (IRP_MN_QUERY_BUS_INFORMATION).
struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;

constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;
using PGET_SET_DEVICE_DATA = ULONG (*)(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length);
struct BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PVOID TranslateBusAddress;
    PVOID GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
};
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);

using PREENUMERATE_SELF = void (*)(PVOID context);
struct REENUMERATE_SELF_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PREENUMERATE_SELF SurpriseRemoveAndReenumerateSelf;
};
static_assert(sizeof(REENUMERATE_SELF_INTERFACE_STANDARD) == 40);

enum D3COLD_LAST_TRANSITION_STATUS { LastDStateTransitionStatusUnknown = 0, LastDStateTransitionD3hot, LastDStateTransitionD3cold };
using PSET_D3COLD_SUPPORT = void (*)(PVOID context, BOOLEAN d3ColdSupport);
using PGET_IDLE_WAKE_INFO = NTSTATUS (*)(PVOID context, SYSTEM_POWER_STATE systemPowerState,
                                         DEVICE_POWER_STATE* deepestWakeableDstate);
using PGET_D3COLD_CAPABILITY = NTSTATUS (*)(PVOID context, BOOLEAN* d3ColdSupported);
using PGET_D3COLD_LAST_TRANSITION_STATUS = void (*)(PVOID context, D3COLD_LAST_TRANSITION_STATUS* status);
struct D3COLD_SUPPORT_INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PSET_D3COLD_SUPPORT SetD3ColdSupport;
    PGET_IDLE_WAKE_INFO GetIdleWakeInfo;
    PGET_D3COLD_CAPABILITY GetD3ColdCapability;
    PGET_D3COLD_CAPABILITY GetBusDriverD3ColdSupport;
    PGET_D3COLD_LAST_TRANSITION_STATUS GetLastTransitionStatus;
};
static_assert(sizeof(D3COLD_SUPPORT_INTERFACE) == 72);

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
constexpr GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
// {2AEB0243-6A6E-486B-82FC-D815F6B97006}
constexpr GUID GUID_REENUMERATE_SELF_INTERFACE_STANDARD = {0x2AEB0243, 0x6A6E, 0x486B, {0x82, 0xFC, 0xD8, 0x15, 0xF6, 0xB9, 0x70, 0x06}};
// {B38290E5-3CD0-4F9D-9937-F5FE2B44D47A}
constexpr GUID GUID_D3COLD_SUPPORT_INTERFACE = {0xB38290E5, 0x3CD0, 0x4F9D, {0x99, 0x37, 0xF5, 0xFE, 0x2B, 0x44, 0xD4, 0x7A}};

// ---------------------------------------------------------- DMA adapters
// The WDM adapter of a device's DMA enabler: its common buffers are pool
// memory entered into the bus-address table, as the framework's are.
struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;
using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER adapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS* logicalAddress,
                                          BOOLEAN cacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                                     PVOID virtualAddress, BOOLEAN cacheEnabled);
struct DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;
struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};

// ---------------------------------------------------------- resources
constexpr UCHAR CmResourceTypeNull = 0;
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;
constexpr UCHAR CmResourceTypeDma = 4;
constexpr UCHAR CmResourceTypeDevicePrivate = 0x81;
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 0x1;
constexpr USHORT CM_RESOURCE_INTERRUPT_MESSAGE = 0x2;
constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0x0;

struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
        struct {
            union {
                struct {
                    USHORT Group;
                    USHORT MessageCount;
                    ULONG Vector;
                    ULONG_PTR Affinity;
                } Raw;
                struct {
                    USHORT Level;
                    USHORT Group;
                    ULONG Vector;
                    ULONG_PTR Affinity;
                } Translated;
            };
        } MessageInterrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
    } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

// ---------------------------------------------------------- power framework
// A device registered with the power framework (PoFx): one or more components
// with their idle states, and the directed power callbacks (V3 records).
struct POX_DEVICE_RECORD;
using POHANDLE = POX_DEVICE_RECORD*;

constexpr ULONG PO_FX_VERSION_V1 = 1;
constexpr ULONG PO_FX_VERSION_V2 = 2;
constexpr ULONG PO_FX_VERSION_V3 = 3;
constexpr ULONG PO_FX_UNKNOWN_POWER = 0xFFFFFFFF;
constexpr ULONG PO_FX_DIRECTED_FX_DEFAULT_IDLE_TIMEOUT = 0;

using PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK = void (*)(PVOID context, ULONG component);
using PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK = void (*)(PVOID context, ULONG component);
using PPO_FX_COMPONENT_IDLE_STATE_CALLBACK = void (*)(PVOID context, ULONG component, ULONG state);
using PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK = void (*)(PVOID context);
using PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK = void (*)(PVOID context);
using PPO_FX_POWER_CONTROL_CALLBACK = NTSTATUS (*)(PVOID context, LPCGUID code, PVOID in, SIZE_T inSize, PVOID out,
                                                   SIZE_T outSize, SIZE_T* returned);
using PPO_FX_DIRECTED_POWER_UP_CALLBACK = void (*)(PVOID context, ULONG flags);
using PPO_FX_DIRECTED_POWER_DOWN_CALLBACK = void (*)(PVOID context, ULONG flags);

struct PO_FX_COMPONENT_IDLE_STATE {
    ULONGLONG TransitionLatency;
    ULONGLONG ResidencyRequirement;
    ULONG NominalPower;
};
using PPO_FX_COMPONENT_IDLE_STATE = PO_FX_COMPONENT_IDLE_STATE*;

struct PO_FX_COMPONENT_V2 {
    GUID Id;
    ULONGLONG Flags;
    ULONG DeepestWakeableIdleState;
    ULONG IdleStateCount;
    PPO_FX_COMPONENT_IDLE_STATE IdleStates;
    ULONG ProviderCount;
    PULONG Providers;
};

struct PO_FX_DEVICE_V3 {
    ULONG Version;
    ULONG Flags;
    PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK ComponentActiveConditionCallback;
    PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK ComponentIdleConditionCallback;
    PPO_FX_COMPONENT_IDLE_STATE_CALLBACK ComponentIdleStateCallback;
    PPO_FX_DEVICE_POWER_REQUIRED_CALLBACK DevicePowerRequiredCallback;
    PPO_FX_DEVICE_POWER_NOT_REQUIRED_CALLBACK DevicePowerNotRequiredCallback;
    PPO_FX_POWER_CONTROL_CALLBACK PowerControlCallback;
    PPO_FX_DIRECTED_POWER_UP_CALLBACK DirectedPowerUpCallback;
    PPO_FX_DIRECTED_POWER_DOWN_CALLBACK DirectedPowerDownCallback;
    ULONG DirectedFxTimeoutInSeconds;
    PVOID DeviceContext;
    ULONG ComponentCount;
    PO_FX_COMPONENT_V2 Components[1];  // ComponentCount entries
};
using PPO_FX_DEVICE = PVOID;  // a versioned device record (only V3 is accepted)

// Registers the device (its PDO) with the power framework; the record is
// copied. STATUS_INVALID_PARAMETER for a bad record, STATUS_INVALID_DEVICE_STATE
// when the PDO is registered already.
NTSTATUS PoFxRegisterDevice(PDEVICE_OBJECT pdo, PPO_FX_DEVICE device, POHANDLE* handle);
// From now on the framework may call the device's callbacks.
void PoFxStartDevicePowerManagement(POHANDLE handle);
// Waits for callbacks in progress on other threads, then forgets the device.
void PoFxUnregisterDevice(POHANDLE handle);
// The device is in D0 again (after a directed power-up, among others).
void PoFxReportDevicePoweredOn(POHANDLE handle);
// Completes the directed power-down the framework asked for. Exported only
// by newer systems: drivers look it up with MmGetSystemRoutineAddress.
void PoFxCompleteDirectedPowerDown(POHANDLE handle);
using PFN_PO_FX_COMPLETE_DIRECTED_POWER_DOWN = void (*)(POHANDLE handle);

// Power-setting notifications. A registration hears the setting's current
// value at once, on the registering thread, then every change, at
// PASSIVE_LEVEL. Unregistering waits for a notification under way.
using POWER_SETTING_CALLBACK = NTSTATUS(LPCGUID settingGuid, PVOID value, ULONG valueLength, PVOID context);
using PPOWER_SETTING_CALLBACK = POWER_SETTING_CALLBACK*;
// {786E8A1D-B427-4344-9207-09E70BDCBEA9}: a u32, 0 present, 1 not present, 2 inactive.
constexpr GUID GUID_GLOBAL_USER_PRESENCE = {0x786E8A1D, 0xB427, 0x4344, {0x92, 0x07, 0x09, 0xE7, 0x0B, 0xDC, 0xBE, 0xA9}};
// STATUS_INVALID_PARAMETER for a missing argument or a setting the stand-in does not provide.
NTSTATUS PoRegisterPowerSettingCallback(PDEVICE_OBJECT deviceObject, LPCGUID settingGuid,
                                        PPOWER_SETTING_CALLBACK callback, PVOID context, PVOID* handle);
NTSTATUS PoUnregisterPowerSettingCallback(PVOID handle);
