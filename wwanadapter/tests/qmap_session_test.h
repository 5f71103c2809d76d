// The data channels of a net adapter on the simulated machine, with the
// modem's QMAP function: a data session connected and its adapter made,
// uplink buffers framed as the transmit path does, and waits on the
// driver's counters.
#pragma once

#include "QmapChannels.h"
#include "QmapFormat.h"
#include "znet_test_support.h"

#include <sim/platform_wait.h>
#include <sim/qmap_function.h>

namespace znettest {

// The driver counts with interlocked operations on its own threads: the test
// reads the counters the same way.
inline LONG64 Count(volatile LONG64& counter) { return InterlockedCompareExchange64(&counter, 0, 0); }
inline LONG Count(volatile LONG& counter) { return InterlockedCompareExchange(&counter, 0, 0); }

constexpr ULONG kSession = 1;

class QmapSessionTest : public NetAdapterTest {
protected:
    PQMAP_CONTEXT Qmap() { return &context_->Qmap; }
    QMAP_SESSION_HANDLE Session(ULONG id = kSession) { return &Qmap()->Sessions[id]; }

    // CONNECT of a data session, as MbbCx sends it; its adapter the first time.
    void Connect(std::uint32_t transactionId, const std::u16string& accessString = u"internet",
                 ULONG sessionId = kSession) {
        const std::uint64_t before = Announced();
        ASSERT_EQ(Send(ConnectSet(sessionId, 1, accessString, transactionId)), STATUS_SUCCESS);
        ASSERT_TRUE(WaitAnnounced(before + 1));
        Receive();
        ASSERT_TRUE(mbim_->ConnectedAccessString(sessionId));
        if (!Session(sessionId)->Registered) {
            ASSERT_EQ(plat::mbbcx::CreateAdapter(device_, sessionId).status, STATUS_SUCCESS);
        }
    }
    // Frames `packets` into one uplink buffer as the transmit path does and queues it.
    NTSTATUS SendUplink(const std::vector<Bytes>& packets, bool offload) {
        PQMAP_UL_BUFFER buffer = nullptr;
        NTSTATUS status = QmapAcquireUlBuffer(Qmap(), &buffer);
        if (!NT_SUCCESS(status)) return status;
        RtlZeroMemory(buffer->VirtualAddress, QMAP_UL_BUFFER_BYTES);
        ULONG used = 0;
        for (const Bytes& packet : packets) {
            PUCHAR frame = buffer->VirtualAddress + used;
            std::copy(packet.begin(), packet.end(), QmapUlPayload(Qmap(), frame));
            used += QmapFinishUlFrame(Qmap(), Session(), frame, static_cast<ULONG>(packet.size()), kSession, offload,
                                      offload);
        }
        return QmapSubmitUlBuffer(Qmap(), buffer, used, Session());
    }
    bool WaitUplink(std::uint64_t packets) {
        return sim::PollOnPlatformClock([&] { return qmap_->Sessions()[kSession].uplinkPackets >= packets; });
    }
    bool WaitDownlink(std::int64_t frames) {
        return sim::PollOnPlatformClock([&] { return Count(Session()->FramesReceived) >= frames; });
    }
    // Every frame handed on reached the host and every downlink buffer is back on the channel.
    bool WaitSettled() {
        return sim::PollOnPlatformClock([&] {
            for (const QMAP_SESSION& session : Qmap()->Sessions)
                for (const QMAP_RXQUEUE_SLOT& slot : session.RxQueues)
                    if (InterlockedCompareExchange(const_cast<volatile LONG*>(&slot.PendingCount), 0, 0) != 0)
                        return false;
            return Count(Qmap()->DownlinkPosted) == LONG{QMAP_DL_BUFFERS};
        });
    }
    bool WaitDropped(std::int64_t dropped) {
        return sim::PollOnPlatformClock([&] { return Count(Qmap()->DroppedFrames) >= dropped; });
    }
};

}  // namespace znettest
