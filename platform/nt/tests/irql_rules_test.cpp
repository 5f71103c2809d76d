// Calls the kernel allows only at low IRQL are caught faults above it, and
// are refused instead of doing what would page, block or create there (the
// comparisons, which cannot refuse, fault and compare).
#include "kernel_test.h"

#include <nt/wdm.h>
#include <plat/pool.h>

using namespace nt_test;

namespace {

using IrqlRulesTest = KernelTest;

constexpr ULONG kTag = MakePoolTag("IrqT");

void Noop(PVOID) {}
void NoCallback(PVOID, PVOID, PVOID) {}

// Runs `call` at `irql` and returns to PASSIVE_LEVEL.
template <class F>
void At(KIRQL irql, F call) {
    KIRQL old;
    // The old level is saved for KeLowerIrql. Results and faults from the call can then be checked
    // after the return, at the lower level.
    KeRaiseIrql(irql, &old);
    call();
    KeLowerIrql(old);
}

TEST_F(IrqlRulesTest, PassiveLevelCallsFaultAtDispatchLevel) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Callback\\IrqlRulesTest");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PCALLBACK_OBJECT object = nullptr;
    // The object and its registration are made at PASSIVE_LEVEL, so the cases below have valid
    // ones to work on and can fail only because of the IRQL.
    ASSERT_EQ(ExCreateCallback(&object, &attributes, TRUE, TRUE), STATUS_SUCCESS);
    PVOID registration = ExRegisterCallback(object, NoCallback, nullptr);
    ASSERT_NE(registration, nullptr);
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, u"KeQueryInterruptTime");

    struct Case {
        // Serves twice: as the trace label and as the text the fault message must contain.
        const char* function;
        std::function<bool()> refused;  // the call, made at DISPATCH_LEVEL
    };
    const Case cases[] = {
        {"paged pool", [] { return ExAllocatePool2(POOL_FLAG_PAGED, 16, kTag) == nullptr; }},
        {"paged pool", [] { return ExAllocatePoolWithTag(PagedPool, 16, kTag) == nullptr; }},
        {"PsCreateSystemThread",
         [] {
             HANDLE thread = nullptr;
             // The handle must still be null, which shows that no thread was created along with
             // the error.
             return PsCreateSystemThread(&thread, 0, nullptr, nullptr, nullptr, Noop, nullptr) ==
                        STATUS_INVALID_DEVICE_STATE &&
                    thread == nullptr;
         }},
        {"ExCreateCallback",
         [&] {
             PCALLBACK_OBJECT opened = nullptr;
             // Only opens the object that already exists under this name, so the refusal cannot
             // come from the name; even an open is refused at this level.
             return ExCreateCallback(&opened, &attributes, FALSE, TRUE) == STATUS_INVALID_DEVICE_STATE;
         }},
        {"ExRegisterCallback", [&] { return ExRegisterCallback(object, NoCallback, nullptr) == nullptr; }},
        {"ExUnregisterCallback",
         [&] {
             // This call returns nothing to check, so the case relies on the fault alone. The
             // registration must survive it, because it is unregistered again after the loop.
             ExUnregisterCallback(registration);
             return true;
         }},
        {"ZwClose", [] { return ZwClose(reinterpret_cast<HANDLE>(0x4)) == STATUS_INVALID_DEVICE_STATE; }},
        {"ObReferenceObjectByHandle",
         [] {
             PVOID referenced = nullptr;
             // The status must be the one for a wrong IRQL, not one about the handle.
             return ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x4), 0, nullptr, KernelMode, &referenced,
                                              nullptr) == STATUS_INVALID_DEVICE_STATE;
         }},
        {"MmGetSystemRoutineAddress", [&] { return MmGetSystemRoutineAddress(&routine) == nullptr; }},
        {"PoFxRegisterDevice",
         [] {
             DEVICE_OBJECT pdo{};
             PO_FX_DEVICE_V3 record{};
             POHANDLE handle = nullptr;
             // Zeroed records are enough, since the call is expected to be refused for its IRQL.
             return PoFxRegisterDevice(&pdo, &record, &handle) == STATUS_INVALID_DEVICE_STATE;
         }},
        {"RtlEqualUnicodeString", [&] { return RtlEqualUnicodeString(&name, &name, TRUE) == TRUE; }},
        {"RtlCompareUnicodeString", [&] { return RtlCompareUnicodeString(&name, &routine, FALSE) != 0; }},
        {"RtlUnicodeStringToInteger",
         [] {
             UNICODE_STRING text = RTL_CONSTANT_STRING(u"42");
             ULONG value = 0;
             // The text is a valid number, so value staying 0 shows that the refusal came before
             // any result was stored.
             return RtlUnicodeStringToInteger(&text, 10, &value) == STATUS_INVALID_DEVICE_STATE && value == 0;
         }},
        {"RtlIntegerToUnicodeString",
         [] {
             // Eight characters are ample for "42", so a buffer that is too small cannot be the
             // cause of the failure.
             WCHAR buffer[8];
             UNICODE_STRING text{0, sizeof(buffer), buffer};
             return RtlIntegerToUnicodeString(42, 10, &text) == STATUS_INVALID_DEVICE_STATE && text.Length == 0;
         }},
        {"RtlAnsiStringToUnicodeString",
         [] {
             ANSI_STRING ansi;
             RtlInitAnsiString(&ansi, "x");
             // Room for "x" and a terminator, which again leaves the IRQL as the only reason to
             // fail.
             WCHAR buffer[4];
             UNICODE_STRING text{0, sizeof(buffer), buffer};
             return RtlAnsiStringToUnicodeString(&text, &ansi, FALSE) == STATUS_INVALID_DEVICE_STATE;
         }},
        {"RtlGUIDFromString",
         [] {
             // The text is a well-formed GUID, so parsing is not what fails.
             UNICODE_STRING text = RTL_CONSTANT_STRING(u"{00000000-0000-0000-0000-000000000000}");
             GUID guid;
             return RtlGUIDFromString(&text, &guid) == STATUS_INVALID_DEVICE_STATE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        bool refused = false;
        At(DISPATCH_LEVEL, [&] { refused = c.refused(); });
        EXPECT_TRUE(refused);
        // Checked after every case, so one fault must belong to this call alone and name it.
        ExpectFaults(1, c.function);
    }
    // At PASSIVE_LEVEL the same calls work.
    ExUnregisterCallback(registration);
    // The reference goes last, after the registration on the object has been removed.
    ObDereferenceObject(object);
    void* paged = ExAllocatePool2(POOL_FLAG_PAGED, 16, kTag);
    EXPECT_NE(paged, nullptr);
    // The next test counts the allocations under this same tag, so a block left here would upset
    // its totals.
    ExFreePool(paged);
}

