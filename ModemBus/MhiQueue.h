// The bus device's default I/O queue and its request callbacks.
#pragma once

#include <wdf/wdf.h>

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL MhiEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_READ MhiEvtIoReadWrite;
EVT_WDF_IO_QUEUE_IO_STOP MhiEvtIoStop;
