// The driver framework: objects with typed contexts and parent/child lifetime,
// the driver and device objects with their PnP/power callbacks, queues and
// requests, locks, timers, work items, DMA common buffers, strings, memory,
// registry access and interrupts. Drivers include this one header.
#pragma once

#include <nt/devioctl.h>
#include <nt/wdm.h>

// ============================================================ kernel extras
// Kernel constants the framework's callers need next to it.
#ifndef PAGED_CODE
#define PAGED_CODE() ((void)0)
#endif
#ifndef _Use_decl_annotations_
#define _Use_decl_annotations_
#endif
#ifndef _In_opt_
#define _In_opt_
#endif
#ifndef _Out_opt_
#define _Out_opt_
#endif
#ifndef _Must_inspect_result_
#define _Must_inspect_result_
#endif

using DEVICE_TYPE = ULONG;
using PLONGLONG = LONGLONG*;
using PULONG_PTR = ULONG_PTR*;
using PUSHORT = USHORT*;
// Alignment requirements: value n means (n + 1)-byte alignment.
#ifndef FILE_BYTE_ALIGNMENT
#define FILE_BYTE_ALIGNMENT 0x00000000
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007
#define FILE_OCTA_ALIGNMENT 0x0000000F
#define FILE_32_BYTE_ALIGNMENT 0x0000001F
#define FILE_64_BYTE_ALIGNMENT 0x0000003F
#define FILE_128_BYTE_ALIGNMENT 0x0000007F
#define FILE_256_BYTE_ALIGNMENT 0x000000FF
#define FILE_512_BYTE_ALIGNMENT 0x000001FF
#endif
// Registry value types and key access.
#ifndef REG_SZ
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#endif
#ifndef KEY_READ
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x00020019
#define KEY_WRITE 0x00020006
#define KEY_ALL_ACCESS 0x000F003F
#define STANDARD_RIGHTS_ALL 0x001F0000
#endif
#ifndef PLUGPLAY_REGKEY_DEVICE
#define PLUGPLAY_REGKEY_DEVICE 1  // the hardware key: Enum\<instance>\Device Parameters
#define PLUGPLAY_REGKEY_DRIVER 2  // the software (driver) key
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
#endif

enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19
};

// Unified device properties (WdfDeviceAllocAndQueryPropertyEx).
using DEVPROPTYPE = ULONG;
using LCID = ULONG;
struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};
constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x00000007;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
constexpr DEVPROPTYPE DEVPROP_TYPEMOD_LIST = 0x00002000;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = DEVPROP_TYPE_STRING | DEVPROP_TYPEMOD_LIST;
constexpr DEVPROPKEY DEVPKEY_Device_HardwareIds = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 3};
constexpr DEVPROPKEY DEVPKEY_Device_InstanceId = {
    {0x78C34FC8, 0x104A, 0x4ACA, {0x9E, 0xA4, 0x52, 0x4D, 0x52, 0x99, 0x6E, 0x57}}, 256};
// The installed driver's version, as its INF states it (the driver key's DriverVersion).
constexpr DEVPROPKEY DEVPKEY_Device_DriverVersion = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 3};

enum DEVICE_RELATION_TYPE {
    BusRelations = 0,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
};
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched };

// ============================================================ handles
// WDFOBJECT accepts every handle; the typed handles do not mix.
using WDFOBJECT = void*;
using WDFCONTEXT = void*;
#define WDF_DECLARE_HANDLE(h) \
    struct h##__;             \
    using h = h##__*
WDF_DECLARE_HANDLE(WDFDRIVER);
WDF_DECLARE_HANDLE(WDFDEVICE);
WDF_DECLARE_HANDLE(WDFQUEUE);
WDF_DECLARE_HANDLE(WDFREQUEST);
WDF_DECLARE_HANDLE(WDFFILEOBJECT);
WDF_DECLARE_HANDLE(WDFIOTARGET);
WDF_DECLARE_HANDLE(WDFTIMER);
WDF_DECLARE_HANDLE(WDFWORKITEM);
WDF_DECLARE_HANDLE(WDFWAITLOCK);
WDF_DECLARE_HANDLE(WDFSPINLOCK);
WDF_DECLARE_HANDLE(WDFDMAENABLER);
WDF_DECLARE_HANDLE(WDFCOMMONBUFFER);
WDF_DECLARE_HANDLE(WDFSTRING);
WDF_DECLARE_HANDLE(WDFKEY);
WDF_DECLARE_HANDLE(WDFMEMORY);
WDF_DECLARE_HANDLE(WDFCOLLECTION);
WDF_DECLARE_HANDLE(WDFINTERRUPT);
WDF_DECLARE_HANDLE(WDFCMRESLIST);
#undef WDF_DECLARE_HANDLE

struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

#define WDF_NO_HANDLE nullptr
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_CONTEXT nullptr
#define WDF_NO_EVENT_CALLBACK nullptr
#define WDF_NO_SEND_OPTIONS nullptr

enum WDF_TRI_STATE { WdfFalse = FALSE, WdfTrue = TRUE, WdfUseDefault = 2 };

// ============================================================ time-outs
// Relative time-outs are negative, in 100 ns units; absolute ones positive.
constexpr LONGLONG WDF_TIMEOUT_TO_SEC = 1000LL * 1000 * 10;
constexpr LONGLONG WDF_TIMEOUT_TO_MS = 1000LL * 10;
constexpr LONGLONG WDF_TIMEOUT_TO_US = 10;
inline LONGLONG WDF_REL_TIMEOUT_IN_SEC(ULONGLONG t) { return -static_cast<LONGLONG>(t) * WDF_TIMEOUT_TO_SEC; }
inline LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG t) { return -static_cast<LONGLONG>(t) * WDF_TIMEOUT_TO_MS; }
inline LONGLONG WDF_REL_TIMEOUT_IN_US(ULONGLONG t) { return -static_cast<LONGLONG>(t) * WDF_TIMEOUT_TO_US; }
inline LONGLONG WDF_ABS_TIMEOUT_IN_SEC(ULONGLONG t) { return static_cast<LONGLONG>(t) * WDF_TIMEOUT_TO_SEC; }
inline LONGLONG WDF_ABS_TIMEOUT_IN_MS(ULONGLONG t) { return static_cast<LONGLONG>(t) * WDF_TIMEOUT_TO_MS; }
inline LONGLONG WDF_ABS_TIMEOUT_IN_US(ULONGLONG t) { return static_cast<LONGLONG>(t) * WDF_TIMEOUT_TO_US; }

inline size_t WDF_ALIGN_SIZE_UP(size_t length, size_t alignTo) { return (length + alignTo - 1) & ~(alignTo - 1); }
inline size_t WDF_ALIGN_SIZE_DOWN(size_t length, size_t alignTo) { return length & ~(alignTo - 1); }
#define WDF_PTR_ADD_OFFSET(ptr, offset) ((PVOID)(((PUCHAR)(ptr)) + (offset)))

// ============================================================ objects
using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = void(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;
// Typed aliases drivers declare their callbacks with.
using EVT_WDF_DEVICE_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP;
using EVT_WDF_DEVICE_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY;
using EVT_WDF_DRIVER_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP;

enum WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch
};
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone
};

struct WDF_OBJECT_CONTEXT_TYPE_INFO;
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;  // the identity contexts are looked up by
    void* EvtDriverGetUniqueContextType;
};

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;  // >= the type's size; 0: the type's size
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
    RtlZeroMemory(a, sizeof(*a));
    a->Size = sizeof(*a);
    a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Context types: WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)
// declares the type's info and the typed accessor DeviceGetContext(handle).
#define WDF_TYPE_NAME_TO_TYPE_INFO(type) WdfTypeInfo_##type
#define WDF_GET_CONTEXT_TYPE_INFO(type) (&WDF_TYPE_NAME_TO_TYPE_INFO(type))
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                              \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(type) = {                      \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), &WDF_TYPE_NAME_TO_TYPE_INFO(type), \
        nullptr};                                                                                       \
    inline type* accessor(WDFOBJECT handle) {                                                           \
        return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, WDF_GET_CONTEXT_TYPE_INFO(type))); \
    }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type) \
    ((attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(type)->UniqueType)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
    (WDF_OBJECT_ATTRIBUTES_INIT(attributes), WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type))
#define WdfObjectGetTypedContext(handle, type) \
    (static_cast<type*>(WdfObjectGetTypedContextWorker((WDFOBJECT)(handle), WDF_GET_CONTEXT_TYPE_INFO(type))))

// NULL when the object has no context of that type.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo);
// Adds a further (zeroed) context; STATUS_OBJECT_NAME_COLLISION when the type is present.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES contextAttributes, PVOID* context);
WDFOBJECT WdfObjectContextGetObject(PVOID contextPointer);
// Deletes the object and its children (children first). Drivers, devices,
// requests, interrupts and resource lists are the framework's to delete.
void WdfObjectDelete(WDFOBJECT object);
void WdfObjectReferenceActual(WDFOBJECT handle, PVOID tag, LONG line, PCSTR file);
void WdfObjectDereferenceActual(WDFOBJECT handle, PVOID tag, LONG line, PCSTR file);
#define WdfObjectReference(h) WdfObjectReferenceActual((WDFOBJECT)(h), nullptr, __LINE__, __FILE__)
#define WdfObjectReferenceWithTag(h, tag) WdfObjectReferenceActual((WDFOBJECT)(h), (PVOID)(tag), __LINE__, __FILE__)
#define WdfObjectDereference(h) WdfObjectDereferenceActual((WDFOBJECT)(h), nullptr, __LINE__, __FILE__)
#define WdfObjectDereferenceWithTag(h, tag) WdfObjectDereferenceActual((WDFOBJECT)(h), (PVOID)(tag), __LINE__, __FILE__)

