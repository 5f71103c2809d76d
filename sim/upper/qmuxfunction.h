// The simulated function driver above the channel filters on the bus
// driver's QMUX child (a driver outside the product): what it saw, for the
// main program and the tests, through one device control to its stack.
#pragma once

#include <nt/devioctl.h>
#include <nt/types.h>

#define IOCTL_QMUXFN_REPORT CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Knob: in, a ULONG of platform microseconds the reader waits after each
// DataAvailable before it reads what waits (0, the default: none), a reader
// that falls behind.
#define IOCTL_QMUXFN_SET_READER_DELAY CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Knob: the driver resets and closes its QMAP channels and closes the QMAP
// interface, which another client may then open (a benchmark's).
#define IOCTL_QMUXFN_RELEASE_QMAP CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS)

struct QMUXFN_REPORT {
    // The message pipe.
    ULONG Registrations;     // REGISTER completed with success
    ULONG DeviceReady;       // DeviceReady seen
    ULONG DeviceNotReady;    // DeviceNotReady seen
    ULONG MessagesWritten;
    ULONG MessagesRead;
    ULONG VersionAnswers;    // control-service version answers read
    ULONG ServicesListed;    // services in the last of them
    ULONG ClientIdsAllocated;
    ULONG ClientIdsReleased;
    ULONG UserRegisterRefused;  // a user-mode registration the pipe refused (seen by a program)
    ULONG ControlIndications;   // control-service messages no exchange waited for
    ULONG LongestRead;          // bytes of the longest message read
    // The QMUX control device programs open, served over the pipe.
    ULONG ProgramClientIds;    // client ids the modem gave programs
    ULONG ProgramRequests;     // programs' requests sent down the pipe
    ULONG ProgramDeliveries;   // answers and indications handed to programs
    BOOLEAN HoldInterface;      // the pipe's hold interface was found
    // The MBIM interface.
    BOOLEAN MbimInterface;
    ULONG MbimSent;
    ULONG MbimReceived;
    ULONG MbimOpenDoneStatus;  // 0xFFFFFFFF: no OPEN_DONE yet
    ULONG MbimNotifications;
    ULONG MbimLongestReceived;  // bytes
    // The QMAP interface.
    BOOLEAN QmapInterface;
    ULONG QmapMissionModeStates;  // state 1 announcements
    ULONG QmapOtherStates;        // state 255 announcements
    ULONG QmapCompletions[5];     // by index
    ULONG QmapCookieMismatches;
    ULONG QmapRscExtra;  // of the last completion on 104
};
