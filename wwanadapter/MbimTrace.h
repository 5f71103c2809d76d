// Every MBIM message passing through the driver goes to the software trace
// twice: one decoded line with its header fields and the names of its
// service and CID, and a hexadecimal dump with its direction.
#pragma once

#include <wdf/wdf.h>

enum MBIM_DIRECTION : ULONG {
    MbimHostToModem = 0,
    MbimModemToHost = 1,
};

void MbimTraceMessage(const void* message, ULONG length);
void MbimHexDump(const void* message, ULONG length, MBIM_DIRECTION direction);
// NULL when the service or the CID has no name.
PCSTR MbimCidName(const void* serviceUuid, ULONG cid);
PCSTR MbimCommandTypeName(ULONG commandType);
// "NO_MATCHING_GUID_SERVICE_FOUND" for an unknown service.
PCSTR MbimServiceName(ULONG serviceIndex);
