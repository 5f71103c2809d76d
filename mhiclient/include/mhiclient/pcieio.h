// The MHI channel client library: one TX/RX channel pair of the bus driver
// with pools of DMA buffers, a receive delivery thread and a worker thread
// that reports the modem's execution environment. Kernel clients call it at
// passive level; every result is an NTSTATUS.
#pragma once

#include <mhi/mhibus.h>

// Results the library returns that the kernel surface does not define.
constexpr NTSTATUS STATUS_MEMORY_NOT_ALLOCATED = static_cast<NTSTATUS>(0xC00000A0);
constexpr NTSTATUS STATUS_REQUEST_NOT_ACCEPTED = static_cast<NTSTATUS>(0xC00000D0);
constexpr NTSTATUS STATUS_REQUEST_ABORTED = static_cast<NTSTATUS>(0xC0000240);
constexpr NTSTATUS STATUS_REQUEST_CANCELED = static_cast<NTSTATUS>(0xC0000703);
constexpr NTSTATUS STATUS_INVALID_THREAD = static_cast<NTSTATUS>(0xC000071C);
constexpr NTSTATUS STATUS_CANNOT_ABORT_TRANSACTIONS = static_cast<NTSTATUS>(0xC019004D);

// PcieIoRxReplenish / PcieIoStart: nothing was free, but buffers are posted.
constexpr NTSTATUS PCIEIO_STATUS_ALL_POSTED = 255;

struct PCIEIO_CLIENT;
using PPCIEIO_CLIENT = PCIEIO_CLIENT*;

enum PCIEIO_DEVICE_STATE : ULONG {
    PCIEIO_DEVICE_STATE_INVALID = 0,  // unexpected answer of the bus driver
    PCIEIO_DEVICE_STATE_PBL = 1,
    PCIEIO_DEVICE_STATE_SBL = 2,
    PCIEIO_DEVICE_STATE_AMSS = 3,  // mission mode
    PCIEIO_DEVICE_STATE_RDDM = 4,
    PCIEIO_DEVICE_STATE_WFW = 5,
    PCIEIO_DEVICE_STATE_PT = 6,
    PCIEIO_DEVICE_STATE_EDL = 7,
    PCIEIO_DEVICE_STATE_FP = 8,
    PCIEIO_DEVICE_STATE_UEFI = 9,
    PCIEIO_DEVICE_STATE_ERROR = 10,  // MHI_EE_ERROR, unknown environment, refusal, no client
    PCIEIO_DEVICE_STATE_LINK_DOWN = 11,
};

// Received bytes, valid only during the call; on the client's receive thread.
using PCIEIO_RX_CALLBACK = void (*)(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PVOID context);
// Device state after an announcement; on the client's worker thread.
using PCIEIO_STATE_CALLBACK = void (*)(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE state, PVOID context);
// Outcome of an asynchronous send: STATUS_SUCCESS, STATUS_UNSUCCESSFUL (no
// bytes taken) or STATUS_CANCELLED (a flush, stop or close took it back).
using PCIEIO_TX_COMPLETION_CALLBACK = void (*)(PPCIEIO_CLIENT client, PVOID context, NTSTATUS status);

// Filled by the client; read only during PcieIoOpen.
struct PCIEIO_CONFIG {
    LONG InstanceIndex;  // the bus instance; the library uses the one the bus interface reports
    WDFDEVICE Device;    // the bus interface is queried on its stack
    UCHAR TxTimeout;     // seconds a PcieIoWrite waits, 1 to 240
    UCHAR RxChannel;     // below 128
    UCHAR RxBufferCount; // at least 1
    UCHAR TxChannel;     // below 128
    UCHAR TxBufferCount; // at least 1
    USHORT RxBufferSize; // at least 512
    USHORT TxBufferSize; // at least 512; the largest message that can be sent
    PCIEIO_RX_CALLBACK RxCallback;
    PVOID RxContext;
    PCIEIO_STATE_CALLBACK StateCallback;  // optional
    PVOID StateContext;
    CHAR Name[32];        // for trace lines, NUL-terminated
    UCHAR TxFlushTimeout; // seconds, 0 = no limit
    UCHAR RxFlushTimeout; // seconds, 0 = no limit
};
using PPCIEIO_CONFIG = PCIEIO_CONFIG*;

NTSTATUS PcieIoOpen(PPCIEIO_CONFIG config, PPCIEIO_CLIENT* client);
NTSTATUS PcieIoStart(PPCIEIO_CLIENT client);
NTSTATUS PcieIoStop(PPCIEIO_CLIENT client);
NTSTATUS PcieIoClose(PPCIEIO_CLIENT* client);

NTSTATUS PcieIoWrite(PPCIEIO_CLIENT client, PVOID buffer, USHORT length);
NTSTATUS PcieIoWriteWithTimeout(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, UCHAR timeoutSeconds);
NTSTATUS PcieIoWriteAsync(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PCIEIO_TX_COMPLETION_CALLBACK routine,
                          PVOID context);

PCIEIO_DEVICE_STATE PcieIoGetDeviceState(PPCIEIO_CLIENT client);
PCIEIO_DEVICE_STATE PcieIoEeToDeviceState(ULONG executionEnvironment);

// Printable names; values outside the tables print as "..._OUT_OF_BOUND".
PCSTR PcieIoGetDeviceStateName(PCIEIO_DEVICE_STATE state);
PCSTR PcieIoEeToString(ULONG executionEnvironment);
PCSTR PcieIoMhiStatusToString(LONG status);
PCSTR PcieIoStatusToString(NTSTATUS status);
