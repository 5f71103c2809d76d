// Release of an instance's MHI engine.
#include "MhiCore.h"

#include "MhiEvents.h"
#include "MhiRings.h"
#include "MhiWorker.h"

void MhiReleaseCore(PMHI_CORE core) {
    if (core->Instance == nullptr) return;  // never built
    MhiStopWorkerThreads(core);
    MhiWithdrawMsiHandler(core);
    MhiFreeRingTables(core);
}
