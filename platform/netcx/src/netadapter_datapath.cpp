// An adapter's data path: its queues exist while the adapter is started and
// its device is in D0. They are made at the end of each power-up (or when an
// adapter starts in D0) and end on each way out of D0, after the arming for
// wake and before D0 exit. The host's side of the queues: posting transmit
// packets, taking received ones and giving their buffers back, and setting
// receive scaling.
#include "diag.h"
#include "extension_context.h"
#include "mbbcx_state.h"
#include "queue_state.h"

#include <algorithm>
#include <map>
#include <type_traits>

namespace netcx {
namespace {

// One device's data-path sequence: power steps, adapter starts and stops
// take their turn (a thread may come back in, as a driver starting an
// adapter from inside a step).
struct DeviceDatapath {
    // Held across whole steps, driver callbacks included. It is taken before Lock() and not while
    // holding it: the steps take and release Lock() several times inside, so the opposite order
    // could deadlock.
    std::recursive_mutex sequence;
    bool powered = false;  // guarded by Lock()
};

// Shared pointers let a thread go on holding a device's sequence while DeviceCleanup erases the
// entry. The mutex lives until the last such thread lets go.
std::map<WDFDEVICE, std::shared_ptr<DeviceDatapath>>& Devices() {  // Lock() held
    static std::map<WDFDEVICE, std::shared_ptr<DeviceDatapath>> devices;
    return devices;
}

// Makes the entry on first use, so an adapter start and a power step agree on one sequence
// whichever comes first. A new entry counts as not powered.
std::shared_ptr<DeviceDatapath> DatapathOf(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    auto& entry = Devices()[device];
    if (entry == nullptr) entry = std::make_shared<DeviceDatapath>();
    return entry;
}

// Releases Lock() before returning, which lets callers take the device's sequence next in the
// right order.
WDFDEVICE DeviceOf(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = LiveAdapter(adapter);
    return record != nullptr ? record->view.device : nullptr;
}

// Asks the driver for each queue of one direction; the first failure ends it.
template <class Init>
NTSTATUS MakeQueues(NETADAPTER adapter, bool rx, ULONG count, std::vector<std::shared_ptr<QueueRecord>>& made) {
    // With count 3 the ids are 0, 1 and 2. If id 1 fails, queue 0 is already in the caller's list
    // and id 2 is not tried; StartDatapath deletes what the list holds.
    for (ULONG id = 0; id < count; ++id) {
        NET_ADAPTER_DATAPATH_CALLBACKS datapath{};
        Init init;
        {
            // Looked up anew for each queue, because the driver's callback runs without the lock
            // and the adapter may go during it. The callbacks are copied out for the same reason.
            std::lock_guard lock(Lock());
            AdapterRecord* record = LiveAdapter(adapter);
            if (record == nullptr) return STATUS_INVALID_DEVICE_STATE;
            datapath = record->datapath;
            init.record = MakeQueueRecord(*record, rx, id);
        }
        NTSTATUS status;
        // The init type selects the callback while the flag selects the record, so the two
        // arguments must name the same direction.
        if constexpr (std::is_same_v<Init, NETRXQUEUE_INIT>) status = datapath.EvtAdapterCreateRxQueue(adapter, &init);
        else status = datapath.EvtAdapterCreateTxQueue(adapter, &init);
        if (NT_SUCCESS(status) && !init.created) {
            Fault("EvtAdapterCreate%sQueue: success without a queue", rx ? "Rx" : "Tx");
            status = STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(status)) {
            Note("adapter %p: %s queue %u not created (%#x)", static_cast<void*>(adapter), rx ? "RX" : "TX", id,
                 static_cast<unsigned>(status));
            // A driver may create the queue and still return a failure. That queue has not reached
            // the caller's list, so nobody else would delete it.
            if (init.created) WdfObjectDelete(init.record->queue);
            return status;
        }
        made.push_back(init.record);
    }
    return STATUS_SUCCESS;
}

// The device's adapters that are started (oldest first).
std::vector<NETADAPTER> StartedAdapters(WDFDEVICE device) {
    // The list and each view are read under separate lock holds. An adapter that goes in between
    // has no view and is left out.
    std::vector<NETADAPTER> started;
    for (NETADAPTER adapter : plat::netadapter::AdaptersOf(device)) {
        auto view = plat::netadapter::View(adapter);
        if (view && view->started) started.push_back(adapter);
    }
    return started;
}

// Holds the sequence for the whole step, so an adapter start or stop on another thread waits until
// the queues match the new power state.
void PowerStep(WDFDEVICE device, BOOLEAN up, WDF_POWER_DEVICE_STATE state) {
    auto datapath = DatapathOf(device);
    std::lock_guard sequence(datapath->sequence);
    {
        std::lock_guard lock(Lock());
        // Set before any queue is touched. An adapter that starts during this step then either is
        // in the list below or finds the flag set once it gets its turn.
        datapath->powered = up != FALSE;
    }
    if (up) {
        for (NETADAPTER adapter : StartedAdapters(device)) StartDatapath(adapter);
    } else {
        // Goes through all adapters, not only the started ones; one without queues has nothing to
        // end. Only the final D3 gives back held buffers and drops waiting packets, so both
        // outlast an ordinary sleep.
        for (NETADAPTER adapter : plat::netadapter::AdaptersOf(device))
            EndDatapath(adapter, state == WdfPowerDeviceD3Final);
    }
}

void DeviceCleanup(WDFOBJECT object) {
    ForgetWake(static_cast<WDFDEVICE>(object));
    std::lock_guard lock(Lock());
    Devices().erase(static_cast<WDFDEVICE>(object));
}

// The live adapter's record and its queue `id` of one direction (Lock() held).
std::shared_ptr<QueueRecord> QueueOf(AdapterRecord& record, bool rx, ULONG id) {
    // Both parts of the key are needed, since ids are counted from 0 in each direction.
    for (const auto& queue : record.queues)
        if (queue->rx == rx && queue->id == id) return queue;
    return nullptr;
}

// The packets that waited for a data path go to its TX queue 0.
void HandWaitingTx(NETADAPTER adapter) {
    std::shared_ptr<QueueRecord> queue;
    std::deque<plat::netadapter::TxPacket> waiting;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        // Nothing is moved until the queue is known to exist, so without one the packets go on
        // waiting for the next start.
        if (record == nullptr || record->txWaiting.empty()) return;
        queue = QueueOf(*record, false, 0);
        if (queue == nullptr) return;
        waiting.swap(record->txWaiting);
    }
    {
        std::lock_guard guard(queue->mutex);
        // Packets that waited were accepted before the queues were published, so they go ahead of
        // those staged since. With A and B waiting and C staged, the order becomes A, B, C.
        queue->staged.insert(queue->staged.begin(), waiting.begin(), waiting.end());
        queue->posted = true;
    }
    KeSetEvent(&queue->wake, 0, FALSE);
}

}  // namespace

