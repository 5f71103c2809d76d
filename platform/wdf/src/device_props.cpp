// What a device reads about itself: PnP properties from its bus and its
// hardware and software registry keys.
#include "device.h"
#include "driver.h"
#include "memory.h"
#include "regkey.h"

#include <plat/registry.h>
#include <plat/text.h>

#include <cstring>

namespace {

// REG_MULTI_SZ bytes: each string NUL-terminated, then a final NUL.
std::u16string MultiSz(const std::vector<std::u16string>& strings) {
    // The strings "AB" and "C" give AB, NUL, C, NUL, NUL: six characters. An empty list still
    // gives the one final NUL, so the result is never zero characters long.
    std::u16string out;
    for (const auto& s : strings) {
        out += s;
        out.push_back(u'\0');
    }
    out.push_back(u'\0');
    return out;
}

// The property's bytes and its type; false when the property is unknown here.
bool Property(fx::Device* d, DEVICE_REGISTRY_PROPERTY property, std::u16string* value, DEVPROPTYPE* type) {
    // The outputs are written only in the cases that return true, so a caller must test the result
    // before it uses them. Each value carries its terminating NUL inside the string, because the
    // callers take the byte count straight from size().
    switch (property) {
    case DevicePropertyHardwareID:
        *value = MultiSz(d->Node().Bus().HardwareIds());
        *type = DEVPROP_TYPE_STRING_LIST;
        return true;
    // No compatible IDs are kept here, so the query succeeds with an empty list, a lone NUL,
    // instead of reporting the property as unavailable.
    case DevicePropertyCompatibleIDs:
        *value = MultiSz({});
        *type = DEVPROP_TYPE_STRING_LIST;
        return true;
    case DevicePropertyEnumeratorName: {
        // The enumerator is the part of the instance path before the first backslash: a path such
        // as PCI\X\0 gives PCI. With no backslash find returns npos and substr takes the whole
        // path.
        const std::string& path = d->Node().Path();
        *value = plat::text::ToUtf16(path.substr(0, path.find('\\'))) + u'\0';
        *type = DEVPROP_TYPE_STRING;
        return true;
    }
    // This is the same software key path that WdfDeviceOpenRegistryKey opens for
    // PLUGPLAY_REGKEY_DRIVER, so the two must keep using the same helper.
    case DevicePropertyDriverKeyName:
        *value = plat::text::ToUtf16(plat::registry::SoftwareKeyPath(d->Node().Path())) + u'\0';
        *type = DEVPROP_TYPE_STRING;
        return true;
    default:
        return false;
    }
}

// Shared last step of both allocating queries: copies the finished value into a new memory object.
// The caller's handle is written only on success; on failure it keeps whatever it held.
NTSTATUS AllocProperty(fx::Device* d, const std::u16string& value, PWDF_OBJECT_ATTRIBUTES attributes,
                       WDFMEMORY* memory, const char* function) {
    fx::Memory* m = nullptr;
    // The terminators are already part of value, so "PCI" counts as four characters and takes 8
    // bytes.
    size_t bytes = value.size() * sizeof(WCHAR);
    NTSTATUS status = fx::CreateMemory(attributes, d, fx::kBufferTag, bytes, &m, function);
    if (!NT_SUCCESS(status)) return status;
    std::memcpy(m->Buffer(), value.data(), bytes);
    *memory = m->H();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                                PVOID propertyBuffer, PULONG resultLength) {
    if (!fx::AtPassive("WdfDeviceQueryProperty")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceQueryProperty");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    // Unlike the buffer, the length pointer is mandatory, since a caller learns the needed size
    // through it.
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string value;
    DEVPROPTYPE type;
    if (!Property(d, deviceProperty, &value, &type)) {
        fx::Note("WdfDeviceQueryProperty: property %d is not available", deviceProperty);
        return STATUS_INVALID_PARAMETER;
    }
    // The length is stored before the buffer is checked, so a caller can ask first with a null
    // buffer, allocate that many bytes and ask again. For "PCI" a 6-byte buffer gets
    // STATUS_BUFFER_TOO_SMALL with 8 in *resultLength and no partial copy.
    ULONG bytes = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    *resultLength = bytes;
    if (propertyBuffer == nullptr || bufferLength < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(propertyBuffer, value.data(), bytes);
    return STATUS_SUCCESS;
}

// The pool type is accepted for the signature's sake and has no effect on the allocation.
NTSTATUS WdfDeviceAllocAndQueryProperty(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY deviceProperty, POOL_TYPE,
                                        PWDF_OBJECT_ATTRIBUTES propertyMemoryAttributes, WDFMEMORY* propertyMemory) {
    if (!fx::AtPassive("WdfDeviceAllocAndQueryProperty")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceAllocAndQueryProperty");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (propertyMemory == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string value;
    DEVPROPTYPE type;
    if (!Property(d, deviceProperty, &value, &type)) {
        fx::Note("WdfDeviceAllocAndQueryProperty: property %d is not available", deviceProperty);
        return STATUS_INVALID_PARAMETER;
    }
    return AllocProperty(d, value, propertyMemoryAttributes, propertyMemory, "WdfDeviceAllocAndQueryProperty");
}

NTSTATUS WdfDeviceAllocAndQueryPropertyEx(WDFDEVICE device, PWDF_DEVICE_PROPERTY_DATA deviceProperty, POOL_TYPE,
                                          PWDF_OBJECT_ATTRIBUTES propertyMemoryAttributes, WDFMEMORY* propertyMemory,
                                          DEVPROPTYPE* type) {
    if (!fx::AtPassive("WdfDeviceAllocAndQueryPropertyEx")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceAllocAndQueryPropertyEx");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (deviceProperty == nullptr || deviceProperty->Size != sizeof(WDF_DEVICE_PROPERTY_DATA) ||
        deviceProperty->PropertyKey == nullptr || propertyMemory == nullptr || type == nullptr) {
        fx::Note("WdfDeviceAllocAndQueryPropertyEx: needs property data of the right Size, memory and type");
        return STATUS_INVALID_PARAMETER;
    }
    // A key matches only when both its fmtid and its pid agree, because several properties can
    // share one fmtid. Keys other than the three below end in STATUS_OBJECT_NAME_NOT_FOUND with an
    // empty type.
    const DEVPROPKEY& key = *deviceProperty->PropertyKey;
    std::u16string value;
    if (key.fmtid == DEVPKEY_Device_HardwareIds.fmtid && key.pid == DEVPKEY_Device_HardwareIds.pid) {
        // The result can go unchecked because Property has a case for the hardware IDs that cannot
        // fail, and it fills in the type as well.
        Property(d, DevicePropertyHardwareID, &value, type);
    } else if (key.fmtid == DEVPKEY_Device_InstanceId.fmtid && key.pid == DEVPKEY_Device_InstanceId.pid) {
        value = plat::text::ToUtf16(d->Node().Path()) + u'\0';
        *type = DEVPROP_TYPE_STRING;
    } else if (key.fmtid == DEVPKEY_Device_DriverVersion.fmtid && key.pid == DEVPKEY_Device_DriverVersion.pid) {
        // The version comes from the device's software key. A missing value and one that is not a
        // string are answered alike, as a property that was not found.
        const auto version =
            plat::registry::GetValue(plat::registry::SoftwareKeyPath(d->Node().Path()), "DriverVersion");
        if (!version || !version->AsString()) {
            *type = DEVPROP_TYPE_EMPTY;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        value = *version->AsString() + u'\0';
        *type = DEVPROP_TYPE_STRING;
    } else {
        *type = DEVPROP_TYPE_EMPTY;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // By now *type is set, and it stays set even when the allocation fails, so the returned status
    // decides whether the memory handle is usable.
    return AllocProperty(d, value, propertyMemoryAttributes, propertyMemory, "WdfDeviceAllocAndQueryPropertyEx");
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ACCESS_MASK desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key) {
    if (!fx::AtPassive("WdfDeviceOpenRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceOpenRegistryKey");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    // Masking drops the subkey flags, leaving just the choice of key. Exactly one of the two bits
    // must be set: with both or neither, kind equals neither constant and the call is refused
    // below.
    ULONG kind = deviceInstanceKeyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER);
    std::string path;
    if (kind == PLUGPLAY_REGKEY_DEVICE) {
        path = plat::registry::HardwareKeyPath(d->Node().Path());
        // The subkey is named after the owning driver's service. Asking for it also skips the
        // write check in the next branch, which covers only the hardware key itself.
        if (deviceInstanceKeyType & WDF_REGKEY_DEVICE_SUBKEY) {
            path += "\\" + d->Owner()->Service();
        } else if (d->PassiveOnly() && (desiredAccess & fx::kKeyWriteAccess) != 0) {
            // A user-mode driver writes only the driver subkey of its hardware key.
            return STATUS_ACCESS_DENIED;
        }
    } else if (kind == PLUGPLAY_REGKEY_DRIVER) {
        path = plat::registry::SoftwareKeyPath(d->Node().Path());
        if (deviceInstanceKeyType & WDF_REGKEY_DRIVER_SUBKEY) path += "\\" + d->Owner()->Service();
    } else {
        fx::Note("WdfDeviceOpenRegistryKey: key type %#x names neither the hardware nor the software key",
                 deviceInstanceKeyType);
        return STATUS_INVALID_PARAMETER;
    }
    return fx::OpenKey(path, true, desiredAccess, keyAttributes, d, key, "WdfDeviceOpenRegistryKey");
}