// ============================================================ driver
// The module's entry point. Driver code is built with hidden visibility;
// this first declaration makes the definition the one exported symbol.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                      PUNICODE_STRING registryPath);

using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_DRIVER_DEVICE_ADD = EVT_WDF_DRIVER_DEVICE_ADD*;
using EVT_WDF_DRIVER_UNLOAD = void(WDFDRIVER driver);
using PFN_WDF_DRIVER_UNLOAD = EVT_WDF_DRIVER_UNLOAD*;

enum WDF_DRIVER_INIT_FLAGS { WdfDriverInitNonPnpDriver = 0x1, WdfDriverInitNoDispatchOverride = 0x2 };

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;  // tag of WdfMemoryCreate buffers made with tag 0
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;
inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtDriverDeviceAdd = deviceAdd;
}

// The framework a driver module is built against. A user-mode driver (built
// with MH_USER_MODE_DRIVER, as cmake/driver.cmake builds USER_MODE drivers)
// runs in the user-mode driver host: every callback at PASSIVE_LEVEL.
enum PLAT_WDF_FRAMEWORK { PlatWdfKernelModeFramework, PlatWdfUserModeFramework };
#ifdef MH_USER_MODE_DRIVER
#define PLAT_WDF_MODULE_FRAMEWORK PlatWdfUserModeFramework
#else
#define PLAT_WDF_MODULE_FRAMEWORK PlatWdfKernelModeFramework
#endif

NTSTATUS PlatWdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                             PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver,
                             PLAT_WDF_FRAMEWORK framework);
// `moduleDriver` while it is alive, else the most recently created driver.
// Objects whose default parent is "the driver" are created through inline
// wrappers that pass the calling module's driver (PlatWdf*(caller, ...)).
WDFDRIVER PlatWdfResolveDriver(WDFDRIVER moduleDriver);
namespace wdf_module {
// Each driver module has its own copy (drivers are built with hidden visibility).
inline WDFDRIVER Driver = nullptr;
}  // namespace wdf_module

inline NTSTATUS PlatWdfDriverCreateInModule(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath,
                                            PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config,
                                            WDFDRIVER* driver, PLAT_WDF_FRAMEWORK framework) {
    WDFDRIVER created = nullptr;
    NTSTATUS status = PlatWdfDriverCreate(driverObject, registryPath, attributes, config, &created, framework);
    if (NT_SUCCESS(status)) {
        wdf_module::Driver = created;
        if (driver != nullptr) *driver = created;
    }
    return status;
}
#define WdfDriverCreate(driverObject, registryPath, attributes, config, driver) \
    PlatWdfDriverCreateInModule((driverObject), (registryPath), (attributes), (config), (driver), PLAT_WDF_MODULE_FRAMEWORK)
inline WDFDRIVER WdfGetDriver() { return PlatWdfResolveDriver(wdf_module::Driver); }
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver);
PWSTR WdfDriverGetRegistryPath(WDFDRIVER driver);
// Services\<service>\Parameters.
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK desiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);

// ============================================================ power states
enum WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,  // leaving for good (remove, stop) or coming from there (start)
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum
};
enum WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    WdfSpecialFilePaging = 1,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    WdfSpecialFileBoot,
    WdfSpecialFileMax
};

// ============================================================ PnP/power callbacks
using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
using PFN_WDF_DEVICE_D0_ENTRY = EVT_WDF_DEVICE_D0_ENTRY*;
using EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
using PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED*;
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
using PFN_WDF_DEVICE_D0_EXIT = EVT_WDF_DEVICE_D0_EXIT*;
using EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = NTSTATUS(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
using PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED*;
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                                 WDFCMRESLIST resourcesTranslated);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = EVT_WDF_DEVICE_PREPARE_HARDWARE*;
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = EVT_WDF_DEVICE_RELEASE_HARDWARE*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = void(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = void(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT = EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART = EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART*;
using EVT_WDF_DEVICE_SURPRISE_REMOVAL = void(WDFDEVICE device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = EVT_WDF_DEVICE_SURPRISE_REMOVAL*;
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_QUERY_REMOVE = EVT_WDF_DEVICE_QUERY_REMOVE*;
using EVT_WDF_DEVICE_QUERY_STOP = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_QUERY_STOP = EVT_WDF_DEVICE_QUERY_STOP*;
using EVT_WDF_DEVICE_USAGE_NOTIFICATION = void(WDFDEVICE device, WDF_SPECIAL_FILE_TYPE notificationType,
                                               BOOLEAN isInNotificationPath);
using PFN_WDF_DEVICE_USAGE_NOTIFICATION = EVT_WDF_DEVICE_USAGE_NOTIFICATION*;
using EVT_WDF_DEVICE_RELATIONS_QUERY = void(WDFDEVICE device, DEVICE_RELATION_TYPE relationType);
using PFN_WDF_DEVICE_RELATIONS_QUERY = EVT_WDF_DEVICE_RELATIONS_QUERY*;
using EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX = NTSTATUS(WDFDEVICE device, WDF_SPECIAL_FILE_TYPE notificationType,
                                                      BOOLEAN isInNotificationPath);
using PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX = EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX*;

struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
    PFN_WDF_DEVICE_RELATIONS_QUERY EvtDeviceRelationsQuery;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX EvtDeviceUsageNotificationEx;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
}

using EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_ARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 = void(WDFDEVICE device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = void(WDFDEVICE device);
using PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED*;
using EVT_WDF_DEVICE_ARM_WAKE_FROM_SX = NTSTATUS(WDFDEVICE device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX = EVT_WDF_DEVICE_ARM_WAKE_FROM_SX*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX = void(WDFDEVICE device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX = EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX*;
using EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = void(WDFDEVICE device);
using PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED*;
using EVT_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON = NTSTATUS(WDFDEVICE device, BOOLEAN deviceWakeEnabled,
                                                             BOOLEAN childrenArmedForWake);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON = EVT_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON*;

struct WDF_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
    PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceArmWakeFromSx;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceDisarmWakeFromSx;
    PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeFromSxTriggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON EvtDeviceArmWakeFromSxWithReason;
};
using PWDF_POWER_POLICY_EVENT_CALLBACKS = WDF_POWER_POLICY_EVENT_CALLBACKS*;
inline void WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(PWDF_POWER_POLICY_EVENT_CALLBACKS c) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
}

// ============================================================ device init
enum WDF_DEVICE_IO_TYPE {
    WdfDeviceIoUndefined = 0,
    WdfDeviceIoNeither,
    WdfDeviceIoBuffered,
    WdfDeviceIoDirect,
    WdfDeviceIoBufferedOrDirect = 4,
    WdfDeviceIoMaximum
};

// File objects (opens of the device's interfaces or links).
enum WDF_FILEOBJECT_CLASS {
    WdfFileObjectInvalid = 0,
    WdfFileObjectNotRequired = 1,
    WdfFileObjectWdfCanUseFsContext = 2,
    WdfFileObjectWdfCanUseFsContext2 = 3,
    WdfFileObjectWdfCannotUseFsContexts = 4,
    WdfFileObjectCanBeOptional = 0x80000000
};
using EVT_WDF_DEVICE_FILE_CREATE = void(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
using PFN_WDF_DEVICE_FILE_CREATE = EVT_WDF_DEVICE_FILE_CREATE*;
using EVT_WDF_FILE_CLOSE = void(WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLOSE = EVT_WDF_FILE_CLOSE*;
using EVT_WDF_FILE_CLEANUP = void(WDFFILEOBJECT fileObject);
using PFN_WDF_FILE_CLEANUP = EVT_WDF_FILE_CLEANUP*;
struct WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
    PFN_WDF_FILE_CLOSE EvtFileClose;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup;
    WDF_TRI_STATE AutoForwardCleanupClose;
    WDF_FILEOBJECT_CLASS FileObjectClass;
};
using PWDF_FILEOBJECT_CONFIG = WDF_FILEOBJECT_CONFIG*;
inline void WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_DEVICE_FILE_CREATE create,
                                       PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtDeviceFileCreate = create;
    c->EvtFileClose = close;
    c->EvtFileCleanup = cleanup;
    c->FileObjectClass = WdfFileObjectWdfCanUseFsContext;
    c->AutoForwardCleanupClose = WdfUseDefault;
}

void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT deviceInit, DEVICE_TYPE deviceType);
void WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT deviceInit, ULONG characteristics, BOOLEAN orInValues);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT deviceInit, BOOLEAN isExclusive);
void WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT deviceInit, BOOLEAN isPowerPolicyOwner);
void WdfDeviceInitSetPowerPageable(PWDFDEVICE_INIT deviceInit);
void WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT deviceInit);
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT deviceInit, WDF_DEVICE_IO_TYPE ioType);
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks);
void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT deviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS callbacks);
// Each open of the device (a program's handle or a driver's) gets a
// WDFFILEOBJECT with the attributes' context, unless the class is
// WdfFileObjectNotRequired; WdfFileObjectCanBeOptional lets requests without
// one (a driver's own, or sent down by a driver above) reach the device.
// Without a create callback a filter passes creates down and a function
// driver completes them; cleanup and close go down when
// AutoForwardCleanupClose says so (default: for filters).
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES fileObjectAttributes);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceName);
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING sddlString);
void WdfFdoInitSetFilter(PWDFDEVICE_INIT deviceInit);

