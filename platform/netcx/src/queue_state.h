// The network adapter extension's packet queues: each queue's rings, the
// extensions it carries, what the host staged for it, and its execution
// context (one thread that makes every callback of the queue).
#pragma once

#include "adapter_state.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netcx {

struct QueueRecord {
    NETPACKETQUEUE queue = nullptr;
    NETADAPTER adapter = nullptr;
    bool rx = false;
    ULONG id = 0;
    NET_PACKET_QUEUE_CONFIG config{};

    // Rings and extensions: written by the host side only on the execution
    // context, between the driver's callbacks.
    NET_RING packetRing{};
    NET_RING fragmentRing{};
    NET_RING_COLLECTION rings{};
    std::vector<NET_PACKET> packets;
    std::vector<NET_FRAGMENT> fragments;
    std::vector<NET_FRAGMENT_VIRTUAL_ADDRESS> addresses;
    std::vector<NET_FRAGMENT_RETURN_CONTEXT> returnContexts;
    std::vector<NET_PACKET_CHECKSUM> checksums;
    bool carriesReturnContext = false;  // receive buffers the driver allocates
    bool carriesChecksum = false;       // the adapter offers checksum offload
    std::vector<std::vector<std::uint8_t>> buffers;  // per fragment: the host's bytes (TX, RX system-allocated)
    PFN_NET_ADAPTER_RETURN_RX_BUFFER returnRxBuffer = nullptr;
    SIZE_T maximumFrameSize = 0;

    // Guarded by Lock().
    std::vector<std::u16string> extensions;  // given to the driver

    // Guarded by `mutex`: what wakes the execution context.
    std::mutex mutex;
    std::deque<plat::netadapter::TxPacket> staged;
    bool posted = false;    // the host staged work
    bool notified = false;  // the driver notified
    bool ending = false;    // the data path ends
    KEVENT wake{};          // synchronisation
    std::thread context;
};

}  // namespace netcx

// What the extension hands a driver asking it for a queue.
struct NETTXQUEUE_INIT {
    std::shared_ptr<netcx::QueueRecord> record;
    bool created = false;
};
struct NETRXQUEUE_INIT {
    std::shared_ptr<netcx::QueueRecord> record;
    bool created = false;
};
