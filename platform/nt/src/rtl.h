// Shared by the run-time library's string modules.
#pragma once

#include <nt/ntddk.h>

namespace plat::nt {

// Pool tag of every buffer the allocating string routines hand out.
constexpr ULONG kStringTag = MakePoolTag("Strg");
// Counted strings hold at most this many bytes.
constexpr SIZE_T kMaxStringBytes = 0xFFFE;

}  // namespace plat::nt
