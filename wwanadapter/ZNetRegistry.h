// Values of the driver's Parameters key, each read with a range and a default.
#pragma once

#include <wdf/wdf.h>

// Sets *value to `defaultValue`, then to the registry's value when it can be
// read and lies in [minimum, maximum]. STATUS_UNSUCCESSFUL (value untouched)
// for a NULL name or value, an empty range or a default outside it; the
// framework's status when the key or the value cannot be read; a failure
// for a value outside the range. Callers use the value whatever the result.
NTSTATUS ZNetReadRegistryULong(PCWSTR name, PULONG value, ULONG minimum, ULONG maximum, ULONG defaultValue);
// CancelTimeout (0 to 120 s, default 5): the MBIM client's flush time-out.
NTSTATUS ZNetReadCancelTimeout(WDFDEVICE device);
