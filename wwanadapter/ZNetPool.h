// The net adapter's pool tags and the pool type its framework memory uses.
#pragma once

#include <wdf/wdf.h>

constexpr ULONG ZNET_TAG_DRIVER = MakePoolTag("vntd");  // framework pool tag, driver-built MBIM commands
constexpr ULONG ZNET_TAG_WORK = MakePoolTag("GWTg");    // the work thread and its items
constexpr ULONG ZNET_TAG_POWER = MakePoolTag("ZNTp");   // framework memory of power and wake

// NonPagedPoolNx from kernel 6.2 on, NonPagedPool before; chosen in DriverEntry.
extern POOL_TYPE ZNetPoolType;
