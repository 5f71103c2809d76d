// The routine table behind MmGetSystemRoutineAddress, filled on first use
// with the kernel routines drivers probe for; other surfaces add theirs.
#include <plat/routines.h>

#include <nt/ntddk.h>

#include "irql.h"

#include <mutex>
#include <set>
#include <unordered_map>

namespace plat::routines {
namespace {

struct Table {
    std::mutex lock;
    std::unordered_map<std::string, void*> routines;
    // Hidden names are kept apart from the addresses, so making a routine available again restores
    // it without registering it anew. A name can also be hidden before it is registered.
    std::set<std::string> unavailable;
    Table();
};

// Deduces the function's type, so each entry below needs only its name and no cast of its own.
template <typename F>
void* Address(F* f) {
    return reinterpret_cast<void*>(f);
}

Table::Table()
    : routines{
          {"ExAllocatePool2", Address(ExAllocatePool2)},
          {"ExAllocatePoolWithTag", Address(ExAllocatePoolWithTag)},
          {"ExFreePoolWithTag", Address(ExFreePoolWithTag)},
          {"ExFreePool", Address(ExFreePool)},
          {"ExCreateCallback", Address(ExCreateCallback)},
          {"ExRegisterCallback", Address(ExRegisterCallback)},
          {"ExUnregisterCallback", Address(ExUnregisterCallback)},
          {"ExNotifyCallback", Address(ExNotifyCallback)},
          {"KeQueryPerformanceCounter", Address(KeQueryPerformanceCounter)},
          {"KeQuerySystemTimePrecise", Address(KeQuerySystemTimePrecise)},
          {"KeFlushQueuedDpcs", Address(KeFlushQueuedDpcs)},
          {"KeSetTimerEx", Address(KeSetTimerEx)},
          {"KeSetPriorityThread", Address(KeSetPriorityThread)},
          {"MmMapIoSpace", Address(MmMapIoSpace)},
          {"MmMapIoSpaceEx", Address(MmMapIoSpaceEx)},
          {"MmUnmapIoSpace", Address(MmUnmapIoSpace)},
          {"PsCreateSystemThread", Address(PsCreateSystemThread)},
          {"RtlGetVersion", Address(RtlGetVersion)},
          {"RtlGUIDFromString", Address(RtlGUIDFromString)},
          {"RtlStringFromGUID", Address(RtlStringFromGUID)},
      } {}

// Built on first call, so other sources can register routines during their own static
// initialization, whatever the order. It is never destroyed, which keeps lookups working during
// exit.
Table& T() {
    static auto* t = new Table;
    return *t;
}

}  // namespace

void Register(const std::string& name, void* address) {
    std::lock_guard lock(T().lock);
    // Registering a name again replaces its address.
    T().routines[name] = address;
}

void* Lookup(const std::string& name) {
    std::lock_guard lock(T().lock);
    const auto it = T().routines.find(name);
    // Null covers both an unknown name and a hidden one; callers cannot tell them apart.
    return it == T().routines.end() || T().unavailable.count(name) ? nullptr : it->second;
}

void SetAvailable(const std::string& name, bool available) {
    std::lock_guard lock(T().lock);
    if (available) T().unavailable.erase(name);
    else T().unavailable.insert(name);
}

bool IsAvailable(const std::string& name) { return Lookup(name) != nullptr; }

}  // namespace plat::routines

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
    if (!plat::nt::IrqlAtMost(PASSIVE_LEVEL, "MmGetSystemRoutineAddress") || !name || !name->Buffer) return nullptr;
    std::string narrow;
    // Length is in bytes and the buffer need not be terminated: "ExAllocatePool2" has a Length of
    // 30, which gives 15 two-byte characters.
    for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
        const WCHAR c = name->Buffer[i];
        if (c > 0x7F) return nullptr;  // exported names are ASCII
        narrow += static_cast<char>(c);
    }
    // Goes through Lookup, so a routine hidden with SetAvailable looks to a driver as if the
    // system did not have it.
    return plat::routines::Lookup(narrow);
}