// Reports only the crossings between none and some. Going from 0 to 5 gives +1, 5 to 8 gives
// nothing, and 8 to 0 gives -1, so an adapter accounts for one power reference however many
// packets are under way. The caller reads the old count, changes the counters and calls this in
// one hold of Lock().
TxPowerChange TxOutstandingChanged(AdapterRecord& record, std::uint64_t outstandingBefore) {
    const std::uint64_t now = TxOutstanding(record);
    if (outstandingBefore == 0 && now != 0) return {record.view.device, +1};
    if (outstandingBefore != 0 && now == 0) return {record.view.device, -1};
    return {};
}

// Called after Lock() is released, since bringing the device back leads to PowerStep, which takes
// that lock. A change of 0 does nothing. With FALSE, WdfDeviceStopIdle does not wait for the
// device to reach D0.
void ApplyTxPower(const TxPowerChange& change) {
    if (change.change > 0) WdfDeviceStopIdle(change.device, FALSE);  // brings an idle device back
    if (change.change < 0) WdfDeviceResumeIdle(change.device);
}

bool DatapathPowered(WDFDEVICE device) {
    std::lock_guard lock(Lock());
    // Uses find rather than DatapathOf, so that asking does not create an entry. An unknown device
    // counts as not powered.
    auto it = Devices().find(device);
    return it != Devices().end() && it->second->powered;
}

