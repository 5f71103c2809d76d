// The network adapter extension's record of each adapter: what its driver
// declared, whether it started, and the mobile broadband session it carries.
// Guarded by the extensions' lock (netcx::Lock()).
#pragma once

#include <plat/netadapter.h>

#include <deque>
#include <memory>
#include <vector>

// What the extension hands a driver asking it for an adapter.
struct NETADAPTER_INIT {
    WDFDEVICE device = nullptr;
    ULONG sessionId = 0;
    NET_ADAPTER_DATAPATH_CALLBACKS datapath{};
    NETADAPTER created = nullptr;
};

namespace netcx {

struct QueueRecord;

struct OffloadState {
    BOOLEAN ipv4 = FALSE;
    BOOLEAN tcp = FALSE;
    BOOLEAN udp = FALSE;
};

struct AdapterRecord {
    NETADAPTER adapter = nullptr;
    bool mbbInitialized = false;
    NET_ADAPTER_DATAPATH_CALLBACKS datapath{};
    OffloadState offload;  // what the host offloads now
    plat::netadapter::AdapterView view;  // device, session, start and what the driver declared
    // The data path: queues while it runs, what the host took and holds.
    std::vector<std::shared_ptr<QueueRecord>> queues;
    plat::netadapter::RxReturn rxReturn = plat::netadapter::RxReturn::AtOnce;
    std::deque<plat::netadapter::RxPacket> received;
    std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> held;
    std::uint64_t txPosted = 0;  // packets put in the drivers' TX rings
    std::uint64_t txReturned = 0;
    // Transmit packets the host posted while the data path was down: they
    // wait for the next one. Every packet the host posted and did not get
    // back holds a power reference on the device (one for all of them).
    std::deque<plat::netadapter::TxPacket> txWaiting;
    std::uint64_t txAccepted = 0;
    std::uint64_t txDropped = 0;  // waiting when the adapter went
    std::vector<plat::netadapter::WakeReason> wakeReasons;  // as the driver reported them
};

// The adapter's power reference for its outstanding transmit packets, taken
// on the first and released with the last (Lock() held by the caller; the
// framework calls are made after it is released through `device`).
struct TxPowerChange {
    WDFDEVICE device = nullptr;
    int change = 0;  // +1 take, -1 release
};
TxPowerChange TxOutstandingChanged(AdapterRecord& record, std::uint64_t outstandingBefore);
void ApplyTxPower(const TxPowerChange& change);
inline std::uint64_t TxOutstanding(const AdapterRecord& record) {
    return record.txAccepted - record.txReturned - record.txDropped;
}

// The live adapter's record (Lock() held), or NULL with a fault naming `function`.
AdapterRecord* FindAdapter(NETADAPTER adapter, const char* function);
// The same without a fault for a handle that is gone.
AdapterRecord* LiveAdapter(NETADAPTER adapter);

// The data path of a started adapter whose device is in D0: its queues are
// made (each create-queue callback once per queue) and their execution
// contexts started; ending it stops, cancels, drains and deletes them, and
// with `returnHeld` gives the driver back every receive buffer the host holds.
void StartDatapath(NETADAPTER adapter);
void EndDatapath(NETADAPTER adapter, bool returnHeld);
void EndQueues(const std::vector<std::shared_ptr<QueueRecord>>& queues);
// The same in their turn with the device's power steps: a start only while
// the device is in D0; a stop gives back every held receive buffer.
void StartDatapathIfPowered(NETADAPTER adapter);
void StopDatapath(NETADAPTER adapter);
// The device goes: its wake sources with it.
void ForgetWake(WDFDEVICE device);
// Names the extension's device context (with `type`) and its power step on the init.
NTSTATUS ConfigureDatapath(PWDFDEVICE_INIT deviceInit, PCWDF_OBJECT_CONTEXT_TYPE_INFO type, const char* function);
// Whether the device's data path is powered (between the end of its
// power-up and its next way out of D0).
bool DatapathPowered(WDFDEVICE device);
// Queue records by handle (Lock() held): NULL with a fault naming `function`.
std::shared_ptr<QueueRecord> FindQueue(NETPACKETQUEUE queue, bool rx, const char* function);
// The execution context of a queue the driver made; ends when its data path does.
void RunQueue(std::shared_ptr<QueueRecord> record);
// Rings sized from the driver's hint and the extensions the queue carries.
std::shared_ptr<QueueRecord> MakeQueueRecord(const AdapterRecord& adapter, bool rx, ULONG id);

}  // namespace netcx

