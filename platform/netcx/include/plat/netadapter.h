// The operating system's side of the network adapter extension, for tests
// and the main program: what each adapter's driver declared, and the
// host's changes to its offloads.
#pragma once

#include <netadapter/netadaptercx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat::netadapter {

struct AdapterView {
    WDFDEVICE device = nullptr;
    ULONG sessionId = 0;
    bool started = false;
    std::optional<NET_ADAPTER_LINK_LAYER_CAPABILITIES> linkLayer;
    ULONG mtu = 0;
    std::optional<NET_ADAPTER_LINK_LAYER_ADDRESS> permanentAddress;
    std::optional<NET_ADAPTER_LINK_LAYER_ADDRESS> currentAddress;
    std::optional<NET_ADAPTER_TX_CAPABILITIES> tx;
    std::optional<NET_ADAPTER_RX_CAPABILITIES> rx;
    std::optional<NET_ADAPTER_OFFLOAD_CHECKSUM_CAPABILITIES> checksum;
    std::optional<NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES> wakeMediaChange;
    std::optional<NET_ADAPTER_WAKE_BITMAP_CAPABILITIES> wakeBitmap;
    std::optional<NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES> wakePacketFilter;
    std::optional<NET_ADAPTER_RECEIVE_SCALING_CAPABILITIES> receiveScaling;
    // The last data-path start: STATUS_SUCCESS, the first failure of a
    // create-queue callback, or STATUS_PENDING while none was tried.
    NTSTATUS datapathStatus = STATUS_PENDING;
    ULONG datapathStarts = 0;  // data paths started (queues made) so far
};
// The adapter as its driver declared it; nothing once it is gone.
std::optional<AdapterView> View(NETADAPTER adapter);
// The device's live adapters, oldest first.
std::vector<NETADAPTER> AdaptersOf(WDFDEVICE device);

// The host offloads these checksums from now on: the driver's set-checksum
// callback is told, limited to what it offered. FALSE when the adapter is
// gone or offers no checksum offload.
bool SetChecksumOffload(NETADAPTER adapter, bool ipv4, bool tcp, bool udp);

// ---- the data path: the adapter's queues exist while its device is in D0
// (made at the end of each power-up, or at NetAdapterStart in D0, and gone
// before each D0 exit).
struct QueueView {
    NETPACKETQUEUE queue = nullptr;
    bool rx = false;
    ULONG id = 0;
    ULONG packetElements = 0;  // ring sizes
    ULONG fragmentElements = 0;
    std::vector<std::u16string> extensions;  // the driver asked for and got, in order
};
std::vector<QueueView> Queues(NETADAPTER adapter);
// Waits until the adapter's data path is up with its queues (false after `timeout`, 100 ns).
bool WaitDatapath(NETADAPTER adapter, std::int64_t timeout);

// Transmit: the host posts packets (each of one or more fragments) on TX
// queue `queueId`; they are the driver's from then until it hands them back.
// While any is outstanding the adapter holds a power reference on its
// device: packets posted while the device idles (queue 0) bring it back and
// wait for the new data path; those still waiting when the adapter goes are dropped.
struct TxPacket {
    std::vector<std::vector<std::uint8_t>> fragments;
    // The host leaves the layer-3 / layer-4 checksums to the offload.
    bool offloadIpChecksum = false;
    bool offloadL4Checksum = false;
    bool ignore = false;  // the packet's Ignore bit: it carries nothing to send
};
// Packets taken (they enter the ring as it has room); 0 without such a
// queue or a started adapter.
std::size_t PostTx(NETADAPTER adapter, ULONG queueId, std::span<const TxPacket> packets);
// Waits until `count` packets in all reached the drivers' TX rings.
bool WaitTxPosted(NETADAPTER adapter, std::uint64_t count, std::int64_t timeout);
// Packets the driver handed back so far on the adapter's TX queues (this data path and earlier ones).
std::uint64_t TxReturned(NETADAPTER adapter);
bool WaitTxReturned(NETADAPTER adapter, std::uint64_t count, std::int64_t timeout);

// Receive: what the driver indicated, as the host took it.
struct RxPacket {
    ULONG queueId = 0;
    std::vector<std::uint8_t> bytes;  // the fragments' valid bytes
    UCHAR checksumLayer3 = 0;  // NET_PACKET_RX_CHECKSUM_EVALUATION, when the queue carries the extension
    UCHAR checksumLayer4 = 0;
    NET_FRAGMENT_RETURN_CONTEXT_HANDLE returnContext = nullptr;  // driver-allocated buffers only
};
// How the host gives driver-allocated buffers back: as soon as it took the
// packet (the default), or when the test says so (ReturnRxBuffer).
enum class RxReturn { AtOnce, Hold };
void SetRxReturn(NETADAPTER adapter, RxReturn mode);
// Takes the packets indicated so far (oldest first).
std::vector<RxPacket> TakeRx(NETADAPTER adapter);
bool WaitRx(NETADAPTER adapter, std::size_t count, std::int64_t timeout);
// Gives one held buffer back (from the calling thread); false when the host does not hold it.
bool ReturnRxBuffer(NETADAPTER adapter, NET_FRAGMENT_RETURN_CONTEXT_HANDLE returnContext);
std::size_t HeldRxBuffers(NETADAPTER adapter);

// Receive scaling as the host sets it: enabled with `key`, and `table`
// naming an RX queue id per indirection entry. The driver's status.
NTSTATUS SetReceiveScaling(NETADAPTER adapter, std::span<const std::uint8_t> key, std::span<const ULONG> table);
NTSTATUS DisableReceiveScaling(NETADAPTER adapter);

// ---- wake: bitmap patterns the host adds for an adapter and the reasons reported.
// STATUS_NOT_SUPPORTED without bitmap capabilities; STATUS_INVALID_PARAMETER
// for a pattern above the declared size or a mask that does not cover it
// (one bit per pattern byte); STATUS_INSUFFICIENT_RESOURCES beyond the
// declared count; else what the device's preview callback answers (the
// pattern is kept only when it accepts).
NTSTATUS AddWakePattern(NETADAPTER adapter, ULONG id, std::span<const std::uint8_t> pattern,
                        std::span<const std::uint8_t> mask);
bool RemoveWakePattern(NETADAPTER adapter, ULONG id);
struct WakeReason {
    bool packet = false;  // else a media change
    ULONG patternId = 0;
    std::vector<std::uint8_t> saved;  // the packet bytes reported
    SIZE_T originalSize = 0;
    NET_IF_MEDIA_CONNECT_STATE mediaState = MediaConnectStateUnknown;
};
std::vector<WakeReason> WakeReasons(NETADAPTER adapter);

}  // namespace plat::netadapter