// Runs with the device's sequence held. It makes the queues without the lock, publishes them all
// at once under it, and only then starts their threads.
void StartDatapath(NETADAPTER adapter) {
    ULONG rxCount = 1;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        // Queues already present mean the data path is running, so a repeated start has no effect.
        if (record == nullptr || !record->view.started || !record->queues.empty()) return;
        // With 8 scaling queues declared and a data-path maximum of 4, 4 receive queues are made.
        // Without scaling the count stays 1.
        if (record->view.receiveScaling)  // one receive queue per scaling queue, within the data-path maximum
            rxCount = std::max<ULONG>(1, std::min(record->view.receiveScaling->NumberOfQueues,
                                                  record->view.rx->MaximumNumberOfQueues));
    }
    std::vector<std::shared_ptr<QueueRecord>> made;
    // One TX queue comes first, and RX queues are asked for only if it succeeded. Both add to the
    // same list, so one loop can undo either.
    NTSTATUS status = MakeQueues<NETTXQUEUE_INIT>(adapter, false, 1, made);
    if (NT_SUCCESS(status)) status = MakeQueues<NETRXQUEUE_INIT>(adapter, true, rxCount, made);
    {
        std::lock_guard lock(Lock());
        // The driver's callbacks ran without the lock, so the adapter may have gone meanwhile. The
        // status is then turned into a failure below, and the new queues are deleted rather than
        // left without an owner.
        AdapterRecord* record = LiveAdapter(adapter);
        if (record != nullptr) {
            record->view.datapathStatus = status;
            if (NT_SUCCESS(status)) {
                record->queues = made;
                ++record->view.datapathStarts;
            }
        }
        if (record == nullptr) status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) {
        // No thread has started for these queues yet, so there is nothing to join before the
        // delete.
        for (const auto& queue : made) WdfObjectDelete(queue->queue);
    } else {
        // Each thread gets its own shared pointer, which keeps the queue's record alive for as
        // long as it runs. The packets that waited are handed over after that.
        for (const auto& queue : made) queue->context = std::thread(RunQueue, queue);
        HandWaitingTx(adapter);
    }
    // Also on failure, so that hosts waiting for a change look again.
    NotifyWaiters();
}

// Runs with the device's sequence held. With returnHeld false the buffers the host holds and the
// packets that wait are kept for the next data path.
void EndDatapath(NETADAPTER adapter, bool returnHeld) {
    std::vector<std::shared_ptr<QueueRecord>> queues;
    std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> held;
    PFN_NET_ADAPTER_RETURN_RX_BUFFER returnRxBuffer = nullptr;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr) return;
        // Once swapped out, the queues can't be found by new lookups: packets posted to queue 0
        // wait from here on, and a second call has no queues to end.
        queues.swap(record->queues);
        if (returnHeld && record->view.rx) {
            // Taking the whole list under the lock means ReturnRxBuffer no longer finds these
            // contexts, so none is given back twice.
            held.swap(record->held);
            returnRxBuffer = record->view.rx->EvtAdapterReturnRxBuffer;
        }
    }
    // Joins threads, so it must run without Lock(): a thread that needs the lock to finish would
    // otherwise never end.
    EndQueues(queues);
    TxPowerChange power;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record != nullptr && returnHeld) {  // the adapter goes: what waited for it is dropped
            // Read before the drop, so that TxOutstandingChanged can see the count reach 0 and
            // release the power reference.
            const std::uint64_t outstanding = TxOutstanding(*record);
            record->txDropped += record->txWaiting.size();
            record->txWaiting.clear();
            power = TxOutstandingChanged(*record, outstanding);
        }
    }
    ApplyTxPower(power);
    // The list is empty unless returnHeld was set, so the routine is not called on an ordinary
    // sleep. The driver is called without the lock.
    for (NET_FRAGMENT_RETURN_CONTEXT_HANDLE context : held) returnRxBuffer(adapter, context);
    NotifyWaiters();
}