// Class extensions (the network and mobile broadband ones) configure a
// device init before WdfDeviceCreate and keep state per device: each names
// its context type (with its cleanup callback) on the init, and the device
// is created with that zeroed context. STATUS_OBJECT_NAME_COLLISION when the
// type is named twice.
NTSTATUS PlatWdfCxDeviceInitAllocateContext(PWDFDEVICE_INIT deviceInit, PWDF_OBJECT_ATTRIBUTES contextAttributes);
// Objects a class extension makes for its client (a network adapter, its
// queues): framework objects under `parent` with the client's attributes
// (contexts, cleanup), deleted with the parent or by WdfObjectDelete.
// `dispose` is told, once its children are gone and before the client's
// cleanup runs, so the extension can forget the object.
using PFN_PLAT_WDF_CX_DISPOSE = void (*)(WDFOBJECT object, PVOID cookie);
NTSTATUS PlatWdfCxObjectCreate(WDFOBJECT parent, PWDF_OBJECT_ATTRIBUTES attributes, PFN_PLAT_WDF_CX_DISPOSE dispose,
                               PVOID cookie, WDFOBJECT* object);
// Whether `object` is one PlatWdfCxObjectCreate made and it is still alive.
BOOLEAN PlatWdfCxObjectIsValid(WDFOBJECT object, PVOID cookie);
// A class extension's own steps in its client device's power sequences, on
// the PnP thread: `up` TRUE at the end of each power-up (after the disarm and
// self-managed I/O, `state` the previous state), `up` FALSE on each way out
// of D0 after the arming for wake and before EvtDeviceD0ExitPreInterruptsDisabled
// (`state` the target). Steps run in the order named going up, reversed going down.
using PFN_PLAT_WDF_CX_POWER_STEP = void (*)(WDFDEVICE device, BOOLEAN up, WDF_POWER_DEVICE_STATE state);
void PlatWdfCxDeviceInitAddPowerStep(PWDFDEVICE_INIT deviceInit, PFN_PLAT_WDF_CX_POWER_STEP step);
// A value a class extension carries from the device init to its device
// (one per cookie): what its client configured before WdfDeviceCreate.
void PlatWdfCxDeviceInitSetData(PWDFDEVICE_INIT deviceInit, PVOID cookie, PVOID data);
PVOID PlatWdfCxDeviceGetData(WDFDEVICE device, PVOID cookie);

// ============================================================ device
// Consumes *deviceInit on success (it is set to NULL).
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device);
WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE device);

struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
using PWDF_DEVICE_PNP_CAPABILITIES = WDF_DEVICE_PNP_CAPABILITIES*;
inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES c) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->LockSupported = c->EjectSupported = c->Removable = c->DockDevice = c->UniqueID = WdfUseDefault;
    c->SilentInstall = c->SurpriseRemovalOK = c->HardwareDisabled = c->NoDisplayInUI = WdfUseDefault;
    c->Address = static_cast<ULONG>(-1);
    c->UINumber = static_cast<ULONG>(-1);
}
void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities);

struct WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
    DEVICE_POWER_STATE IdealDxStateForSx;
};
using PWDF_DEVICE_POWER_CAPABILITIES = WDF_DEVICE_POWER_CAPABILITIES*;
inline void WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES c) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->DeviceD1 = c->DeviceD2 = WdfUseDefault;
    c->WakeFromD0 = c->WakeFromD1 = c->WakeFromD2 = c->WakeFromD3 = WdfUseDefault;
    for (auto& s : c->DeviceState) s = PowerDeviceMaximum;
    c->DeviceWake = PowerDeviceMaximum;
    c->SystemWake = PowerSystemMaximum;
    c->D1Latency = c->D2Latency = c->D3Latency = static_cast<ULONG>(-1);
    c->IdealDxStateForSx = PowerDeviceMaximum;
}
void WdfDeviceSetPowerCapabilities(WDFDEVICE device, PWDF_DEVICE_POWER_CAPABILITIES capabilities);

// ----------------------------------------------------------- power policy
enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
    IdleCapsInvalid = 0,
    IdleCannotWakeFromS0,
    IdleCanWakeFromS0,
    IdleUsbSelectiveSuspend
};
enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl,
    IdleAllowUserControl
};
enum WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
    DriverManagedIdleTimeout = 0,
    SystemManagedIdleTimeout,
    SystemManagedIdleTimeoutWithHint
};
constexpr ULONG IdleTimeoutDefaultValue = 0;  // the framework's default, 5 s
struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    ULONG IdleTimeout;  // ms
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    WDF_TRI_STATE Enabled;
    WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
    WDF_TRI_STATE ExcludeD3Cold;
};
using PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS*;
inline void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS s,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES idleCaps) {
    RtlZeroMemory(s, sizeof(*s));
    s->Size = sizeof(*s);
    s->IdleTimeout = IdleTimeoutDefaultValue;
    s->UserControlOfIdleSettings = IdleAllowUserControl;
    s->Enabled = WdfUseDefault;
    s->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    s->IdleTimeoutType = DriverManagedIdleTimeout;
    s->ExcludeD3Cold = WdfUseDefault;
    s->IdleCaps = idleCaps;
    // Wake-capable idling picks the deepest state the device can wake from.
    s->DxState = idleCaps == IdleCannotWakeFromS0 ? PowerDeviceD3 : PowerDeviceMaximum;
}
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings);

enum WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
    WakeUserControlInvalid = 0,
    WakeDoNotAllowUserControl,
    WakeAllowUserControl
};
struct WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
    ULONG Size;
    DEVICE_POWER_STATE DxState;
    WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
    WDF_TRI_STATE Enabled;
    BOOLEAN ArmForWakeIfChildrenAreArmedForWake;
    BOOLEAN IndicateChildWakeOnParentWake;
};
using PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS = WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS*;
inline void WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS s) {
    RtlZeroMemory(s, sizeof(*s));
    s->Size = sizeof(*s);
    s->Enabled = WdfUseDefault;
    s->DxState = PowerDeviceMaximum;
    s->UserControlOfWakeSettings = WakeAllowUserControl;
}
NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings);

// The power framework's settings for a single-component device, assigned
// before the device starts (the framework registers it with them then).
using PFN_WDFDEVICE_WDM_POST_PO_FX_REGISTER_DEVICE = NTSTATUS (*)(WDFDEVICE device, POHANDLE poHandle);
using PFN_WDFDEVICE_WDM_PRE_PO_FX_UNREGISTER_DEVICE = void (*)(WDFDEVICE device, POHANDLE poHandle);
struct WDF_POWER_FRAMEWORK_SETTINGS {
    ULONG Size;
    PFN_WDFDEVICE_WDM_POST_PO_FX_REGISTER_DEVICE EvtDeviceWdmPostPoFxRegisterDevice;
    PFN_WDFDEVICE_WDM_PRE_PO_FX_UNREGISTER_DEVICE EvtDeviceWdmPrePoFxUnregisterDevice;
    PVOID Component;  // a PO_FX_COMPONENT, or NULL for the framework's own
    PPO_FX_COMPONENT_ACTIVE_CONDITION_CALLBACK ComponentActiveConditionCallback;
    PPO_FX_COMPONENT_IDLE_CONDITION_CALLBACK ComponentIdleConditionCallback;
    PPO_FX_COMPONENT_IDLE_STATE_CALLBACK ComponentIdleStateCallback;
    PPO_FX_POWER_CONTROL_CALLBACK PowerControlCallback;
    PVOID PoFxDeviceContext;
    ULONGLONG PoFxDeviceFlags;
    WDF_TRI_STATE DirectedPoFxEnabled;
};
static_assert(sizeof(WDF_POWER_FRAMEWORK_SETTINGS) == 88);
using PWDF_POWER_FRAMEWORK_SETTINGS = WDF_POWER_FRAMEWORK_SETTINGS*;
inline void WDF_POWER_FRAMEWORK_SETTINGS_INIT(PWDF_POWER_FRAMEWORK_SETTINGS s) {
    RtlZeroMemory(s, sizeof(*s));
    s->Size = sizeof(*s);
    s->DirectedPoFxEnabled = WdfUseDefault;
}
// Only the power policy owner, only before the device starts.
NTSTATUS WdfDeviceWdmAssignPowerFrameworkSettings(WDFDEVICE device, PWDF_POWER_FRAMEWORK_SETTINGS settings);

// Power references: while any is held the device stays in (or returns to) D0.
// With waitForD0 the call blocks until the device is in D0.
NTSTATUS WdfDeviceStopIdleActual(WDFDEVICE device, BOOLEAN waitForD0, PVOID tag, LONG line, PCSTR file);
void WdfDeviceResumeIdleActual(WDFDEVICE device, PVOID tag, LONG line, PCSTR file);
#define WdfDeviceStopIdle(device, waitForD0) WdfDeviceStopIdleActual((device), (waitForD0), nullptr, __LINE__, __FILE__)
#define WdfDeviceStopIdleWithTag(device, waitForD0, tag) \
    WdfDeviceStopIdleActual((device), (waitForD0), (PVOID)(tag), __LINE__, __FILE__)
