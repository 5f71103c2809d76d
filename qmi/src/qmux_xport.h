// The QMUX control-device transport: one overlapped device handle per client
// and notifier.
#pragma once

#include "qmic_core.h"
#include "qmux_ioctl.h"

// Bounds on every device call the transport waits for.
#define QMUX_SETUP_TIMEOUT_MS 2000
#define QMUX_WRITE_TIMEOUT_MS 5000
// Smallest receive buffer; a service whose messages may be longer gets a
// buffer for its maximum message.
#define QMUX_MIN_RX_BUF 8192
// The transport's data word; the I/O controls' instance word is it minus this.
#define QMUX_XPORT_DATA 16

struct qmux_xport {
    qmic_client* client;  // one reference held from open to close
    uint32_t service_id;
    int data_value;
    HANDLE device;

    uint8_t* rx_buf;  // clients only
    uint32_t rx_buf_len;
    OVERLAPPED read_ov;
    HANDLE read_event;
    PTP_WAIT read_wait;

    OVERLAPPED event_ov;
    HANDLE event_event;
    PTP_WAIT event_wait;
    qmux_service_event svc_event;

    OVERLAPPED write_ov;
    HANDLE write_event;

    // Guards arming of both waits against close: once closing is set, no
    // callback arms a wait or issues I/O again.
    CRITICAL_SECTION arm_lock;
    bool closing;
};

// ---- device I/O (qmux_xport_io.cpp)
HANDLE qmux_open_device(void);
// A set-up I/O control bounded by QMUX_SETUP_TIMEOUT_MS; true only when it
// succeeded and filled the whole output.
bool qmux_setup_ioctl(HANDLE device, HANDLE event, uint32_t code, uint32_t service_id, int data_value, void* out,
                      uint32_t out_len);
// Blocks until the I/O of this OVERLAPPED is no longer pending.
void qmux_wait_io(HANDLE device, OVERLAPPED* ov);
// Arm the wait and issue the next read / service-event wait; false when
// reading or event waiting stops for good.
bool qmux_issue_read(qmux_xport* x);
bool qmux_issue_event_wait(qmux_xport* x);
void CALLBACK qmux_read_cb(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT result);
void CALLBACK qmux_event_cb(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT result);
// Stops both waits, waits for their callbacks and the cancelled I/O, and
// frees everything but the record and its client reference.
void qmux_teardown(qmux_xport* x);