// Each queue's execution context stops, cancels and drains it; then it goes.
void EndQueues(const std::vector<std::shared_ptr<QueueRecord>>& queues) {
    // Two passes: all queues are told to end before the first join, so they wind down side by side
    // instead of one after another.
    for (const auto& queue : queues) {
        {
            std::lock_guard guard(queue->mutex);
            queue->ending = true;
        }
        KeSetEvent(&queue->wake, 0, FALSE);
    }
    for (const auto& queue : queues) {
        if (queue->context.joinable()) queue->context.join();
        // Only after the join, because the thread may use the queue object up to its end. A queue
        // whose thread was never started is not joinable and goes straight to the delete.
        WdfObjectDelete(queue->queue);
    }
}

// A started adapter whose device is in D0 gets its queues at once.
void StartDatapathIfPowered(NETADAPTER adapter) {
    const WDFDEVICE device = DeviceOf(adapter);
    if (device == nullptr) return;
    auto datapath = DatapathOf(device);
    std::lock_guard sequence(datapath->sequence);
    // Read once the sequence is held, so a power step can't change the answer before the queues
    // are made. If the driver starts the adapter from inside a power step, the same thread takes
    // the sequence a second time.
    if (DatapathPowered(device)) StartDatapath(adapter);
}

// Waits for a running power step or start on the device to finish. The adapter is stopping for
// good as far as its packets are concerned, so held buffers go back and waiting packets are
// dropped, as at the final D3.
void StopDatapath(NETADAPTER adapter) {
    const WDFDEVICE device = DeviceOf(adapter);
    if (device == nullptr) return;
    auto datapath = DatapathOf(device);
    std::lock_guard sequence(datapath->sequence);
    EndDatapath(adapter, true);
}

NTSTATUS ConfigureDatapath(PWDFDEVICE_INIT deviceInit, PCWDF_OBJECT_CONTEXT_TYPE_INFO type, const char* function) {
    const NTSTATUS status = RequestContext(deviceInit, type, DeviceCleanup, function);
    // Added only when the context request succeeded, since that request also registers
    // DeviceCleanup, which removes the map entry the power step makes.
    if (NT_SUCCESS(status)) PlatWdfCxDeviceInitAddPowerStep(deviceInit, PowerStep);
    return status;
}

}  // namespace netcx

using namespace netcx;

void NetAdapterSetReceiveScalingCapabilities(NETADAPTER adapter,
                                             const NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES* capabilities) {
    constexpr const char* function = "NetAdapterSetReceiveScalingCapabilities";
    std::lock_guard lock(Lock());
    AdapterRecord* record = FindAdapter(adapter, function);
    if (record == nullptr) return;
    if (record->view.started) {
        Fault("%s: adapter %p already started", function, static_cast<void*>(adapter));
        return;
    }
    // SetReceiveScaling and DisableReceiveScaling call these callbacks without testing them, so a
    // block that lacks one is not stored.
    if (capabilities == nullptr || capabilities->Size != sizeof(*capabilities) || capabilities->NumberOfQueues == 0 ||
        capabilities->EvtAdapterReceiveScalingEnable == nullptr ||
        capabilities->EvtAdapterReceiveScalingDisable == nullptr ||
        capabilities->EvtAdapterReceiveScalingSetHashSecretKey == nullptr ||
        capabilities->EvtAdapterReceiveScalingSetIndirectionEntries == nullptr) {
        Fault("%s: the capabilities need their size, a queue count and all four callbacks", function);
        return;
    }
    record->view.receiveScaling = *capabilities;
}

