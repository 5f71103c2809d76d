// The PnP manager: device nodes, the driver database, module loading and the
// start / power / remove sequences the framework drives drivers through. All
// PnP work runs in order on one PnP thread, as the OS does it; the calls below
// queue it and return, and WaitIdle blocks until the queue is drained.
#pragma once

#include <nt/wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace plat::pnp {

// Nodes live until Shutdown; a removed node stays, marked removed.
class Node;

// The parent bus's side of a device node (what the PDO answers).
class BusSide {
public:
    virtual ~BusSide() = default;
    // Hardware ids, most specific first (the first string is what drivers read).
    virtual std::vector<std::u16string> HardwareIds() = 0;
    // Fills `out` (at least `size` bytes) for the interface; STATUS_NOT_SUPPORTED when none.
    virtual NTSTATUS QueryInterface(const GUID& guid, USHORT size, USHORT version, INTERFACE* out) = 0;
    // Resources assigned at start, raw and translated, descriptor for descriptor.
    virtual std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> RawResources() = 0;
    virtual std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> TranslatedResources() = 0;
    // The node's device power state changed: D0 just before the function
    // driver's D0 entry, the low-power state just after its D0 exit.
    virtual void PowerStateChanged(DEVICE_POWER_STATE) {}
    // The node left the tree (removed or surprise removed).
    virtual void Removed() {}
    // The node is about to be freed (Shutdown, after every removal): forget
    // it. Once this returns nothing of the bus side may reach the node.
    virtual void Released() {}
    // The device can signal wake while the system runs (its capabilities'
    // DeviceWake); a power policy owner's idle with wake from S0 is refused
    // (STATUS_POWER_STATE_INVALID) on one that cannot.
    virtual bool CanWakeFromS0() { return true; }
    // Device description and location text (a bus driver's child reports them).
    virtual std::u16string Description() { return {}; }
    virtual std::u16string Location() { return {}; }
    // Bus type GUID, legacy bus type and bus number; false when the bus reports none.
    virtual bool BusInformation(PNP_BUS_INFORMATION*) { return false; }
    // A device control the function driver sent down (its default I/O
    // target), answered at once: `information` bytes of `output` are the
    // answer. For a buffered control `input` and `output` share one buffer.
    // A bus driver refuses codes it does not know.
    virtual NTSTATUS DeviceControl(ULONG /*code*/, std::span<const std::uint8_t> /*input*/,
                                   std::span<std::uint8_t> /*output*/, size_t* information) {
        *information = 0;
        return STATUS_NOT_SUPPORTED;
    }
};

enum class EventKind {
    NodeCreated,
    DriverLoaded,
    DriverUnloaded,
    AddDevice,
    Started,
    StartFailed,
    PowerUp,
    PowerDown,
    SurpriseRemoved,
    Removed,
    ReenumerationRequested,
    Note
};
struct Event {
    EventKind kind;
    std::string node;    // instance path of the node, empty for driver events
    std::string driver;  // service name
    std::string detail;  // status text or note
};

// Driver database entry, as an installed INF makes it: a service (the driver
// module) and, when `hardwareIdMatch` is not empty, the hardware ids it
// installs on (case-insensitive; an id containing the match). Installing on a
// node writes "Service" into the node's device key (plat::registry::
// DeviceKeyPath) and appends the INF's filter services to its "LowerFilters"
// and "UpperFilters", as the INF's AddReg would; the machine configuration may
// put filters there too. The stack is then built from that key: the lower
// filters in their order above the PDO, the function driver, the upper
// filters. A service without a match loads only when a node's key names it.
// Among the matches, the one for the node's most specific hardware id wins,
// and for one id the longest match.
struct DriverBinding {
    std::string service;
    std::string modulePath;  // empty: `entry` is a driver linked into the program
    std::u16string hardwareIdMatch;
    std::vector<std::string> lowerFilters;
    std::vector<std::string> upperFilters;
    PDRIVER_INITIALIZE entry = nullptr;
    // The INF's driver version: installing writes it into the node's driver
    // key as "DriverVersion" (DEVPKEY_Device_DriverVersion reads it there).
    std::u16string driverVersion = {};
};
void RegisterDriver(const DriverBinding& binding);
// A driver linked into the calling program (unit tests): no module is
// loaded, `entry` is called as its DriverEntry.
void RegisterBuiltinDriver(const std::string& service, PDRIVER_INITIALIZE entry, const std::u16string& hardwareIdMatch);
void ClearDrivers();

// Creates a node under `parent` (nullptr: the root bus) and enumerates it:
// each driver of its stack is loaded (once per service; DriverEntry runs),
// add-device runs bottom-up, then each device starts bottom-up (prepare
// hardware, D0 entry, self-managed I/O init). A device that fails its add or
// its start fails the node: the stack is removed top-down. Removal runs
// top-down; the PDO and the bus side go last. The power policy owner's power
// changes move the whole stack: down top-down, up bottom-up.
// `instancePath` is e.g. "PCI\\VEN_1FA5&DEV_0306\\0"; its hardware key is
// HKLM\SYSTEM\CurrentControlSet\Enum\<instancePath>\Device Parameters.
Node* CreateNode(Node* parent, std::string instancePath, std::shared_ptr<BusSide> bus);

