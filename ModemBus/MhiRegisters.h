// Formats shared with the modem's MHI engine: the register map, the 44-byte
// packed ring contexts and the 16-byte ring elements. All little-endian.
#pragma once

#include <nt/ntddk.h>

// ------------------------------------------------------------- registers
constexpr ULONG MHI_REG_MHIREGLEN = 0x00;
constexpr ULONG MHI_REG_MHIVER = 0x08;
constexpr ULONG MHI_REG_MHICFG = 0x10;
constexpr ULONG MHI_REG_CHDBOFF = 0x18;
constexpr ULONG MHI_REG_ERDBOFF = 0x20;
constexpr ULONG MHI_REG_BHIOFF = 0x28;
constexpr ULONG MHI_REG_MHICTRL = 0x38;
constexpr ULONG MHI_REG_MHISTATUS = 0x48;
constexpr ULONG MHI_REG_MHIERROR = 0x50;
constexpr ULONG MHI_REG_CCABAP = 0x58;  // 64-bit registers from here to MHIDATALIMIT
constexpr ULONG MHI_REG_ECABAP = 0x60;
constexpr ULONG MHI_REG_CRCBAP = 0x68;
constexpr ULONG MHI_REG_CRDB = 0x70;
constexpr ULONG MHI_REG_MHICTRLBASE = 0x80;
constexpr ULONG MHI_REG_MHICTRLLIMIT = 0x88;
constexpr ULONG MHI_REG_MHIDATABASE = 0x98;
constexpr ULONG MHI_REG_MHIDATALIMIT = 0xA0;
constexpr ULONG MHI_REG_SOC_RESET = 0xB0;
constexpr ULONG MHI_REG_EXECENV = 0x128;

constexpr ULONG MHI_REGLEN_EXPECTED = 0x100;
constexpr ULONG MHI_VERSION_EXPECTED = 0x01000000;
constexpr ULONG MHI_REG_ALL_ONES = 0xFFFFFFFF;  // a read of a lost link

constexpr ULONG MHICFG_NCH_MASK = 0x000000FF;
constexpr ULONG MHICFG_NHWCH_SHIFT = 8;
constexpr ULONG MHICFG_NER_SHIFT = 16;
constexpr ULONG MHICFG_NHWER_SHIFT = 24;

constexpr ULONG MHICTRL_RESET = 1u << 1;
constexpr ULONG MHICTRL_STATE_SHIFT = 8;
constexpr ULONG MHISTATUS_READY = 1u << 0;
constexpr ULONG MHISTATUS_SYSERR = 1u << 2;
constexpr ULONG MHISTATUS_STATE_SHIFT = 8;
constexpr ULONG MHI_STATE_FIELD_MASK = 0xFF;
// The modem's MHI state in an MHISTATUS value.
constexpr ULONG MhiStateField(ULONG status) { return (status >> MHISTATUS_STATE_SHIFT) & MHI_STATE_FIELD_MASK; }

// Doorbell arrays: one 64-bit register per channel slot / event ring.
constexpr ULONG MHI_DOORBELL_STRIDE = 8;
constexpr ULONG MHI_EDL_TRIGGER_DOORBELL = 91;
constexpr ULONG MHI_DEVICE_WAKE_DOORBELL = 127;

// MHI states as MHISTATUS, MHICTRL and state-change events carry them.
enum MHI_STATE : ULONG {
    MHI_STATE_RESET = 0,
    MHI_STATE_READY = 1,
    MHI_STATE_M0 = 2,
    MHI_STATE_M1 = 3,
    MHI_STATE_M2 = 4,
    MHI_STATE_M3 = 5,
    MHI_STATE_6 = 6,
    MHI_STATE_SYS_ERR = 255,  // the host's own error state
};

// -------------------------------------------------------------- contexts
// The three context kinds share one 44-byte shape; only the first three
// words differ in meaning. One type keeps the ring arithmetic common to all.
#pragma pack(push, 1)
struct MHI_RING_CONTEXT {
    union {
        ULONG Config;      // channel: CHSTATE bits 0-7, BRSTMODE bits 8-9
        ULONG Moderation;  // event ring: INTMODT bits 16-31
        ULONG Reserved0;   // command ring
    };
    union {
        ULONG Type;  // channel: direction; event ring: 1
        ULONG Reserved1;
    };
    union {
        ULONG EventRing;  // channel: event ring of its completions
        ULONG MsiVector;  // event ring: its MSI message
        ULONG Reserved2;
    };
    ULONG64 RingBase;      // bus addresses from here on
    ULONG64 RingLength;    // bytes
    ULONG64 ReadPointer;   // written by the modem
    ULONG64 WritePointer;  // written by the host
};
#pragma pack(pop)
static_assert(sizeof(MHI_RING_CONTEXT) == 44);
static_assert(offsetof(MHI_RING_CONTEXT, Config) == 0);
static_assert(offsetof(MHI_RING_CONTEXT, Type) == 4);
static_assert(offsetof(MHI_RING_CONTEXT, EventRing) == 8);
static_assert(offsetof(MHI_RING_CONTEXT, RingBase) == 12);
static_assert(offsetof(MHI_RING_CONTEXT, RingLength) == 20);
static_assert(offsetof(MHI_RING_CONTEXT, ReadPointer) == 28);
static_assert(offsetof(MHI_RING_CONTEXT, WritePointer) == 36);
using PMHI_RING_CONTEXT = MHI_RING_CONTEXT*;
using MHI_CHANNEL_CONTEXT = MHI_RING_CONTEXT;
using MHI_EVENT_RING_CONTEXT = MHI_RING_CONTEXT;
using MHI_COMMAND_RING_CONTEXT = MHI_RING_CONTEXT;
constexpr ULONG MHI_CONTEXT_BYTES = sizeof(MHI_RING_CONTEXT);