#define WdfDeviceResumeIdle(device) WdfDeviceResumeIdleActual((device), nullptr, __LINE__, __FILE__)
#define WdfDeviceResumeIdleWithTag(device, tag) WdfDeviceResumeIdleActual((device), (PVOID)(tag), __LINE__, __FILE__)
// A bus driver completes the wait-wake its child (a PDO) holds for the
// child's stack: STATUS_SUCCESS when one was pending, STATUS_INVALID_DEVICE_STATE
// when none is, STATUS_INVALID_DEVICE_REQUEST for a device that is no PDO.
NTSTATUS WdfDeviceIndicateWakeStatus(WDFDEVICE device, NTSTATUS waitWakeStatus);

// ----------------------------------------------------------- state
enum WDF_DEVICE_FAILED_ACTION {
    WdfDeviceFailedUndefined = 0,
    WdfDeviceFailedAttemptRestart,
    WdfDeviceFailedNoRestart
};
// The PnP manager removes the stack; with AttemptRestart it starts it again once.
void WdfDeviceSetFailed(WDFDEVICE device, WDF_DEVICE_FAILED_ACTION failedAction);

struct WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;  // WdfTrue: as WdfDeviceSetFailed(NoRestart)
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
};
using PWDF_DEVICE_STATE = WDF_DEVICE_STATE*;
inline void WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE s) {
    RtlZeroMemory(s, sizeof(*s));
    s->Size = sizeof(*s);
    s->Disabled = s->DontDisplayInUI = s->Failed = WdfUseDefault;
    s->NotDisableable = s->Removed = s->ResourcesChanged = WdfUseDefault;
}
// The state the driver last set (each member WdfUseDefault until it sets one).
void WdfDeviceSetDeviceState(WDFDEVICE device, PWDF_DEVICE_STATE deviceState);
void WdfDeviceGetDeviceState(WDFDEVICE device, PWDF_DEVICE_STATE deviceState);

// ----------------------------------------------------------- DMA alignment
void WdfDeviceSetAlignmentRequirement(WDFDEVICE device, ULONG alignmentRequirement);
ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE device);

// ----------------------------------------------------------- names
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString);
void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClassGuid,
                                      PCUNICODE_STRING referenceString, BOOLEAN isInterfaceEnabled);
NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE device, const GUID* interfaceClassGuid,
                                                PCUNICODE_STRING referenceString, WDFSTRING string);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolicLinkName);

// ----------------------------------------------------------- properties
// DevicePropertyHardwareID: REG_MULTI_SZ of WCHAR (each id NUL-terminated, a final NUL).
NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                                PVOID propertyBuffer, PULONG resultLength);
NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY deviceProperty, POOL_TYPE poolType,
                                        PWDF_OBJECT_ATTRIBUTES propertyMemoryAttributes, WDFMEMORY* propertyMemory);
struct WDF_DEVICE_PROPERTY_DATA {
    ULONG Size;
    const DEVPROPKEY* PropertyKey;
    LCID Lcid;
    ULONG Flags;
};
using PWDF_DEVICE_PROPERTY_DATA = WDF_DEVICE_PROPERTY_DATA*;
inline void WDF_DEVICE_PROPERTY_DATA_INIT(PWDF_DEVICE_PROPERTY_DATA d, const DEVPROPKEY* key) {
    RtlZeroMemory(d, sizeof(*d));
    d->Size = sizeof(*d);
    d->PropertyKey = key;
}
NTSTATUS WdfDeviceAllocAndQueryPropertyEx(WDFDEVICE device, PWDF_DEVICE_PROPERTY_DATA deviceProperty,
                                          POOL_TYPE poolType, PWDF_OBJECT_ATTRIBUTES propertyMemoryAttributes,
                                          WDFMEMORY* propertyMemory, DEVPROPTYPE* type);

// ----------------------------------------------------------- registry keys
#ifndef WDF_REGKEY_DEVICE_SUBKEY
#define WDF_REGKEY_DEVICE_SUBKEY 0x8
#define WDF_REGKEY_DRIVER_SUBKEY 0x10
#endif
// PLUGPLAY_REGKEY_DEVICE: the hardware key; PLUGPLAY_REGKEY_DRIVER: the software key.
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ACCESS_MASK desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);

// ----------------------------------------------------------- query interface
using EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST = NTSTATUS(WDFDEVICE device, LPGUID interfaceType,
                                                                PINTERFACE exposedInterface,
                                                                PVOID exposedInterfaceSpecificData);
using PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST = EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST*;
struct WDF_QUERY_INTERFACE_CONFIG {
    ULONG Size;
    PINTERFACE Interface;  // copied (Interface->Size bytes at most) into the requester's structure
    const GUID* InterfaceType;
    BOOLEAN SendQueryToParentStack;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest;
    BOOLEAN ImportInterface;  // the callback fills the requester's structure itself
};
using PWDF_QUERY_INTERFACE_CONFIG = WDF_QUERY_INTERFACE_CONFIG*;
inline void WDF_QUERY_INTERFACE_CONFIG_INIT(PWDF_QUERY_INTERFACE_CONFIG c, PINTERFACE iface, const GUID* interfaceType,
                                            PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST evtProcess) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->Interface = iface;
    c->InterfaceType = interfaceType;
    c->EvtDeviceProcessQueryInterfaceRequest = evtProcess;
}
NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE device, PWDF_QUERY_INTERFACE_CONFIG interfaceConfig);
// Asks the stack below the device (the bus) for an interface.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE fdo, LPCGUID interfaceType, PINTERFACE iface, USHORT size, USHORT version,
                                 PVOID interfaceSpecificData);

// ============================================================ static child devices
// A bus driver's child device (PDO): allocate its init, describe it, create
// it with WdfDeviceCreate and add it to the parent's static child list; the
// PnP manager then enumerates it and binds a function driver by hardware id.
// Marking it missing removes it (and its stack). An init that never became a
// device is freed with WdfDeviceInitFree; a PDO never added may be deleted
// with WdfObjectDelete.
PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE parentDevice);
void WdfDeviceInitFree(PWDFDEVICE_INIT deviceInit);
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceId);
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING instanceId);
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING hardwareId);
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING compatibleId);
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT deviceInit, PCUNICODE_STRING deviceDescription,
                                 PCUNICODE_STRING deviceLocation, LCID localeId);
void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT deviceInit, LCID localeId);
NTSTATUS WdfPdoInitAssignRawDevice(PWDFDEVICE_INIT deviceInit, const GUID* deviceClassGuid);
// Lets the child's queues forward requests to the parent's queues.
void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT deviceInit);

NTSTATUS WdfFdoAddStaticChild(WDFDEVICE fdo, WDFDEVICE child);
// The bus information the device's children report from now on (children
// created afterwards; the record is copied).
void WdfDeviceSetBusInformationForChildren(WDFDEVICE device, PPNP_BUS_INFORMATION busInformation);
void WdfFdoLockStaticChildListForIteration(WDFDEVICE fdo);
void WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE fdo);
enum WDF_RETRIEVE_CHILD_FLAGS {
    WdfRetrieveUnspecified = 0,
    WdfRetrievePresentChildren = 0x1,
    WdfRetrieveMissingChildren = 0x2,
    WdfRetrievePendingChildren = 0x4,
    WdfRetrieveAddedChildren = WdfRetrievePresentChildren | WdfRetrievePendingChildren,
    WdfRetrieveAllChildren = WdfRetrievePresentChildren | WdfRetrievePendingChildren | WdfRetrieveMissingChildren
};
// Between lock and unlock: the child after `previousChild` (NULL: the first)
// that the flags select, or NULL. Children added and not yet missing are present.
WDFDEVICE WdfFdoRetrieveNextStaticChild(WDFDEVICE fdo, WDFDEVICE previousChild, ULONG flags);
NTSTATUS WdfPdoMarkMissing(WDFDEVICE device);
WDFDEVICE WdfPdoGetParent(WDFDEVICE device);

// ============================================================ queues and requests
enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax
};
enum WDF_REQUEST_TYPE {
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeCleanup = 0x12,
    WdfRequestTypeOther = 0xFF
};
enum WDF_REQUEST_STOP_ACTION_FLAGS {
    WdfRequestStopActionInvalid = 0,
    WdfRequestStopActionSuspend = 0x01,
    WdfRequestStopActionPurge = 0x02,
    WdfRequestStopRequestCancelable = 0x10000000
};