TEST_F(IrqlRulesTest, NonPagedPoolUpToDispatchLevelPagedFreedOnlyBelowIt) {
    void* block = nullptr;
    // Allocated before the level is raised, because paged pool is refused at DISPATCH_LEVEL.
    void* paged = ExAllocatePool2(POOL_FLAG_PAGED, 32, kTag);
    At(DISPATCH_LEVEL, [&] { block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTag); });
    EXPECT_NE(block, nullptr);
    // Non-paged pool is available up to DISPATCH_LEVEL, which is 2; DEVICE_LEVEL is 5, so the
    // request returns null with a fault.
    At(DEVICE_LEVEL, [&] { EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, kTag), nullptr); });
    ExpectFaults(1, "ExAllocatePool2 at IRQL 5");
    At(DISPATCH_LEVEL, [&] {
        // This block is non-paged and is really freed here, at the same level that refuses the
        // paged one below.
        ExFreePoolWithTag(block, kTag);
        ExFreePoolWithTag(paged, kTag);  // refused: the block stays
    });
    ExpectFaults(1, "freeing paged pool");
    // Of the two blocks only the paged one remains, so the count is 1: the refused allocation
    // added nothing and the refused free removed nothing.
    EXPECT_EQ(plat::pool::Usage(kTag).allocations, 1u);
    // Freeing the same pointer again is valid because the earlier attempt left the block
    // allocated; the count then drops to 0.
    ExFreePoolWithTag(paged, kTag);
    EXPECT_EQ(plat::pool::Usage(kTag).allocations, 0u);
}

}  // namespace
