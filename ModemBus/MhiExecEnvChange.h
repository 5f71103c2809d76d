// The modem's execution environments: EE-change events, the channels each
// environment starts, mission-mode entry, and the announcement of every
// change to the child rows and then to the callback object. Instance-level
// operations take the MHI_INSTANCE; the state thread calls them.
#pragma once

#include "MhiInstance.h"

constexpr ULONG MHI_MISSION_MODE_FLAGS = 0x3C;
constexpr ULONG MHI_EDL_ANNOUNCE_DELAY_MS = 8000;

// An EE-change event (type 0x40) taken by the state thread.
void MhiProcessExecEnvChange(PMHI_INSTANCE instance, ULONG executionEnvironment);

// START for the environment's channels (command mutex waited for without
// limit); a START that fails is logged and the walk goes on.
void MhiStartSblChannels(PMHI_INSTANCE instance);
void MhiStartFlashProgrammerChannels(PMHI_INSTANCE instance);
void MhiStartMissionModeChannels(PMHI_INSTANCE instance);

// Mission-mode flags, both children, the inactivity threshold, then the
// announcement of mission mode.
void MhiEnterMissionMode(PMHI_INSTANCE instance);

// Announces `ee`: each child row whose child is present, then the callback
// object (unless announcements are held). Announcing the flash programmer
// under the hold ends the hold and schedules the delayed 255.
void MhiNotifyExecEnv(PMHI_INSTANCE instance, ULONG executionEnvironment);

// The emergency-download trigger: the callback object hears nothing more
// until the flash programmer is announced (8 s later it hears 255).
void MhiHoldExecEnvAnnouncements(PMHI_INSTANCE instance);

// Slots of the bus interface.
MHI_STATUS MhiRegisterExecEnvCallback(MHI_INSTANCE_HANDLE instance, ULONG row, MHI_EXEC_ENV_CALLBACK callback,
                                      PULONG currentEnvironment, PVOID context);
MHI_STATUS MhiGetMissionModeFlags(MHI_INSTANCE_HANDLE instance, LONG row, PULONG flags);

EVT_WDF_WORKITEM MhiEvtEdlNotifyWorkItem;