using EVT_WDF_IO_QUEUE_IO_DEFAULT = void(WDFQUEUE queue, WDFREQUEST request);
using PFN_WDF_IO_QUEUE_IO_DEFAULT = EVT_WDF_IO_QUEUE_IO_DEFAULT*;
using EVT_WDF_IO_QUEUE_IO_READ = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using PFN_WDF_IO_QUEUE_IO_READ = EVT_WDF_IO_QUEUE_IO_READ*;
using EVT_WDF_IO_QUEUE_IO_WRITE = void(WDFQUEUE queue, WDFREQUEST request, size_t length);
using PFN_WDF_IO_QUEUE_IO_WRITE = EVT_WDF_IO_QUEUE_IO_WRITE*;
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                size_t inputBufferLength, ULONG ioControlCode);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
using PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_STOP = void(WDFQUEUE queue, WDFREQUEST request, ULONG actionFlags);
using PFN_WDF_IO_QUEUE_IO_STOP = EVT_WDF_IO_QUEUE_IO_STOP*;
using EVT_WDF_IO_QUEUE_IO_RESUME = void(WDFQUEUE queue, WDFREQUEST request);
using PFN_WDF_IO_QUEUE_IO_RESUME = EVT_WDF_IO_QUEUE_IO_RESUME*;
using EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = void(WDFQUEUE queue, WDFREQUEST request);
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE*;

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;  // default: power-managed unless the device is a filter
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
    union {
        struct {
            ULONG NumberOfPresentedRequests;
        } Parallel;
    } Settings;
    WDFDRIVER Driver;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;
inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->PowerManaged = WdfUseDefault;
    c->DispatchType = dispatchType;
    if (dispatchType == WdfIoQueueDispatchParallel) c->Settings.Parallel.NumberOfPresentedRequests = static_cast<ULONG>(-1);
}
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    WDF_IO_QUEUE_CONFIG_INIT(c, dispatchType);
    c->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
// Routes requests of one type (e.g. WdfRequestTypeDeviceControl) to a non-default queue.
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue, WDF_REQUEST_TYPE requestType);
// A queue accepts requests (until purged or drained) and presents or hands
// them out (until stopped); Start restores both. The asynchronous forms call
// their routine on a worker thread once the queue got there: Stop once the
// driver holds none of its requests, Drain and Purge once it has none at all.
using EVT_WDF_IO_QUEUE_STATE = void(WDFQUEUE queue, WDFCONTEXT context);
using PFN_WDF_IO_QUEUE_STATE = EVT_WDF_IO_QUEUE_STATE*;
void WdfIoQueueStart(WDFQUEUE queue);
void WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context);
void WdfIoQueueStopSynchronously(WDFQUEUE queue);
void WdfIoQueueDrain(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE drainComplete, WDFCONTEXT context);
void WdfIoQueueDrainSynchronously(WDFQUEUE queue);
void WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purgeComplete, WDFCONTEXT context);
void WdfIoQueuePurgeSynchronously(WDFQUEUE queue);

enum WDF_IO_QUEUE_STATE {
    WdfIoQueueAcceptRequests = 0x01,
    WdfIoQueueDispatchRequests = 0x02,
    WdfIoQueueNoRequests = 0x04,        // none waits
    WdfIoQueueDriverNoRequests = 0x08,  // the driver holds none
    WdfIoQueuePnpHeld = 0x10            // power-managed and its device is out of D0
};
inline bool WdfIoQueueStateHas(WDF_IO_QUEUE_STATE s, WDF_IO_QUEUE_STATE bit) { return (s & bit) != 0; }
inline BOOLEAN WDF_IO_QUEUE_IDLE(WDF_IO_QUEUE_STATE s) {
    return WdfIoQueueStateHas(s, WdfIoQueueNoRequests) && WdfIoQueueStateHas(s, WdfIoQueueDriverNoRequests);
}
inline BOOLEAN WDF_IO_QUEUE_READY(WDF_IO_QUEUE_STATE s) {
    return WdfIoQueueStateHas(s, WdfIoQueueAcceptRequests) && WdfIoQueueStateHas(s, WdfIoQueueDispatchRequests);
}
inline BOOLEAN WDF_IO_QUEUE_STOPPED(WDF_IO_QUEUE_STATE s) {
    return WdfIoQueueStateHas(s, WdfIoQueueAcceptRequests) && !WdfIoQueueStateHas(s, WdfIoQueueDispatchRequests) &&
           WdfIoQueueStateHas(s, WdfIoQueueDriverNoRequests);
}
inline BOOLEAN WDF_IO_QUEUE_DRAINED(WDF_IO_QUEUE_STATE s) {
    return !WdfIoQueueStateHas(s, WdfIoQueueAcceptRequests) && WdfIoQueueStateHas(s, WdfIoQueueDispatchRequests) &&
           WDF_IO_QUEUE_IDLE(s);
}
inline BOOLEAN WDF_IO_QUEUE_PURGED(WDF_IO_QUEUE_STATE s) {
    return !WdfIoQueueStateHas(s, WdfIoQueueAcceptRequests) && WDF_IO_QUEUE_IDLE(s);
}
// The state, and optionally how many requests wait and how many the driver holds.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE queue, PULONG queueRequests, PULONG driverRequests);

// Manual queues: the next waiting request, or STATUS_NO_MORE_ENTRIES.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest);
// A manual queue's ready routine runs when a request arrives in the empty
// queue (and at registration, start and power-up while requests wait), one
// call at a time; NULL unregisters. STATUS_INVALID_DEVICE_STATE when one is
// registered already.
NTSTATUS WdfIoQueueReadyNotify(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE queueReady, WDFCONTEXT context);

struct WDF_REQUEST_PARAMETERS {
    USHORT Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    union {
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read, Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Arg1;
            PVOID Arg2;
            ULONG IoControlCode;
            PVOID Arg4;
        } Others;
    } Parameters;
};
using PWDF_REQUEST_PARAMETERS = WDF_REQUEST_PARAMETERS*;
inline void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
    RtlZeroMemory(p, sizeof(*p));
    p->Size = sizeof(*p);
}

// Manual queues: looks at the waiting requests without taking them: the one after
// `foundRequest` (NULL: from the start) of `fileObject` (NULL: any), with a
// reference the caller drops (WdfObjectDereference). STATUS_NO_MORE_ENTRIES
// at the end; STATUS_NOT_FOUND when `foundRequest` no longer waits.
NTSTATUS WdfIoQueueFindRequest(WDFQUEUE queue, WDFREQUEST foundRequest, WDFFILEOBJECT fileObject,
                               PWDF_REQUEST_PARAMETERS parameters, WDFREQUEST* outRequest);
// Takes a request WdfIoQueueFindRequest found; STATUS_NOT_FOUND when it no longer waits.
NTSTATUS WdfIoQueueRetrieveFoundRequest(WDFQUEUE queue, WDFREQUEST foundRequest, WDFREQUEST* outRequest);

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request);
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
void WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters);
// The device's object for the open the request came through; NULL for a
// request a driver made, or one without a file object where that is optional.
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT fileObject);
// UserMode for a program's request, KernelMode for a driver's; a request
// passed down keeps its originator's mode.
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request);
// STATUS_BUFFER_TOO_SMALL when the buffer is shorter than minimumRequiredLength
// (or absent); length is optional.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer, size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimumRequiredLength, PVOID* buffer, size_t* length);
using EVT_WDF_REQUEST_CANCEL = void(WDFREQUEST request);
using PFN_WDF_REQUEST_CANCEL = EVT_WDF_REQUEST_CANCEL*;
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel);
void WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL evtRequestCancel);
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);
enum WDF_REQUEST_FORWARD_OPTIONS_FLAGS { WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET = 0x1 };
struct WDF_REQUEST_FORWARD_OPTIONS {
    ULONG Size;
    ULONG Flags;
};
using PWDF_REQUEST_FORWARD_OPTIONS = WDF_REQUEST_FORWARD_OPTIONS*;
inline void WDF_REQUEST_FORWARD_OPTIONS_INIT(PWDF_REQUEST_FORWARD_OPTIONS o) {
    RtlZeroMemory(o, sizeof(*o));
    o->Size = sizeof(*o);
}
// A request the driver holds moves to another queue of the same device; on
// failure the caller still owns it. Requeue puts a request taken from a
// manual queue back at its head. Neither takes a cancelable request.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue);
NTSTATUS WdfRequestRequeue(WDFREQUEST request);
// A child device's request moves to a queue of its parent (the child's init
// allowed forwarding); on failure the caller still owns it.
NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST request, WDFQUEUE parentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS forwardOptions);
// ------------------------------------------------------------ I/O targets
// A device's default target is the next-lower device of its stack; a remote
// target is another device opened by name (a symbolic link or device
// interface) in kernel mode. Requests a driver received, or made itself
// (WdfRequestCreate, KernelMode, no file object), are formatted for a target
// and sent: send-and-forget, asynchronously with a completion routine, or
// synchronously (with an optional time-out on the platform clock, after
// which the request is cancelled and ends STATUS_IO_TIMEOUT).
enum WDF_REQUEST_SEND_OPTIONS_FLAGS {
    WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x1,
    WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x2,
    WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x4,
    WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x8
};
struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout;  // 100 ns units, negative: relative
};
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;
inline void WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS o, ULONG flags) {
    RtlZeroMemory(o, sizeof(*o));
    o->Size = sizeof(*o);
    o->Flags = flags;
}
inline void WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS o, LONGLONG timeout) {
    o->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    o->Timeout = timeout;
}

struct WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;  // 0: to the end of the memory
};
using PWDFMEMORY_OFFSET = WDFMEMORY_OFFSET*;