namespace plat::netadapter {

// A snapshot; it is empty while the device sleeps, while the adapter is stopped and when the
// adapter is gone.
std::vector<QueueView> Queues(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    std::vector<QueueView> views;
    AdapterRecord* record = LiveAdapter(adapter);
    if (record == nullptr) return views;
    for (const auto& queue : record->queues)
        views.push_back({queue->queue, queue->rx, queue->id, queue->packetRing.NumberOfElements,
                         queue->fragmentRing.NumberOfElements, queue->extensions});
    return views;
}

bool WaitDatapath(NETADAPTER adapter, std::int64_t timeout) {
    // The condition runs with Lock() already held and must not take it again. It looks the adapter
    // up each time, so one that goes during the wait makes the condition false instead of leaving
    // a stale pointer. The other waits below work the same way.
    return WaitUntil(
        [&] {
            AdapterRecord* record = LiveAdapter(adapter);
            return record != nullptr && !record->queues.empty();
        },
        timeout);
}

// Takes all the packets or none, and returns their number or 0.
std::size_t PostTx(NETADAPTER adapter, ULONG queueId, std::span<const TxPacket> packets) {
    std::shared_ptr<QueueRecord> queue;
    TxPowerChange power;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr || !record->view.started || packets.empty()) return 0;
        queue = QueueOf(*record, false, queueId);
        // Queue 0 may be missing while there is no data path at all; its packets then wait.
        // Another id, or a missing queue beside existing ones, is refused.
        if (queue == nullptr && (queueId != 0 || !record->queues.empty())) return 0;  // no such queue
        const std::uint64_t outstanding = TxOutstanding(*record);
        record->txAccepted += packets.size();
        power = TxOutstandingChanged(*record, outstanding);
        // Done in the same lock hold as the queue lookup. Packets accepted before StartDatapath
        // publishes its queues are thus already in the list when HandWaitingTx empties it.
        if (queue == nullptr) record->txWaiting.insert(record->txWaiting.end(), packets.begin(), packets.end());
    }
    ApplyTxPower(power);  // an idle device comes back for them
    if (queue == nullptr) return packets.size();
    {
        std::lock_guard guard(queue->mutex);
        queue->staged.insert(queue->staged.end(), packets.begin(), packets.end());
        queue->posted = true;
    }
    KeSetEvent(&queue->wake, 0, FALSE);
    return packets.size();
}

// The count is compared with the adapter's counter itself, not with its growth since the call: at
// 5 posted, waiting for 3 more means asking for 8.
bool WaitTxPosted(NETADAPTER adapter, std::uint64_t count, std::int64_t timeout) {
    return WaitUntil(
        [&] {
            AdapterRecord* record = LiveAdapter(adapter);
            return record != nullptr && record->txPosted >= count;
        },
        timeout);
}

// Gives the starting point for WaitTxReturned: read it, add the number of packets about to be
// posted, and wait for the sum. A dead adapter also reads as 0.
std::uint64_t TxReturned(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = LiveAdapter(adapter);
    return record != nullptr ? record->txReturned : 0;
}

bool WaitTxReturned(NETADAPTER adapter, std::uint64_t count, std::int64_t timeout) {
    return WaitUntil(
        [&] {
            AdapterRecord* record = LiveAdapter(adapter);
            return record != nullptr && record->txReturned >= count;
        },
        timeout);
}

void SetRxReturn(NETADAPTER adapter, RxReturn mode) {
    std::lock_guard lock(Lock());
    if (AdapterRecord* record = LiveAdapter(adapter)) record->rxReturn = mode;
}

std::vector<RxPacket> TakeRx(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = LiveAdapter(adapter);
    if (record == nullptr) return {};
    std::vector<RxPacket> taken(std::make_move_iterator(record->received.begin()),
                                std::make_move_iterator(record->received.end()));
    // Moving the packets out leaves emptied elements behind, so the container is cleared too.
    // Taking packets does not touch the held buffers; those go back through ReturnRxBuffer.
    record->received.clear();
    return taken;
}