// Orderly removal (first asked of the drivers that opened a device of the
// subtree and of the stacks' devices, any of which may veto it), surprise
// removal, and the re-enumeration a driver asks for
// through its bus (the stack surprise-removed now, the same node enumerated
// again, with a fresh add-device, once the PnP thread reaches it).
void RemoveNode(Node* node);
// RemoveNode's query-remove and removal, waited for: returns the veto (the
// node stays as it was) or STATUS_SUCCESS once the subtree is removed.
NTSTATUS QueryRemoveNode(Node* node);
void SurpriseRemoveNode(Node* node);
void RequestReenumeration(Node* node);

// A device raises MSI message `messageId` (0-based). The framework delivers it
// to the node's interrupt object of that message (the n-th created) while it
// is connected (from D0 entry to D0 exit): its ISR runs at DEVICE_LEVEL on
// the interrupt thread; no other ISR sees it. Messages raised while
// disconnected are dropped, as a masked MSI would be. Callable from any
// simulator thread.
void RaiseMsi(Node* node, ULONG messageId);

// The system's power, queued on the PnP thread. SleepSystem (S1 to S4)
// takes the started stacks out of D0 children first, each through its power
// policy owner, which arms it to wake the system when its driver enabled wake
// from Sx (and first returns an idle stack armed from S0 to D0 to disarm
// it); WakeSystem brings back parents first what the sleep took out of D0.
// SystemPowerState is the sleeping state from the moment SleepSystem runs.
void SleepSystem(SYSTEM_POWER_STATE state);
void WakeSystem();
SYSTEM_POWER_STATE SystemPowerState();
// The device on `node` signals wake (a PCI PME), queued: a stack armed from
// S0 returns to D0 and its owner hears of the wake; one armed from Sx wakes
// the system. Without a wake armed it is noted on the timeline and dropped.
// A bus driver's child is woken by its parent (WdfDeviceIndicateWakeStatus).
void SignalWake(Node* node);
// The node's stack is armed for wake: a wait-wake is pending.
bool WakeArmed(const Node* node);

// Asks the framework to stop the started stack to rebalance resources: the
// driver's EvtDeviceQueryStop may refuse (nothing happens); otherwise the
// stack is stopped (D0 exit, release hardware) and started again.
void RequestRebalance(Node* node);

// Sends a device-control request to the top of the node's stack (its default
// queue, or the queue configured for device control) and blocks until the
// driver completes it. A power-managed queue holds it while the device is not
// in D0. STATUS_NO_SUCH_DEVICE when no started function driver sits on the node.
NTSTATUS SendIoControl(Node* node, ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                       size_t* information);

// IRP_MN_QUERY_INTERFACE sent to the top of the node's stack: an interface the
// function driver added answers first, else the bus side does. Runs on the
// PnP thread (the caller waits; from the PnP thread itself it runs at once).
NTSTATUS QueryInterface(Node* node, const GUID& guid, USHORT size, USHORT version, INTERFACE* out);

// Device interfaces and symbolic links created by the node's driver; they
// vanish with the device. DeviceInterfaces lists the enabled instances.
// Programs open both through plat::devices (CreateFile on "\\.\<link
// name>" or on the interface's "\??\..." string as is) while they exist:
// the open fails with STATUS_NO_SUCH_DEVICE while no started device is on the
// node (STATUS_DELETE_PENDING while it is being removed); reads, writes and
// device controls become requests to the top of the node's stack, completed
// asynchronously; a cancel cancels the request in the driver. A handle stays
// with the stack it was opened on: once that is removed its requests fail
// with STATUS_NO_SUCH_DEVICE.
std::vector<std::u16string> DeviceInterfaces(const GUID& interfaceClass);
bool SymbolicLinkExists(const std::u16string& name);

// Blocks until every queued PnP operation has run.
void WaitIdle();
// Removes every node and unloads every driver (end of a test or of the run),
// tells each node's bus side it is released, then frees the nodes.
void Shutdown();

// State queries for tests and the main program. A bus driver's child node
// counts as started once its PDO is started and either a function driver
// started on it or none matches its hardware ids (the PDO then serves
// requests alone).
bool IsStarted(const Node* node);
bool IsRemoved(const Node* node);
std::vector<std::u16string> HardwareIds(Node* node);
std::u16string Description(Node* node);
std::u16string Location(Node* node);
bool BusInformation(Node* node, PNP_BUS_INFORMATION* information);
std::string InstancePath(const Node* node);
std::vector<Node*> Children(const Node* node);  // nullptr: the root's children
// The node's stack, bottom-up: the PDO (a bus driver's child), the lower
// filters, the function driver, the upper filters. Empty when not started.
enum class StackRole { Pdo, LowerFilter, Function, UpperFilter };
struct StackMember {
    StackRole role;
    std::string service;
};
std::vector<StackMember> Stack(const Node* node);
// "ModemBus (PDO) > lowerfilter (lower) > function > upperfilter (upper)".
std::string StackText(const std::vector<StackMember>& stack);
NTSTATUS LastStartStatus(const Node* node);
unsigned LoadedDriverCount();
DEVICE_POWER_STATE PowerState(const Node* node);    // PowerDeviceUnspecified when not started
long IdleReferences(const Node* node);              // WdfDeviceStopIdle references held

// Timeline of PnP events; the callback runs on the PnP thread.
int Subscribe(std::function<void(const Event&)> onEvent);
void Unsubscribe(int token);

}  // namespace plat::pnp