enum WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle
};
struct WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            PVOID Mdl;
            ULONG BufferLength;
        } MdlType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
};
using PWDF_MEMORY_DESCRIPTOR = WDF_MEMORY_DESCRIPTOR*;
inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR d, PVOID buffer, ULONG length) {
    RtlZeroMemory(d, sizeof(*d));
    d->Type = WdfMemoryDescriptorTypeBuffer;
    d->u.BufferType.Buffer = buffer;
    d->u.BufferType.Length = length;
}
inline void WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR d, WDFMEMORY memory, PWDFMEMORY_OFFSET offsets) {
    RtlZeroMemory(d, sizeof(*d));
    d->Type = WdfMemoryDescriptorTypeHandle;
    d->u.HandleType.Memory = memory;
    d->u.HandleType.Offsets = offsets;
}

enum WDF_IO_TARGET_STATE {
    WdfIoTargetStateUndefined = 0,
    WdfIoTargetStarted,
    WdfIoTargetStopped,
    WdfIoTargetClosedForQueryRemove,
    WdfIoTargetClosed,
    WdfIoTargetDeleted
};
enum WDF_IO_TARGET_SENT_IO_ACTION {
    WdfIoTargetSentIoUndefined = 0,
    WdfIoTargetCancelSentIo,
    WdfIoTargetWaitForSentIoToComplete,
    WdfIoTargetLeaveSentIoPending
};
enum WDF_IO_TARGET_OPEN_TYPE {
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice,
    WdfIoTargetOpenByName,
    WdfIoTargetOpenReopen,
    WdfIoTargetOpenLocalTargetByFile
};
// The opened device's PnP notifications, for the target's owner. Query
// remove: return STATUS_SUCCESS after WdfIoTargetCloseForQueryRemove (the
// default does that), a failure vetoes the removal. Remove canceled: reopen
// (default WdfIoTargetOpen with WdfIoTargetOpenReopen). Remove complete: close
// (default WdfIoTargetClose).
using EVT_WDF_IO_TARGET_QUERY_REMOVE = NTSTATUS(WDFIOTARGET ioTarget);
using PFN_WDF_IO_TARGET_QUERY_REMOVE = EVT_WDF_IO_TARGET_QUERY_REMOVE*;
using EVT_WDF_IO_TARGET_REMOVE_CANCELED = void(WDFIOTARGET ioTarget);
using PFN_WDF_IO_TARGET_REMOVE_CANCELED = EVT_WDF_IO_TARGET_REMOVE_CANCELED*;
using EVT_WDF_IO_TARGET_REMOVE_COMPLETE = void(WDFIOTARGET ioTarget);
using PFN_WDF_IO_TARGET_REMOVE_COMPLETE = EVT_WDF_IO_TARGET_REMOVE_COMPLETE*;
#ifndef FILE_OPEN
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#endif
struct WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    PFN_WDF_IO_TARGET_QUERY_REMOVE EvtIoTargetQueryRemove;
    PFN_WDF_IO_TARGET_REMOVE_CANCELED EvtIoTargetRemoveCanceled;
    PFN_WDF_IO_TARGET_REMOVE_COMPLETE EvtIoTargetRemoveComplete;
    PDEVICE_OBJECT TargetDeviceObject;
    PVOID TargetFileObject;
    UNICODE_STRING TargetDeviceName;
    ACCESS_MASK DesiredAccess;
    ULONG ShareAccess;
    ULONG FileAttributes;
    ULONG CreateDisposition;
    ULONG CreateOptions;
    PVOID EaBuffer;
    ULONG EaBufferLength;
    PLONGLONG AllocationSize;
    ULONG FileInformation;
};
using PWDF_IO_TARGET_OPEN_PARAMS = WDF_IO_TARGET_OPEN_PARAMS*;
inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS p, PCUNICODE_STRING name,
                                                        ACCESS_MASK desiredAccess) {
    RtlZeroMemory(p, sizeof(*p));
    p->Size = sizeof(*p);
    p->Type = WdfIoTargetOpenByName;
    p->TargetDeviceName = *name;
    p->DesiredAccess = desiredAccess;
    p->CreateDisposition = FILE_OPEN;
}
inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_CREATE_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS p, PCUNICODE_STRING name,
                                                          ACCESS_MASK desiredAccess) {
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(p, name, desiredAccess);
    p->CreateDisposition = FILE_CREATE;
    p->FileAttributes = FILE_ATTRIBUTE_NORMAL;
}
inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(PWDF_IO_TARGET_OPEN_PARAMS p) {
    RtlZeroMemory(p, sizeof(*p));
    p->Size = sizeof(*p);
    p->Type = WdfIoTargetOpenReopen;
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES ioTargetAttributes, WDFIOTARGET* ioTarget);
// Opens the device the parameters name (by name, or again after a query
// remove was canceled); the target then takes requests.
NTSTATUS WdfIoTargetOpen(WDFIOTARGET ioTarget, PWDF_IO_TARGET_OPEN_PARAMS openParams);
// Cancels what was sent through the target, waits for it, and closes the
// open; the target takes no requests until opened again.
void WdfIoTargetClose(WDFIOTARGET ioTarget);
void WdfIoTargetCloseForQueryRemove(WDFIOTARGET ioTarget);
NTSTATUS WdfIoTargetStart(WDFIOTARGET ioTarget);
void WdfIoTargetStop(WDFIOTARGET ioTarget, WDF_IO_TARGET_SENT_IO_ACTION action);
WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET ioTarget);
WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET ioTarget);
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);

// Formatting: the request gets the type, code and buffers for the target
// (output written back into the output memory when the request completes).
NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                          WDFMEMORY inputBuffer, PWDFMEMORY_OFFSET inputBufferOffset,
                                          WDFMEMORY outputBuffer, PWDFMEMORY_OFFSET outputBufferOffset);
NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                                  WDFMEMORY inputBuffer, PWDFMEMORY_OFFSET inputBufferOffset,
                                                  WDFMEMORY outputBuffer, PWDFMEMORY_OFFSET outputBufferOffset);
NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET ioTarget, WDFREQUEST request, WDFMEMORY outputBuffer,
                                         PWDFMEMORY_OFFSET outputBufferOffset, PLONGLONG deviceOffset);
NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET ioTarget, WDFREQUEST request, WDFMEMORY inputBuffer,
                                          PWDFMEMORY_OFFSET inputBufferOffset, PLONGLONG deviceOffset);
// Keeps the request's type and parameters for the next-lower driver.
void WdfRequestFormatRequestUsingCurrentType(WDFREQUEST request);

// Synchronous sends, with a request of the driver's or (NULL) one of the
// framework's; bytesReturned may be NULL. STATUS_IO_TIMEOUT when the time-out
// ran out (the request was cancelled).
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesReturned);
NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR inputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS requestOptions,
                                                   PULONG_PTR bytesReturned);
NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request,
                                          PWDF_MEMORY_DESCRIPTOR outputBuffer, PLONGLONG deviceOffset,
                                          PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesRead);
NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PLONGLONG deviceOffset,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesWritten);

// Requests a driver makes: parent the attributes' ParentObject (default the
// driver); to be formatted before each send, and reused (WdfRequestReuse)
// once completed. Deleting one that is sent is a fault.
NTSTATUS PlatWdfRequestCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFIOTARGET ioTarget,
                              WDFREQUEST* request);
inline NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES requestAttributes, WDFIOTARGET ioTarget, WDFREQUEST* request) {
    return PlatWdfRequestCreate(WdfGetDriver(), requestAttributes, ioTarget, request);
}
enum WDF_REQUEST_REUSE_FLAGS { WDF_REQUEST_REUSE_NO_FLAGS = 0, WDF_REQUEST_REUSE_SET_NEW_IRP = 1 };
struct WDF_REQUEST_REUSE_PARAMS {
    ULONG Size;
    ULONG Flags;
    NTSTATUS Status;
    PVOID NewIrp;
};
using PWDF_REQUEST_REUSE_PARAMS = WDF_REQUEST_REUSE_PARAMS*;
inline void WDF_REQUEST_REUSE_PARAMS_INIT(PWDF_REQUEST_REUSE_PARAMS p, ULONG flags, NTSTATUS status) {
    RtlZeroMemory(p, sizeof(*p));
    p->Size = sizeof(*p);
    p->Flags = flags;
    p->Status = status;
}
NTSTATUS WdfRequestReuse(WDFREQUEST request, PWDF_REQUEST_REUSE_PARAMS reuseParams);

struct WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    struct {
        NTSTATUS Status;
        ULONG_PTR Information;
    } IoStatus;
    union {
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Write;
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Read;
        struct {
            ULONG IoControlCode;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
            } Input;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
                size_t Length;
            } Output;
        } Ioctl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
};
using PWDF_REQUEST_COMPLETION_PARAMS = WDF_REQUEST_COMPLETION_PARAMS*;
inline void WDF_REQUEST_COMPLETION_PARAMS_INIT(PWDF_REQUEST_COMPLETION_PARAMS p) {
    RtlZeroMemory(p, sizeof(*p));
    p->Size = sizeof(*p);
    p->Type = WdfRequestTypeOther;
}
// Runs once the target completed the request, on the completing thread; the
// request is the driver's again (to complete a request it received, to
// delete or reuse one it made).
using EVT_WDF_REQUEST_COMPLETION_ROUTINE = void(WDFREQUEST request, WDFIOTARGET target,
                                                PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);
