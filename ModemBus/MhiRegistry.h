// The bus driver's registry values in the device's hardware key.
#pragma once

#include "MhiDevice.h"

// Fills the numeric values of `config` (each with its default when absent),
// the logged-only RS6OSInfo value (low 24 bits) and the four child-identity
// strings in the device context. Always STATUS_SUCCESS.
NTSTATUS MhiReadRegistryConfig(WDFDEVICE device, PMHI_INSTANCE_CONFIG config, PULONG osInfo);

// Parses a GUID in registry form, with or without the braces.
NTSTATUS MhiParseGuidString(WDFSTRING string, GUID* guid);