// Counts the packets not yet taken, so a TakeRx in between lowers what this sees.
bool WaitRx(NETADAPTER adapter, std::size_t count, std::int64_t timeout) {
    return WaitUntil(
        [&] {
            AdapterRecord* record = LiveAdapter(adapter);
            return record != nullptr && record->received.size() >= count;
        },
        timeout);
}

bool ReturnRxBuffer(NETADAPTER adapter, NET_FRAGMENT_RETURN_CONTEXT_HANDLE returnContext) {
    PFN_NET_ADAPTER_RETURN_RX_BUFFER routine = nullptr;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr || !record->view.rx) return false;
        auto it = std::find(record->held.begin(), record->held.end(), returnContext);
        if (it == record->held.end()) return false;
        // Removed before the driver is called and under the lock, so if two threads return the
        // same context, one finds it and the other gets false.
        record->held.erase(it);
        routine = record->view.rx->EvtAdapterReturnRxBuffer;
    }
    routine(adapter, returnContext);
    return true;
}

std::size_t HeldRxBuffers(NETADAPTER adapter) {
    std::lock_guard lock(Lock());
    AdapterRecord* record = LiveAdapter(adapter);
    return record != nullptr ? record->held.size() : 0;
}

// Everything is checked against the live queues before the driver hears of it, so a bad key or
// table leaves the driver's scaling as it was.
NTSTATUS SetReceiveScaling(NETADAPTER adapter, std::span<const std::uint8_t> key, std::span<const ULONG> table) {
    NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES scaling{};
    std::vector<NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRY> entries;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr || !record->view.receiveScaling) return STATUS_NOT_SUPPORTED;
        scaling = *record->view.receiveScaling;
        if (key.size() > 40 || table.size() > scaling.IndirectionTableSize) return STATUS_INVALID_PARAMETER;
        // The position is the table index and the value a receive queue id. A table of 0, 1, 0
        // sends indexes 0 and 2 to queue 0 and index 1 to queue 1. A table shorter than the
        // declared size is accepted.
        for (ULONG index = 0; index < table.size(); ++index) {
            auto queue = QueueOf(*record, true, table[index]);
            if (queue == nullptr) return STATUS_INVALID_DEVICE_STATE;  // no such queue (or no data path)
            entries.push_back({queue->queue, index, STATUS_SUCCESS});
        }
    }
    // The order is enable, key, then table. The first failure is returned and the later calls are
    // not made.
    NTSTATUS status = scaling.EvtAdapterReceiveScalingEnable(adapter, scaling.ReceiveScalingHashTypes,
                                                             scaling.ReceiveScalingProtocolTypes);
    if (!NT_SUCCESS(status)) return status;
    const NET_ADAPTER_RECEIVE_SCALING_HASH_SECRET_KEY secret{key.data(), key.size()};
    status = scaling.EvtAdapterReceiveScalingSetHashSecretKey(adapter, &secret);
    if (!NT_SUCCESS(status)) return status;
    NET_ADAPTER_RECEIVE_SCALING_INDIRECTION_ENTRIES indirection{entries.data(), entries.size()};
    return scaling.EvtAdapterReceiveScalingSetIndirectionEntries(adapter, &indirection);
}

// Works with or without a data path, because it needs only the declared callback. The capabilities
// stay on record, so scaling can be set again and the next start makes the same number of receive
// queues.
NTSTATUS DisableReceiveScaling(NETADAPTER adapter) {
    EVT_NET_ADAPTER_RECEIVE_SCALING_DISABLE* disable = nullptr;
    {
        std::lock_guard lock(Lock());
        AdapterRecord* record = LiveAdapter(adapter);
        if (record == nullptr || !record->view.receiveScaling) return STATUS_NOT_SUPPORTED;
        disable = record->view.receiveScaling->EvtAdapterReceiveScalingDisable;
    }
    disable(adapter);
    return STATUS_SUCCESS;
}

}  // namespace plat::netadapter