using PFN_WDF_REQUEST_COMPLETION_ROUTINE = EVT_WDF_REQUEST_COMPLETION_ROUTINE*;
void WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine,
                                    WDFCONTEXT completionContext);
void WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params);
// FALSE when the request could not be sent; WdfRequestGetStatus then says why
// and the caller still owns (and completes or deletes) it. Synchronous: TRUE
// once it was sent; WdfRequestGetStatus has the result.
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options);
// Asks the target's driver to cancel a request sent without send-and-forget;
// TRUE when a cancel routine ran.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST request);
// From EvtIoStop: the driver keeps the request (requeue FALSE) or gives it
// back to the queue to be presented again after the device returns to D0.
void WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue);

// ============================================================ locks
NTSTATUS PlatWdfWaitLockCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES lockAttributes, WDFWAITLOCK* lock);
inline NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES lockAttributes, WDFWAITLOCK* lock) {
    return PlatWdfWaitLockCreate(WdfGetDriver(), lockAttributes, lock);
}
// timeout: NULL waits forever; else relative (negative) 100 ns units; 0 tries once.
// STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK lock, PLONGLONG timeout);
void WdfWaitLockRelease(WDFWAITLOCK lock);
NTSTATUS PlatWdfSpinLockCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES spinLockAttributes, WDFSPINLOCK* spinLock);
inline NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES spinLockAttributes, WDFSPINLOCK* spinLock) {
    return PlatWdfSpinLockCreate(WdfGetDriver(), spinLockAttributes, spinLock);
}
void WdfSpinLockAcquire(WDFSPINLOCK spinLock);
void WdfSpinLockRelease(WDFSPINLOCK spinLock);

// ============================================================ timers
using EVT_WDF_TIMER = void(WDFTIMER timer);
using PFN_WDF_TIMER = EVT_WDF_TIMER*;
constexpr ULONG TolerableDelayUnlimited = ~0u;
struct WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;  // ms; 0: one-shot
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
    BOOLEAN UseHighResolutionTimer;
};
using PWDF_TIMER_CONFIG = WDF_TIMER_CONFIG*;
inline void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER evtTimerFunc) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtTimerFunc = evtTimerFunc;
    c->AutomaticSerialization = TRUE;
}
inline void WDF_TIMER_CONFIG_INIT_PERIODIC(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER evtTimerFunc, LONG period) {
    WDF_TIMER_CONFIG_INIT(c, evtTimerFunc);
    c->Period = static_cast<ULONG>(period);
}
// attributes->ParentObject is required (a device, queue or other object).
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer);
// dueTime: negative relative / positive absolute, 100 ns units. TRUE when the
// timer was already queued (it is re-armed).
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime);
// TRUE when the timer was queued. With wait, also waits for a running callback.
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer);

// ============================================================ work items
using EVT_WDF_WORKITEM = void(WDFWORKITEM workItem);
using PFN_WDF_WORKITEM = EVT_WDF_WORKITEM*;
struct WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
};
using PWDF_WORKITEM_CONFIG = WDF_WORKITEM_CONFIG*;
inline void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG c, PFN_WDF_WORKITEM evtWorkItemFunc) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->EvtWorkItemFunc = evtWorkItemFunc;
    c->AutomaticSerialization = TRUE;
}
NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFWORKITEM* workItem);
// No-op while the item is queued and not yet running.
void WdfWorkItemEnqueue(WDFWORKITEM workItem);
// Waits until the queued or running callback has returned.
void WdfWorkItemFlush(WDFWORKITEM workItem);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM workItem);

// ============================================================ DMA
enum WDF_DMA_PROFILE {
    WdfDmaProfileInvalid = 0,
    WdfDmaProfilePacket,
    WdfDmaProfileScatterGather,
    WdfDmaProfilePacket64,
    WdfDmaProfileScatterGather64,
    WdfDmaProfileScatterGatherDuplex,
    WdfDmaProfileScatterGather64Duplex,
    WdfDmaProfileSystem,
    WdfDmaProfileSystemDuplex,
    WdfDmaProfileMaximum
};
enum WDF_DMA_ENABLER_CONFIG_FLAGS {
    WDF_DMA_ENABLER_CONFIG_NO_SGL_PREALLOCATION = 0x1,
    WDF_DMA_ENABLER_CONFIG_REQUIRE_SINGLE_TRANSFER = 0x2
};
using EVT_WDF_DMA_ENABLER_FILL = NTSTATUS(WDFDMAENABLER dmaEnabler);
using PFN_WDF_DMA_ENABLER_FILL = EVT_WDF_DMA_ENABLER_FILL*;
using EVT_WDF_DMA_ENABLER_FLUSH = NTSTATUS(WDFDMAENABLER dmaEnabler);
using PFN_WDF_DMA_ENABLER_FLUSH = EVT_WDF_DMA_ENABLER_FLUSH*;
using EVT_WDF_DMA_ENABLER_ENABLE = NTSTATUS(WDFDMAENABLER dmaEnabler);
using PFN_WDF_DMA_ENABLER_ENABLE = EVT_WDF_DMA_ENABLER_ENABLE*;
using EVT_WDF_DMA_ENABLER_DISABLE = NTSTATUS(WDFDMAENABLER dmaEnabler);
using PFN_WDF_DMA_ENABLER_DISABLE = EVT_WDF_DMA_ENABLER_DISABLE*;
using EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_START = NTSTATUS(WDFDMAENABLER dmaEnabler);
using PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_START = EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_START*;
using EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP = NTSTATUS(WDFDMAENABLER dmaEnabler);
using PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP = EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP*;
struct WDF_DMA_ENABLER_CONFIG {
    ULONG Size;
    WDF_DMA_PROFILE Profile;
    size_t MaximumLength;
    PFN_WDF_DMA_ENABLER_FILL EvtDmaEnablerFill;
    PFN_WDF_DMA_ENABLER_FLUSH EvtDmaEnablerFlush;
    PFN_WDF_DMA_ENABLER_DISABLE EvtDmaEnablerDisable;
    PFN_WDF_DMA_ENABLER_ENABLE EvtDmaEnablerEnable;
    PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_START EvtDmaEnablerSelfManagedIoStart;
    PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP EvtDmaEnablerSelfManagedIoStop;
    ULONG AddressWidthOverride;
    ULONG WdmDmaVersionOverride;
    ULONG Flags;  // WDF_DMA_ENABLER_CONFIG_FLAGS
};
using PWDF_DMA_ENABLER_CONFIG = WDF_DMA_ENABLER_CONFIG*;
inline void WDF_DMA_ENABLER_CONFIG_INIT(PWDF_DMA_ENABLER_CONFIG c, WDF_DMA_PROFILE profile, size_t maximumLength) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->Profile = profile;
    c->MaximumLength = maximumLength;
}
// The enabler takes the device's alignment requirement as it is now.
NTSTATUS WdfDmaEnablerCreate(WDFDEVICE device, PWDF_DMA_ENABLER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                             WDFDMAENABLER* dmaEnablerHandle);
size_t WdfDmaEnablerGetMaximumLength(WDFDMAENABLER dmaEnabler);
enum WDF_DMA_DIRECTION { WdfDmaDirectionReadFromDevice = 0, WdfDmaDirectionWriteToDevice = 1 };
// The enabler's WDM adapter for one direction; it lives as long as the enabler.
PDMA_ADAPTER WdfDmaEnablerWdmGetDmaAdapter(WDFDMAENABLER dmaEnabler, WDF_DMA_DIRECTION direction);
size_t WdfDmaEnablerGetMaximumScatterGatherElements(WDFDMAENABLER dmaEnabler);
void WdfDmaEnablerSetMaximumScatterGatherElements(WDFDMAENABLER dmaEnabler, size_t maximumFragments);

struct WDF_COMMON_BUFFER_CONFIG {
    ULONG Size;
    ULONG AlignmentRequirement;  // n: (n + 1)-byte alignment
};
using PWDF_COMMON_BUFFER_CONFIG = WDF_COMMON_BUFFER_CONFIG*;
inline void WDF_COMMON_BUFFER_CONFIG_INIT(PWDF_COMMON_BUFFER_CONFIG c, ULONG alignmentRequirement) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->AlignmentRequirement = alignmentRequirement;
}
// Zeroed memory, entered into the DMA translation table; its logical address
// is the bus address devices use. Unmapped and freed on delete.
NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER dmaEnabler, size_t length, PWDF_OBJECT_ATTRIBUTES attributes,
                               WDFCOMMONBUFFER* commonBuffer);
NTSTATUS WdfCommonBufferCreateWithConfig(WDFDMAENABLER dmaEnabler, size_t length, PWDF_COMMON_BUFFER_CONFIG config,
                                         PWDF_OBJECT_ATTRIBUTES attributes, WDFCOMMONBUFFER* commonBuffer);
PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER commonBuffer);
PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER commonBuffer);
size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER commonBuffer);

// ============================================================ strings, memory, collections
NTSTATUS PlatWdfStringCreate(WDFDRIVER caller, PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string);
inline NTSTATUS WdfStringCreate(PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string) {
    return PlatWdfStringCreate(WdfGetDriver(), unicodeString, stringAttributes, string);
}
// The string's own buffer (valid until the string changes or is deleted).
void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString);

