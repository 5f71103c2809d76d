// Packet queues: the objects a driver makes in its create-queue callbacks,
// their rings and extensions, and the execution context that makes every
// callback of one queue, one at a time, and checks after each what the
// driver did to the rings. Breaches of the ring contract are caught faults;
// the element concerned is not passed on.
#include "diag.h"
#include "mbbcx_state.h"
#include "queue_state.h"

#include <plat/clock.h>

#include <algorithm>
#include <map>
#include <utility>

namespace netcx {
namespace {

// The address is what counts, as it goes to PlatWdfCxObjectCreate with every queue object; the
// value is not read in this code.
int queueCookie;  // marks the framework objects that are packet queues
constexpr ULONG kDefaultRingElements = 128;
constexpr ULONG kMinimumRingElements = 8;
constexpr ULONG kMaximumRingElements = 1u << 16;
// Hang guard of a data path's end: a driver that keeps elements after its
// cancel gets this long (platform time) before the queue goes regardless.
constexpr std::int64_t kDrainBound = 300LL * 10'000'000;

// Maps each queue handle to its record. The entry holds a shared reference, so pointers handed out
// into the record (rings, extension arrays) stay good at least until QueueDispose erases the
// entry.
std::map<NETPACKETQUEUE, std::shared_ptr<QueueRecord>>& LiveQueues() {  // Lock() held
    static std::map<NETPACKETQUEUE, std::shared_ptr<QueueRecord>> queues;
    return queues;
}

// Runs when the framework object goes away. Erasing drops just the map's reference: an
// ExecutionContext still running holds its own, so the record outlives the entry if need be. A
// handle that never reached the map erases nothing.
void QueueDispose(WDFOBJECT object, PVOID) {
    std::lock_guard lock(Lock());
    LiveQueues().erase(static_cast<NETPACKETQUEUE>(object));
}

// Rounds the hint up to a power of two, which the index masks depend on: 0 gives 128, 5 gives 8,
// 200 gives 256, and 70000 stops at 65536. The upper bound also ends the loop before the shift
// could overflow.
ULONG RingElements(ULONG hint) {
    const ULONG wanted = hint == 0 ? kDefaultRingElements : hint;
    ULONG elements = kMinimumRingElements;
    while (elements < wanted && elements < kMaximumRingElements) elements <<= 1;
    return elements;
}

template <class Element>
void InitRing(NET_RING& ring, std::vector<Element>& storage, ULONG elements) {
    // The ring keeps a raw pointer to this storage, so the vector must not be resized afterwards.
    // The mask works as a modulo for powers of two alone: 128 elements give 127, and index 127 + 1
    // wraps to 0.
    storage.assign(elements, Element{});
    ring.NumberOfElements = elements;
    ring.ElementIndexMask = elements - 1;
    ring.ElementStride = sizeof(Element);
    ring.Buffer = reinterpret_cast<UCHAR*>(storage.data());
}

const char* Direction(const QueueRecord& record) { return record.rx ? "RX" : "TX"; }

template <class Init>
NTSTATUS CreateQueue(Init* init, PWDF_OBJECT_ATTRIBUTES attributes, const NET_PACKET_QUEUE_CONFIG* config,
                     NETPACKETQUEUE* queue, const char* function) {
    if (init == nullptr || init->record == nullptr || queue == nullptr) {
        Fault("%s: a NULL init or out pointer", function);
        return STATUS_INVALID_PARAMETER;
    }
    // One init makes one queue. The flag is set after the object exists, so a call that failed
    // earlier may be repeated with the same init.
    if (init->created) {
        Fault("%s: the init was used already", function);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // EvtStart and EvtStop are not demanded here because the execution context tests both for null
    // before calling them; the three callbacks checked are called without a test.
    if (config == nullptr || config->Size != sizeof(*config) || config->EvtAdvance == nullptr ||
        config->EvtSetNotificationEnabled == nullptr || config->EvtCancel == nullptr) {
        Fault("%s: the configuration needs its size, an advance, a notification and a cancel callback", function);
        return STATUS_INVALID_PARAMETER;
    }
    QueueRecord& record = *init->record;
    WDFOBJECT object = nullptr;
    const NTSTATUS status = PlatWdfCxObjectCreate(record.adapter, attributes, QueueDispose, &queueCookie, &object);
    if (!NT_SUCCESS(status)) return status;
    // Handle and configuration go into the record before it enters the map, so whoever finds it
    // through FindQueue sees both filled in.
    record.queue = static_cast<NETPACKETQUEUE>(object);
    record.config = *config;
    init->created = true;
    {
        std::lock_guard lock(Lock());
        LiveQueues()[record.queue] = init->record;
    }
    *queue = record.queue;
    return STATUS_SUCCESS;
}

// The returned pointer leads into the record and is used after Lock() is released; it is good for
// as long as the queue object lives.
const NET_RING_COLLECTION* RingCollection(NETPACKETQUEUE queue, bool rx, const char* function) {
    std::lock_guard lock(Lock());
    auto record = FindQueue(queue, rx, function);
    return record ? &record->rings : nullptr;
}

void GetExtension(NETPACKETQUEUE queue, bool rx, const NET_EXTENSION_QUERY* query, NET_EXTENSION* extension,
                  const char* function) {
    // A malformed call leaves the caller's extension untouched. Past this check it is cleared
    // first, so an unknown queue or an extension that is not carried reads as disabled.
    if (extension == nullptr || query == nullptr || query->Size != sizeof(*query) || query->Name == nullptr) {
        Fault("%s: a NULL extension or a malformed query", function);
        return;
    }
    *extension = {};
    std::lock_guard lock(Lock());
    auto record = FindQueue(queue, rx, function);
    if (record == nullptr) return;
    const std::u16string name(query->Name);
    // Name, version and type must all match; a known name with another version counts as not
    // carried.
    const auto is = [&](const WCHAR* known, ULONG version, NET_EXTENSION_TYPE type) {
        return name == known && query->Version == version && query->Type == type;
    };
    // Each answer is a base address and a stride into one of the record's side arrays. These have
    // as many entries as the rings, so the driver finds an element's extension under that
    // element's own ring index.
    if (is(NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME, NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1,
           NetExtensionTypeFragment)) {
        *extension = {reinterpret_cast<UCHAR*>(record->addresses.data()), sizeof(NET_FRAGMENT_VIRTUAL_ADDRESS), TRUE};
    } else if (record->carriesReturnContext &&
               is(NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME, NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1,
                  NetExtensionTypeFragment)) {
        *extension = {reinterpret_cast<UCHAR*>(record->returnContexts.data()), sizeof(NET_FRAGMENT_RETURN_CONTEXT),
                      TRUE};
    } else if (record->carriesChecksum &&
               is(NET_PACKET_EXTENSION_CHECKSUM_NAME, NET_PACKET_EXTENSION_CHECKSUM_VERSION_1, NetExtensionTypePacket)) {
        *extension = {reinterpret_cast<UCHAR*>(record->checksums.data()), sizeof(NET_PACKET_CHECKSUM), TRUE};
    } else {
        return;  // the queue does not carry it: Enabled stays FALSE
    }
    // Reached for granted queries alone. Asking twice for the same extension adds its name twice.
    record->extensions.push_back(name);
}

void Notify(NETPACKETQUEUE queue, bool rx, const char* function) {
    std::shared_ptr<QueueRecord> record;
    {
        // Lock() covers the lookup alone and is released before the record's mutex is taken, so
        // the two are not nested. The shared reference keeps the record alive for the rest of the
        // call, even if the queue is disposed meanwhile.
        std::lock_guard lock(Lock());
        record = FindQueue(queue, rx, function);
    }
    if (record == nullptr) return;
    {
        std::lock_guard guard(record->mutex);
        record->notified = true;
    }
    // The flag is set before the event, so a context woken by it finds the reason. Several
    // notifications may merge into one wake-up, which is enough because the loop advances until
    // nothing moves.
    KeSetEvent(&record->wake, 0, FALSE);
}

// One queue's execution context: a thread of its own that makes all of the
// queue's callbacks, so that they never overlap.
class ExecutionContext {
public:
    // Reads through r_, since the parameter is already moved from at that point. This relies on r_
    // being declared before q_.
    explicit ExecutionContext(std::shared_ptr<QueueRecord> record) : r_(std::move(record)), q_(*r_) {}

    // Blocks its thread for the queue's whole life. Each round reads the flags, advances, and
    // sleeps after an advance with notification armed has moved nothing. A receive ring is filled
    // before the first advance, so the driver has slots to work with from the start.
    void Run() {
        if (q_.config.EvtStart != nullptr) q_.config.EvtStart(q_.queue);
        if (q_.rx) PostRxSlots();
        for (;;) {
            bool ending = false;
            bool woken = false;
            {
                std::lock_guard guard(q_.mutex);
                ending = q_.ending;
                // The single | is deliberate in effect: both exchanges must run. With || a set
                // posted would skip the second one and leave notified standing for another round.
                woken = std::exchange(q_.posted, false) | std::exchange(q_.notified, false);
            }
            if (ending) break;
            if (armed_ && woken) SetNotification(false);
            if (AdvanceOnce() || ArmedAdvance()) continue;
            // The event stays signalled until a wait consumes it, so a signal that arrives between
            // reading the flags and this line makes the wait return at once instead of being lost.
            KeWaitForSingleObject(&q_.wake, Executive, KernelMode, FALSE, nullptr);
        }
        End();
    }

private:
    // The two indexes of each ring that the driver moves. EndIndex is left out because the host
    // moves it, in StageTx and PostRing.
    struct Indexes {
        ULONG packetBegin;
        ULONG packetNext;
        ULONG fragmentBegin;
        ULONG fragmentNext;
    };

    Indexes Snapshot() const {
        return {q_.packetRing.BeginIndex, q_.packetRing.NextIndex, q_.fragmentRing.BeginIndex,
                q_.fragmentRing.NextIndex};
    }

    // armed_ mirrors what the driver was last told, and is set before the callback runs.
    void SetNotification(bool enabled) {
        armed_ = enabled;
        q_.config.EvtSetNotificationEnabled(q_.queue, enabled ? TRUE : FALSE);
    }

    // One advance: the host's staged packets into the ring first (unless the
    // data path ends), then the driver. Whether anything moved.
    bool AdvanceOnce() {
        // Staging moves EndIndex, which a snapshot does not show, so it is remembered separately;
        // otherwise a round that handed over new packets could pass for an idle one.
        bool moved = !ending_ && !q_.rx && StageTx();
        const Indexes before = Snapshot();
        q_.config.EvtAdvance(q_.queue);
        // AfterDriver stands first so that it runs in every case; with the operands swapped, a
        // staged packet would skip the ring checks and the harvest.
        return AfterDriver(before) || moved;
    }

    // Nothing moved: arm notification and advance once more, so that work the
    // driver found between its last look and the arming is not left waiting.
    bool ArmedAdvance() {
        // Already armed means that the second look has been taken, so the caller may go to sleep.
        if (armed_) return false;
        SetNotification(true);
        if (!AdvanceOnce()) return false;
        // Work turned up after arming: the loop is busy again and needs no notification until the
        // next idle moment.
        SetNotification(false);
        return true;
    }

    void End() {
        // Must be set before the callbacks below: it keeps StageTx from adding packets and
        // AfterDriver from refilling the receive ring, without which the rings could not run
        // empty.
        ending_ = true;  // nothing more goes to the driver
        if (q_.config.EvtStop != nullptr) q_.config.EvtStop(q_.queue);
        armed_ = false;  // stopping ends the arming
        // Cancel may hand elements back directly, so it is bracketed by snapshot and AfterDriver
        // just like an advance; what it returns is checked and harvested the same way.
        const Indexes before = Snapshot();
        q_.config.EvtCancel(q_.queue);
        AfterDriver(before);
        // The wait below counts in units of 100 ns, so the bound of 3,000,000,000 comes to 300
        // seconds. The deadline is fixed once, and progress by the driver does not extend it.
        const std::int64_t deadline = plat::clock::Now() + kDrainBound;
        while (!Drained()) {
            if (AdvanceOnce() || ArmedAdvance()) continue;
            const std::int64_t remaining = deadline - plat::clock::Now();
            LARGE_INTEGER wait;
            // A negative value makes the wait relative. Time already used up is caught by the test
            // before the wait, since a positive value would be taken as an absolute time.
            wait.QuadPart = -remaining;
            if (remaining <= 0 ||
                KeWaitForSingleObject(&q_.wake, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT) {
                Fault("%s queue %u of adapter %p: the driver kept %u packets and %u fragments after its cancel",
                      Direction(q_), q_.id, static_cast<void*>(q_.adapter), Owned(q_.packetRing),
                      Owned(q_.fragmentRing));
                break;
            }
            // Unlike in Run, any wake-up disarms, whatever flag caused it. The next idle round
            // then arms anew and takes its second look.
            if (armed_) SetNotification(false);
        }
        // What never reached the driver waits for the adapter's next data path.
        std::deque<plat::netadapter::TxPacket> unsent;
        {
            std::lock_guard guard(q_.mutex);
            // The record's mutex is released before Lock() is taken. The packets go in front of
            // those already waiting and keep their order; if the adapter is gone they are dropped
            // with this local.
            unsent.swap(q_.staged);
        }
        std::lock_guard lock(Lock());
        if (AdapterRecord* adapter = LiveAdapter(q_.adapter))
            adapter->txWaiting.insert(adapter->txWaiting.begin(), unsent.begin(), unsent.end());
    }

    // Counts from BeginIndex up to EndIndex, modulo the ring size. Equal indexes mean empty, so a
    // ring of 128 holds at most 127 elements.
    static ULONG Owned(const NET_RING& ring) { return NetRingGetRangeCount(&ring, ring.BeginIndex, ring.EndIndex); }
    bool Drained() const { return Owned(q_.packetRing) == 0 && Owned(q_.fragmentRing) == 0; }

    // BeginIndex may only move forward within what the driver owned.
    bool CheckRing(NET_RING& ring, ULONG before, const char* name) {
        // With mask 127, an old BeginIndex of 120 and EndIndex 4, the driver owned 12 elements. A
        // new BeginIndex of 2 is 10 steps on and passes; 10 is 18 steps on and faults. An index
        // above the mask is tested by itself, because the count masks its result and would hide
        // it.
        const ULONG mask = ring.ElementIndexMask;
        if (ring.BeginIndex > mask ||
            NetRingGetRangeCount(&ring, before, ring.BeginIndex) > NetRingGetRangeCount(&ring, before, ring.EndIndex)) {
            Fault("%s queue %u of adapter %p: %s BeginIndex %u moved past EndIndex %u (it was %u)", Direction(q_),
                  q_.id, static_cast<void*>(q_.adapter), name, ring.BeginIndex, ring.EndIndex, before);
            // Putting the old index back makes this ring look unmoved, so the harvest takes
            // nothing from it.
            ring.BeginIndex = before;
            return false;
        }
        return true;
    }

    bool AfterDriver(const Indexes& before) {
        // The order matters. The checks may correct BeginIndex, so the second snapshot comes after
        // them; the harvest reads the returned elements, so it must finish before PostRxSlots
        // clears them for the driver.
        CheckRing(q_.packetRing, before.packetBegin, "packet");
        CheckRing(q_.fragmentRing, before.fragmentBegin, "fragment");
        const Indexes after = Snapshot();
        if (q_.rx) {
            HarvestRx(before, after);
            if (!ending_) PostRxSlots();
        } else {
            HarvestTx(before, after);
        }
        // A moved NextIndex counts as progress too: the driver has taken elements up, even if it
        // has returned none yet.
        return after.packetBegin != before.packetBegin || after.packetNext != before.packetNext ||
               after.fragmentBegin != before.fragmentBegin || after.fragmentNext != before.fragmentNext;
    }

    // ---- transmit

    bool StageTx() {
        NET_RING& packets = q_.packetRing;
        NET_RING& fragments = q_.fragmentRing;
        ULONG staged = 0;
        // Held while packets are taken from the staged queue, and released before Lock() is taken
        // for the counters.
        std::unique_lock guard(q_.mutex);
        while (!q_.staged.empty()) {
            const plat::netadapter::TxPacket& packet = q_.staged.front();
            const ULONG count = static_cast<ULONG>(packet.fragments.size());
            // A packet goes in whole or not at all. With 128 elements and 125 fragments owned, one
            // of two fragments fits (127), while one of three (128) stops the loop and keeps its
            // place at the front.
            if (Owned(packets) == packets.ElementIndexMask || Owned(fragments) + count > fragments.ElementIndexMask)
                break;  // the rest waits for room
            NET_PACKET& element = *NetRingGetPacketAtIndex(&packets, packets.EndIndex);
            element = {};
            // The packet names its first fragment by the index the loop below is about to fill;
            // later fragments follow in ring order and may wrap.
            element.FragmentIndex = fragments.EndIndex;
            element.FragmentCount = static_cast<USHORT>(count);
            element.Ignore = packet.ignore ? 1 : 0;
            for (const auto& bytes : packet.fragments) {
                const ULONG index = fragments.EndIndex;
                // The bytes are copied into a buffer tied to the fragment's slot, because the
                // staged packet is popped below while the driver still needs them.
                q_.buffers[index] = bytes;
                *NetRingGetFragmentAtIndex(&fragments, index) = {bytes.size(), bytes.size(), 0};
                q_.addresses[index].VirtualAddress = q_.buffers[index].data();
                fragments.EndIndex = NetRingIncrementIndex(&fragments, index);
            }
            if (q_.carriesChecksum) {
                NET_PACKET_CHECKSUM& checksum = q_.checksums[packets.EndIndex];
                // The slot is reused, so it is cleared before the two requests are written. It
                // shares the packet's index and must be filled before EndIndex moves on.
                checksum = {};
                checksum.Layer3 = packet.offloadIpChecksum ? NetPacketTxChecksumActionRequired : 0;
                checksum.Layer4 = packet.offloadL4Checksum ? NetPacketTxChecksumActionRequired : 0;
            }
            packets.EndIndex = NetRingIncrementIndex(&packets, packets.EndIndex);
            q_.staged.pop_front();
            ++staged;
        }
        guard.unlock();
        if (staged == 0) return false;
        {
            std::lock_guard lock(Lock());
            if (AdapterRecord* adapter = LiveAdapter(q_.adapter)) adapter->txPosted += staged;
        }
        NotifyWaiters();
        return true;
    }

    void HarvestTx(const Indexes& before, const Indexes& after) {
        // Swapping with an empty vector frees the memory at once, where clear() would keep the
        // capacity. It covers the fragments the driver has just given up, whether or not their
        // packet has come back too.
        for (ULONG i = before.fragmentBegin; i != after.fragmentBegin; i = NetRingIncrementIndex(&q_.fragmentRing, i))
            std::vector<std::uint8_t>().swap(q_.buffers[i]);
        const ULONG returned = NetRingGetRangeCount(&q_.packetRing, before.packetBegin, after.packetBegin);
        if (returned == 0) return;
        TxPowerChange power;
        {
            std::lock_guard lock(Lock());
            if (AdapterRecord* adapter = LiveAdapter(q_.adapter)) {
                // The count is taken before txReturned grows, so that TxOutstandingChanged can
                // compare old with new. The resulting change is applied once the lock is released.
                const std::uint64_t outstanding = TxOutstanding(*adapter);
                adapter->txReturned += returned;
                power = TxOutstandingChanged(*adapter, outstanding);
            }
        }
        ApplyTxPower(power);
        NotifyWaiters();
    }

    // ---- receive

    // Every element the host has back goes to the driver again: the ring stays full.
    void PostRxSlots() {
        PostRing(q_.packetRing, [&](ULONG index) { *NetRingGetPacketAtIndex(&q_.packetRing, index) = {}; });
        PostRing(q_.fragmentRing, [&](ULONG index) {
            NET_FRAGMENT& fragment = *NetRingGetFragmentAtIndex(&q_.fragmentRing, index);
            fragment = {};
            // Clears the handle left from the slot's last use, so that ReadRxPacket can tell when
            // the driver attached none this time.
            q_.returnContexts[index].Handle = nullptr;
            if (q_.carriesReturnContext) {  // the driver attaches its own buffers
                // An old address must not survive either: a fragment that comes back with data but
                // no address is then caught as a fault.
                q_.addresses[index].VirtualAddress = nullptr;
                return;
            }
            // Storage comes first and the address after it, as assign may move the buffer.
            // Capacity is set in this mode alone; with driver buffers it starts at zero.
            q_.buffers[index].assign(q_.maximumFrameSize, 0);
            q_.addresses[index].VirtualAddress = q_.buffers[index].data();
            fragment.Capacity = q_.maximumFrameSize;
        });
    }

    template <class Reset>
    static void PostRing(NET_RING& ring, Reset reset) {
        // The slot just before BeginIndex stays free, so that a full ring differs from an empty
        // one. With mask 127 and BeginIndex 5, EndIndex stops at 4, leaving the driver 127
        // elements.
        const ULONG last = (ring.BeginIndex + ring.ElementIndexMask) & ring.ElementIndexMask;
        for (; ring.EndIndex != last; ring.EndIndex = NetRingIncrementIndex(&ring, ring.EndIndex)) reset(ring.EndIndex);
    }

    // The fragments of one indicated packet as the host reads them; false
    // (with a fault) when the driver broke the contract.
    bool ReadRxPacket(const NET_PACKET& packet, const Indexes& before, const Indexes& after,
                      plat::netadapter::RxPacket& out, std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>& contexts) {
        NET_RING& ring = q_.fragmentRing;
        // The packet's fragments must lie within those handed back in this same step. If the
        // fragment BeginIndex went from 10 to 14, four were handed back: a packet at 12 with two
        // fragments fits (2 + 2), one with three (2 + 3) does not.
        const ULONG handed = NetRingGetRangeCount(&ring, before.fragmentBegin, after.fragmentBegin);
        if (packet.FragmentCount == 0 || packet.FragmentIndex > ring.ElementIndexMask ||
            NetRingGetRangeCount(&ring, before.fragmentBegin, packet.FragmentIndex) + packet.FragmentCount > handed) {
            Fault("RX queue %u of adapter %p: a packet names fragments %u+%u the driver did not hand back", q_.id,
                  static_cast<void*>(q_.adapter), packet.FragmentIndex, packet.FragmentCount);
            return false;
        }
        // A bad fragment does not end the loop. Later ones are still visited, so that their return
        // contexts are collected and the caller can give back the buffers of a dropped packet.
        bool sound = true;
        for (ULONG k = 0; k < packet.FragmentCount; ++k) {
            const ULONG index = NetRingAdvanceIndex(&ring, packet.FragmentIndex, k);
            const NET_FRAGMENT& fragment = *NetRingGetFragmentAtIndex(&ring, index);
            const auto* bytes = static_cast<const std::uint8_t*>(q_.addresses[index].VirtualAddress);
            if (q_.carriesReturnContext) {
                NET_FRAGMENT_RETURN_CONTEXT_HANDLE context = q_.returnContexts[index].Handle;
                if (context == nullptr) {
                    Fault("RX queue %u of adapter %p: fragment %u without a return context", q_.id,
                          static_cast<void*>(q_.adapter), index);
                    sound = false;
                } else {
                    contexts.push_back(context);
                }
            }
            // Subtracting after the Offset test avoids a sum that could wrap. With Capacity 2048
            // and Offset 64, a ValidLength of 1984 passes and 1985 faults.
            if (fragment.Offset > fragment.Capacity || fragment.ValidLength > fragment.Capacity - fragment.Offset) {
                Fault("RX queue %u of adapter %p: fragment %u Offset %llu + ValidLength %llu above Capacity %llu",
                      q_.id, static_cast<void*>(q_.adapter), index, static_cast<unsigned long long>(fragment.Offset),
                      static_cast<unsigned long long>(fragment.ValidLength),
                      static_cast<unsigned long long>(fragment.Capacity));
                sound = false;
            } else if (bytes == nullptr && fragment.ValidLength != 0) {
                Fault("RX queue %u of adapter %p: fragment %u without a virtual address", q_.id,
                      static_cast<void*>(q_.adapter), index);
                sound = false;
            } else if (sound && fragment.ValidLength != 0) {
                // Appending joins the fragments into one contiguous frame and copies the bytes
                // out, so the slots can be posted again afterwards.
                out.bytes.insert(out.bytes.end(), bytes + fragment.Offset, bytes + fragment.Offset + fragment.ValidLength);
            }
        }
        return sound;
    }

    // Works in stages: read the returned packets without Lock(), sort their contexts into held and
    // given back under it, call the driver without it, then publish the packets under it again.
    void HarvestRx(const Indexes& before, const Indexes& after) {
        std::vector<plat::netadapter::RxPacket> taken;
        std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> giveBack;  // returned to the driver right away
        bool hold = false;
        std::vector<std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>> kept;
        for (ULONG i = before.packetBegin; i != after.packetBegin; i = NetRingIncrementIndex(&q_.packetRing, i)) {
            const NET_PACKET& packet = *NetRingGetPacketAtIndex(&q_.packetRing, i);
            if (packet.Ignore) continue;
            plat::netadapter::RxPacket out;
            out.queueId = q_.id;
            std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> contexts;
            if (!ReadRxPacket(packet, before, after, out, contexts)) {
                giveBack.insert(giveBack.end(), contexts.begin(), contexts.end());  // dropped: its buffers go back
                continue;
            }
            if (q_.carriesChecksum) {
                out.checksumLayer3 = q_.checksums[i].Layer3;
                out.checksumLayer4 = q_.checksums[i].Layer4;
            }
            // The packet shows its first context alone, while kept carries all of them for holding
            // or returning.
            out.returnContext = contexts.empty() ? nullptr : contexts.front();
            taken.push_back(std::move(out));
            kept.push_back(std::move(contexts));
        }
        if (taken.empty() && giveBack.empty()) return;
        {
            std::lock_guard lock(Lock());
            AdapterRecord* adapter = LiveAdapter(q_.adapter);
            // If the adapter is no longer live, hold is false and the buffers go straight back to
            // the driver.
            hold = adapter != nullptr && adapter->rxReturn == plat::netadapter::RxReturn::Hold;
            for (auto& contexts : kept) {
                for (NET_FRAGMENT_RETURN_CONTEXT_HANDLE context : contexts) {
                    // held grows within this loop, so a context repeated inside one batch is found
                    // as well. The repeat is neither held a second time nor given back while the
                    // host has it.
                    if (adapter != nullptr && std::find(adapter->held.begin(), adapter->held.end(), context) !=
                                                  adapter->held.end()) {
                        Fault("RX queue %u of adapter %p: return context %p indicated again while the host holds it",
                              q_.id, static_cast<void*>(q_.adapter), context);
                        continue;
                    }
                    if (hold) adapter->held.push_back(context);
                    else giveBack.push_back(context);
                }
            }
        }
        // Buffers given back at once are back before the host's waiters see the packets.
        for (NET_FRAGMENT_RETURN_CONTEXT_HANDLE context : giveBack) q_.returnRxBuffer(q_.adapter, context);
        {
            std::lock_guard lock(Lock());
            // The adapter is looked up anew because the lock was released for the driver's
            // callbacks, and it may have gone in between.
            if (AdapterRecord* adapter = LiveAdapter(q_.adapter))
                for (auto& packet : taken) adapter->received.push_back(std::move(packet));
        }
        NotifyWaiters();
    }

    std::shared_ptr<QueueRecord> r_;
    QueueRecord& q_;
    bool armed_ = false;
    bool ending_ = false;
};

}  // namespace

// The caller must hold Lock(), since the map is read here. A live queue of the other direction is
// refused like an unknown handle, so a transmit call cannot reach a receive record.
std::shared_ptr<QueueRecord> FindQueue(NETPACKETQUEUE queue, bool rx, const char* function) {
    auto it = LiveQueues().find(queue);
    if (it == LiveQueues().end() || it->second->rx != rx) {
        Fault("%s: %p is not a live %s queue", function, static_cast<void*>(queue), rx ? "receive" : "transmit");
        return nullptr;
    }
    return it->second;
}

// Builds all of a queue's memory before the driver's object exists. The adapter's view must have
// the part for the chosen direction, as it is read without a test.
std::shared_ptr<QueueRecord> MakeQueueRecord(const AdapterRecord& adapter, bool rx, ULONG id) {
    auto record = std::make_shared<QueueRecord>();
    record->adapter = adapter.adapter;
    record->rx = rx;
    record->id = id;
    // The fragment hint sizes both rings and all side arrays alike, so any valid ring index is
    // valid in each of them.
    const ULONG elements = RingElements(rx ? adapter.view.rx->FragmentRingNumberOfElementsHint
                                           : adapter.view.tx->FragmentRingNumberOfElementsHint);
    InitRing(record->packetRing, record->packets, elements);
    InitRing(record->fragmentRing, record->fragments, elements);
    // The collection points into the record itself, so the record must stay where it is and be
    // shared, not copied.
    record->rings.Rings[NetRingTypePacket] = &record->packetRing;
    record->rings.Rings[NetRingTypeFragment] = &record->fragmentRing;
    record->addresses.assign(elements, {});
    record->returnContexts.assign(elements, {});
    record->checksums.assign(elements, {});
    record->buffers.resize(elements);
    record->carriesChecksum = adapter.view.checksum.has_value();
    if (rx) {
        record->carriesReturnContext = adapter.view.rx->AllocationMode == NetRxFragmentBufferAllocationModeDriver;
        record->returnRxBuffer = adapter.view.rx->EvtAdapterReturnRxBuffer;
        record->maximumFrameSize = adapter.view.rx->MaximumFrameSize;
    }
    // A synchronization event resets itself when a wait is satisfied, so each signal lets the one
    // waiting thread through once.
    KeInitializeEvent(&record->wake, SynchronizationEvent, FALSE);
    return record;
}

// Returns after the data path has ended and drained, or the drain bound has passed, so it needs a
// thread of its own.
void RunQueue(std::shared_ptr<QueueRecord> record) { ExecutionContext(std::move(record)).Run(); }

}  // namespace netcx

using namespace netcx;

NTSTATUS NetTxQueueCreate(NETTXQUEUE_INIT* queueInit, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* configuration, NETPACKETQUEUE* queue) {
    return CreateQueue(queueInit, queueAttributes, configuration, queue, "NetTxQueueCreate");
}

NTSTATUS NetRxQueueCreate(NETRXQUEUE_INIT* queueInit, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* configuration, NETPACKETQUEUE* queue) {
    return CreateQueue(queueInit, queueAttributes, configuration, queue, "NetRxQueueCreate");
}

ULONG NetTxQueueInitGetQueueId(NETTXQUEUE_INIT* queueInit) {
    if (queueInit == nullptr || queueInit->record == nullptr) {
        Fault("NetTxQueueInitGetQueueId: a NULL init");
        // Zero can also be a real queue id, so the fault is the one sign of a bad init.
        return 0;
    }
    return queueInit->record->id;
}

ULONG NetRxQueueInitGetQueueId(NETRXQUEUE_INIT* queueInit) {
    if (queueInit == nullptr || queueInit->record == nullptr) {
        Fault("NetRxQueueInitGetQueueId: a NULL init");
        return 0;
    }
    return queueInit->record->id;
}

const NET_RING_COLLECTION* NetTxQueueGetRingCollection(NETPACKETQUEUE queue) {
    return RingCollection(queue, false, "NetTxQueueGetRingCollection");
}

const NET_RING_COLLECTION* NetRxQueueGetRingCollection(NETPACKETQUEUE queue) {
    return RingCollection(queue, true, "NetRxQueueGetRingCollection");
}

void NetTxQueueGetExtension(NETPACKETQUEUE queue, const NET_EXTENSION_QUERY* query, NET_EXTENSION* extension) {
    GetExtension(queue, false, query, extension, "NetTxQueueGetExtension");
}

void NetRxQueueGetExtension(NETPACKETQUEUE queue, const NET_EXTENSION_QUERY* query, NET_EXTENSION* extension) {
    GetExtension(queue, true, query, extension, "NetRxQueueGetExtension");
}

// Does no ring work itself: it leaves a flag and wakes the queue's own thread, which makes the
// next advance. The driver may therefore call it from a thread other than the queue's.
void NetTxQueueNotifyMoreCompletedPacketsAvailable(NETPACKETQUEUE queue) {
    Notify(queue, false, "NetTxQueueNotifyMoreCompletedPacketsAvailable");
}

void NetRxQueueNotifyMoreReceivedPacketsAvailable(NETPACKETQUEUE queue) {
    Notify(queue, true, "NetRxQueueNotifyMoreReceivedPacketsAvailable");
}
