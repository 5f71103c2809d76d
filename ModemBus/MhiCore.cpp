// Preparation and release of an instance's MHI engine.
#include "MhiCore.h"

#include "MhiEvents.h"
#include "MhiLineState.h"
#include "MhiRings.h"
#include "MhiWorker.h"
#include "src/MhiOS.h"

MHI_STATUS MhiPrepareEngine(PMHI_CORE core, ULONG msiMessages) {
    MhiOsInitializeEvent(&core->ReadyEvent);
    MhiInitializeInstanceLocks(core);
    if (MhiAllocateThreadQueues(core) != MHI_STATUS_SUCCESS) return MHI_STATUS_ERROR;
    MhiSelectMsiHandler(core, msiMessages);  // before the contexts: their MSI vectors follow it
    MhiFillAllContexts(core);
    return MHI_STATUS_SUCCESS;
}

void MhiReleaseCore(PMHI_CORE core) {
    if (core->Instance == nullptr) return;  // never built
    MhiWithdrawMsiHandler(core);
    KeFlushQueuedDpcs();  // an interrupt's DPC may still walk the rings
    MhiStopWorkerThreads(core);
    MhiFreeRingTables(core);
    MhiFreeLineStateSlots(core);
}