// Channel context Config.
constexpr ULONG MHI_CHSTATE_MASK = 0xFF;
constexpr ULONG MHI_CHSTATE_DISABLED = 0;
constexpr ULONG MHI_CHSTATE_ENABLED = 1;
constexpr ULONG MHI_CHSTATE_RUNNING = 2;
constexpr ULONG MHI_CHSTATE_SUSPENDED = 3;
constexpr ULONG MHI_BRSTMODE_SHIFT = 8;
constexpr ULONG MHI_BRSTMODE_MASK = 3u << MHI_BRSTMODE_SHIFT;
constexpr ULONG MHI_BRSTMODE_DISABLED = 2;
constexpr ULONG MHI_BRSTMODE_ENABLED = 3;
// Event-ring context.
constexpr ULONG MHI_INTMODT_SHIFT = 16;
constexpr ULONG MHI_EVENT_RING_TYPE = 1;

inline ULONG MhiContextBurstMode(const MHI_RING_CONTEXT* context) {
    return (context->Config & MHI_BRSTMODE_MASK) >> MHI_BRSTMODE_SHIFT;
}

// ---------------------------------------------------------- ring elements
struct MHI_RING_ELEMENT {
    ULONG64 Pointer;
    ULONG Status;
    ULONG Control;
};
static_assert(sizeof(MHI_RING_ELEMENT) == 16);
static_assert(offsetof(MHI_RING_ELEMENT, Status) == 8);
static_assert(offsetof(MHI_RING_ELEMENT, Control) == 12);
using PMHI_RING_ELEMENT = MHI_RING_ELEMENT*;
using MHI_TRANSFER_ELEMENT = MHI_RING_ELEMENT;
using MHI_RSC_TRANSFER_ELEMENT = MHI_RING_ELEMENT;
using MHI_COMMAND_ELEMENT = MHI_RING_ELEMENT;
using MHI_EVENT_ELEMENT = MHI_RING_ELEMENT;
using PMHI_EVENT_ELEMENT = MHI_RING_ELEMENT*;
constexpr ULONG MHI_ELEMENT_BYTES = sizeof(MHI_RING_ELEMENT);

// Control word.
constexpr ULONG MHI_TRE_CHAIN = 1u << 0;
constexpr ULONG MHI_TRE_IEOB = 1u << 8;
constexpr ULONG MHI_TRE_IEOT = 1u << 9;
constexpr ULONG MHI_TRE_BEI = 1u << 10;
constexpr ULONG MHI_ELEMENT_TYPE_SHIFT = 16;
constexpr ULONG MHI_ELEMENT_CHANNEL_SHIFT = 24;
// Status word.
constexpr ULONG MHI_EVENT_LENGTH_MASK = 0xFFFF;
constexpr ULONG MHI_EVENT_CODE_SHIFT = 24;  // completion code, new state or new EE

enum MHI_ELEMENT_TYPE : UCHAR {
    MHI_ELEMENT_TRANSFER = 0x02,
    MHI_ELEMENT_RSC_TRANSFER = 0x08,
    MHI_COMMAND_RESET = 0x10,
    MHI_COMMAND_STOP = 0x11,
    MHI_COMMAND_START = 0x12,
    MHI_EVENT_STATE_CHANGE = 0x20,
    MHI_EVENT_COMMAND_COMPLETION = 0x21,
    MHI_EVENT_TRANSFER_COMPLETION = 0x22,
    MHI_EVENT_RSC_COMPLETION = 0x28,
    MHI_EVENT_EXEC_ENV_CHANGE = 0x40,
};

enum MHI_COMPLETION_CODE : UCHAR {
    MHI_CC_SUCCESS = 1,
    MHI_CC_EOT = 2,
    MHI_CC_OVERFLOW = 3,
    MHI_CC_EOB = 4,
    MHI_CC_OUT_OF_BUFFER = 5,
    MHI_CC_DB_MODE = 6,
};

inline UCHAR MhiElementType(const MHI_RING_ELEMENT& element) {
    return static_cast<UCHAR>(element.Control >> MHI_ELEMENT_TYPE_SHIFT);
}
inline UCHAR MhiElementChannel(const MHI_RING_ELEMENT& element) {
    return static_cast<UCHAR>(element.Control >> MHI_ELEMENT_CHANNEL_SHIFT);
}
// Completion code, new MHI state or new EE: status bits 24-31.
inline UCHAR MhiEventCode(const MHI_RING_ELEMENT& element) {
    return static_cast<UCHAR>(element.Status >> MHI_EVENT_CODE_SHIFT);
}
inline ULONG MhiEventLength(const MHI_RING_ELEMENT& element) { return element.Status & MHI_EVENT_LENGTH_MASK; }