// poolTag 0: the driver's DriverPoolTag (or the framework's when unset).
NTSTATUS PlatWdfMemoryCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag, size_t bufferSize,
                         WDFMEMORY* memory, PVOID* buffer);
inline NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag, size_t bufferSize,
                         WDFMEMORY* memory, PVOID* buffer) {
    return PlatWdfMemoryCreate(WdfGetDriver(), attributes, poolType, poolTag, bufferSize, memory, buffer);
}
NTSTATUS PlatWdfMemoryCreatePreallocated(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t bufferSize,
                                     WDFMEMORY* memory);
inline NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t bufferSize,
                                     WDFMEMORY* memory) {
    return PlatWdfMemoryCreatePreallocated(WdfGetDriver(), attributes, buffer, bufferSize, memory);
}
NTSTATUS WdfMemoryAssignBuffer(WDFMEMORY memory, PVOID buffer, size_t bufferSize);
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize);
NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY sourceMemory, size_t sourceOffset, PVOID buffer, size_t numBytesToCopyTo);
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destinationMemory, size_t destinationOffset, PVOID buffer,
                                 size_t numBytesToCopyFrom);

// A collection references its items; removing an item does not delete it.
NTSTATUS PlatWdfCollectionCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES collectionAttributes, WDFCOLLECTION* collection);
inline NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES collectionAttributes, WDFCOLLECTION* collection) {
    return PlatWdfCollectionCreate(WdfGetDriver(), collectionAttributes, collection);
}
ULONG WdfCollectionGetCount(WDFCOLLECTION collection);
NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT object);
void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT item);
void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index);
WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index);
WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection);
WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection);

// ============================================================ registry
// Key names relative to parentKey, or absolute ("\\Registry\\Machine\\...") when parentKey is NULL.
NTSTATUS PlatWdfRegistryOpenKey(WDFDRIVER caller, WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);
inline NTSTATUS WdfRegistryOpenKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key) {
    return PlatWdfRegistryOpenKey(WdfGetDriver(), parentKey, keyName, desiredAccess, keyAttributes, key);
}
#ifndef REG_OPTION_NON_VOLATILE
#define REG_OPTION_NON_VOLATILE 0x0
#define REG_OPTION_VOLATILE 0x1
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2
#endif
NTSTATUS PlatWdfRegistryCreateKey(WDFDRIVER caller, WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                              ULONG createOptions, PULONG createDisposition, PWDF_OBJECT_ATTRIBUTES keyAttributes,
                              WDFKEY* key);
inline NTSTATUS WdfRegistryCreateKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                              ULONG createOptions, PULONG createDisposition, PWDF_OBJECT_ATTRIBUTES keyAttributes,
                              WDFKEY* key) {
    return PlatWdfRegistryCreateKey(WdfGetDriver(), parentKey, keyName, desiredAccess, createOptions, createDisposition, keyAttributes, key);
}
void WdfRegistryClose(WDFKEY key);
// STATUS_OBJECT_NAME_NOT_FOUND when absent; REG_DWORD only for QueryULong.
NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value);
// valueLength 0 / value NULL: only the length and type; STATUS_BUFFER_OVERFLOW when too short.
NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueLength, PVOID value,
                               PULONG valueLengthQueried, PULONG valueType);
NTSTATUS PlatWdfRegistryQueryMemory(WDFDRIVER caller, WDFKEY key, PCUNICODE_STRING valueName, POOL_TYPE poolType,
                                PWDF_OBJECT_ATTRIBUTES memoryAttributes, WDFMEMORY* memory, PULONG valueType);
inline NTSTATUS WdfRegistryQueryMemory(WDFKEY key, PCUNICODE_STRING valueName, POOL_TYPE poolType,
                                PWDF_OBJECT_ATTRIBUTES memoryAttributes, WDFMEMORY* memory, PULONG valueType) {
    return PlatWdfRegistryQueryMemory(WdfGetDriver(), key, valueName, poolType, memoryAttributes, memory, valueType);
}
// Copies into value->Buffer (MaximumLength); valueByteLength gets the needed length.
NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY key, PCUNICODE_STRING valueName, PUSHORT valueByteLength,
                                       PUNICODE_STRING value);
NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string);
// Adds one WDFSTRING per string to the collection.
NTSTATUS WdfRegistryQueryMultiString(WDFKEY key, PCUNICODE_STRING valueName,
                                     PWDF_OBJECT_ATTRIBUTES stringsAttributes, WDFCOLLECTION collection);
NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value);
NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType, ULONG valueLength,
                                PVOID value);
NTSTATUS WdfRegistryAssignString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string);
NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY key, PCUNICODE_STRING valueName, PCUNICODE_STRING value);
NTSTATUS WdfRegistryRemoveValue(WDFKEY key, PCUNICODE_STRING valueName);

// ============================================================ interrupts
using EVT_WDF_INTERRUPT_ISR = BOOLEAN(WDFINTERRUPT interrupt, ULONG messageId);
using PFN_WDF_INTERRUPT_ISR = EVT_WDF_INTERRUPT_ISR*;
using EVT_WDF_INTERRUPT_DPC = void(WDFINTERRUPT interrupt, WDFOBJECT associatedObject);
using PFN_WDF_INTERRUPT_DPC = EVT_WDF_INTERRUPT_DPC*;
using EVT_WDF_INTERRUPT_ENABLE = NTSTATUS(WDFINTERRUPT interrupt, WDFDEVICE associatedDevice);
using PFN_WDF_INTERRUPT_ENABLE = EVT_WDF_INTERRUPT_ENABLE*;
using EVT_WDF_INTERRUPT_DISABLE = NTSTATUS(WDFINTERRUPT interrupt, WDFDEVICE associatedDevice);
using PFN_WDF_INTERRUPT_DISABLE = EVT_WDF_INTERRUPT_DISABLE*;
using EVT_WDF_INTERRUPT_WORKITEM = void(WDFINTERRUPT interrupt, WDFOBJECT associatedObject);
using PFN_WDF_INTERRUPT_WORKITEM = EVT_WDF_INTERRUPT_WORKITEM*;
using EVT_WDF_INTERRUPT_SYNCHRONIZE = BOOLEAN(WDFINTERRUPT interrupt, WDFCONTEXT context);
using PFN_WDF_INTERRUPT_SYNCHRONIZE = EVT_WDF_INTERRUPT_SYNCHRONIZE*;

struct WDF_INTERRUPT_CONFIG {
    ULONG Size;
    WDFSPINLOCK SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
    PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
    PFN_WDF_INTERRUPT_WORKITEM EvtInterruptWorkItem;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;  // required when created in EvtDevicePrepareHardware
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
    WDFWAITLOCK WaitLock;
    BOOLEAN PassiveHandling;
    WDF_TRI_STATE ReportInactiveOnPowerDown;
    BOOLEAN CanWakeDevice;
};
using PWDF_INTERRUPT_CONFIG = WDF_INTERRUPT_CONFIG*;
inline void WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG c, PFN_WDF_INTERRUPT_ISR evtInterruptIsr,
                                      PFN_WDF_INTERRUPT_DPC evtInterruptDpc) {
    RtlZeroMemory(c, sizeof(*c));
    c->Size = sizeof(*c);
    c->ShareVector = WdfUseDefault;
    c->EvtInterruptIsr = evtInterruptIsr;
    c->EvtInterruptDpc = evtInterruptDpc;
    c->ReportInactiveOnPowerDown = WdfUseDefault;
}

enum WDF_INTERRUPT_POLARITY { WdfInterruptPolarityUnknown = 0, WdfInterruptActiveHigh, WdfInterruptActiveLow };
struct WDF_INTERRUPT_INFO {
    ULONG Size;
    ULONG64 Reserved1;
    KAFFINITY TargetProcessorSet;
    ULONG Reserved2;
    ULONG MessageNumber;
    ULONG Vector;
    KIRQL Irql;
    KINTERRUPT_MODE Mode;
    WDF_INTERRUPT_POLARITY Polarity;
    BOOLEAN MessageSignaled;
    UCHAR ShareDisposition;
    USHORT Group;
};
using PWDF_INTERRUPT_INFO = WDF_INTERRUPT_INFO*;
inline void WDF_INTERRUPT_INFO_INIT(PWDF_INTERRUPT_INFO i) {
    RtlZeroMemory(i, sizeof(*i));
    i->Size = sizeof(*i);
}

// Only valid in EvtDriverDeviceAdd or EvtDevicePrepareHardware.
NTSTATUS WdfInterruptCreate(WDFDEVICE device, PWDF_INTERRUPT_CONFIG configuration, PWDF_OBJECT_ATTRIBUTES attributes,
                            WDFINTERRUPT* interrupt);
// FALSE when the DPC was already queued.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT interrupt);
BOOLEAN WdfInterruptQueueWorkItemForIsr(WDFINTERRUPT interrupt);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT interrupt);
void WdfInterruptGetInfo(WDFINTERRUPT interrupt, PWDF_INTERRUPT_INFO info);
// Raises to DEVICE_LEVEL and takes the lock the ISR runs under.
void WdfInterruptAcquireLock(WDFINTERRUPT interrupt);
void WdfInterruptReleaseLock(WDFINTERRUPT interrupt);
BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE callback, WDFCONTEXT context);

ULONG WdfCmResourceListGetCount(WDFCMRESLIST list);
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST list, ULONG index);
