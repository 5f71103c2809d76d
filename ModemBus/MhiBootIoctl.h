// The image-download I/O controls of the control device (function codes
// 0x900-0x9FF): the boot host interface's registers and the image download.
#pragma once

#include <wdf/wdf.h>

// Completes the request.
void MhiHandleBootIoctl(WDFDEVICE device, WDFREQUEST request, size_t outputBufferLength, size_t inputBufferLength,
                        ULONG ioControlCode);
