// The flow-controlled side of the transmit path: the once-a-second count of
// ACK-size packets that decides whether a short allowance parks large
// packets in the cache.
#include "QmapDfc.h"
#include "ZNetTrace.h"

NTSTATUS QmapCreateTxStatsTimer(PQMAP_CONTEXT qmap);

namespace {

// Once a second while running: the last second's ACK count sets or clears the
// high-rate flag; a second without ACKs stops the timer.
void QmapEvtTxStatsTimer(WDFTIMER timer) {
    DFC_CONTEXT& dfc = QmapGetContext(static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer)))->Dfc;
    const ULONG count = static_cast<ULONG>(InterlockedExchange(&dfc.AckCount, 0));
    const ULONG threshold = QmapGetContext(static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer)))->AckThreshold;
    InterlockedExchange(&dfc.AckRateHigh, count >= threshold ? 1 : 0);
    if (count == 0) {
        WdfTimerStop(timer, FALSE);
        InterlockedExchange(&dfc.TimerRunning, 0);
    }
}

}  // namespace

NTSTATUS QmapCreateTxStatsTimer(PQMAP_CONTEXT qmap) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&config, QmapEvtTxStatsTimer, 1000);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = qmap->Device;
    return WdfTimerCreate(&config, &attributes, &qmap->Dfc.StatsTimer);
}
