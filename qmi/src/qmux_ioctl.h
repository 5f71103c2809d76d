// The client side of the QMUX control device: its path, I/O controls and
// the service-event record. One request SDU per write, one SDU per read.
#pragma once

#include <cstdint>

#define QMUX_DEVICE_PATH "\\\\.\\NorvellQMUX\\NorvellQmuxDevice"

// Buffered, any access, device type 1.
constexpr uint32_t IOCTL_QMUX_ALLOCATE_CLIENT_ID = 0x12410;     // in {service id, instance}, out 1 byte id (1..254)
constexpr uint32_t IOCTL_QMUX_QUERY_SERVICE_VERSION = 0x12418;  // in {service id, instance}, out uint32 (low 16: IDL major)
constexpr uint32_t IOCTL_QMUX_WAIT_SERVICE_EVENT = 0x12430;     // out qmux_service_event

constexpr uint32_t QMUX_EVENT_SERVICE_UP = 0;
constexpr uint32_t QMUX_EVENT_SERVICE_EXIT = 1;
constexpr uint32_t QMUX_EVENT_SERVICE_REMOVED = 2;

struct qmux_service_request {
    uint32_t service_id;
    uint32_t instance;
};
static_assert(sizeof(qmux_service_request) == 8);

struct qmux_service_event {
    uint32_t event;
    uint32_t service_id;
};
static_assert(sizeof(qmux_service_event) == 8);
