// The boot host interface: the register block through which a boot loader
// (PBL or emergency download) takes one image from the host.
#pragma once

#include "MhiDevice.h"

constexpr ULONG MHI_BHI_IMGADDR_LOW = 0x08;
constexpr ULONG MHI_BHI_IMGADDR_HIGH = 0x0C;
constexpr ULONG MHI_BHI_IMGSIZE = 0x10;
constexpr ULONG MHI_BHI_IMGTXDB = 0x18;
constexpr ULONG MHI_BHI_INTVEC = 0x20;
constexpr ULONG MHI_BHI_STATUS = 0x2C;
constexpr ULONG MHI_BHI_SERIALNU = 0x40;
constexpr ULONG MHI_BHI_BLOCK_BYTES = 0x44;  // through SERIALNU
constexpr ULONG MHI_BHI_STATUS_SUCCESS = 0x80000000;
constexpr ULONG MHI_BHI_TIMEOUT_MS = 5000;

// The MSI vector the modem is told to raise for BHI events: the one after the
// event rings' when the messages reach it, otherwise vector 0, which the BHI
// shares with event ring 0 (and with everything in single-vector mode).
ULONG MhiBhiChooseVector(ULONG eventRings, ULONG msiMessages);
// One BHI register, after a full barrier; the block must be located.
ULONG MhiReadBhi(PDEVICE_CONTEXT context, ULONG offset);
// The modem's execution environment, from EXECENV of the register map (0x128).
ULONG MhiReadExecEnv(PDEVICE_CONTEXT context);
// Whether a boot loader in this environment (PBL or emergency download) takes an image.
BOOLEAN MhiBhiAcceptsImage(ULONG executionEnvironment);
// Locates the block at BHIOFF, reads the serial number, logs the versions and
// programs INTVEC; 0, or 1 when BHIOFF puts the block outside the registers.
ULONG MhiBhiInitialize(WDFDEVICE device);
// One image through the block, the modem in PBL or emergency download.
// STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE (wrong environment, BHI not
// initialised), STATUS_INVALID_PARAMETER (no image), STATUS_IO_TIMEOUT (no
// BHI interrupt within 5 s), STATUS_UNSUCCESSFUL (STATUS not the sequence
// number with bit 31), or the status of the buffer allocation or the wait.
// Blocks at PASSIVE_LEVEL; one download at a time per device.
NTSTATUS MhiBhiDownloadImage(WDFDEVICE device, const void* image, ULONG imageSize);
// The BHI vector fired (from the interrupt DPC).
void MhiBhiInterruptHandler(PMHI_CORE core);
