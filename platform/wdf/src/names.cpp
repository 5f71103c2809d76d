/*
 * Connects the WDF calls for device interfaces and symbolic links to plat::pnp, which keeps the
 * names; no state is held here. The exported functions check the IRQL first, then resolve the
 * handle, convert the counted string to a std::u16string and forward it together with the device.
 * An interface is addressed by device, class GUID and reference string together, so later calls
 * must pass the reference it was created with.
 */
#include "names.h"

#include "device.h"
#include "strings.h"
#include "ustr.h"


namespace fx {

// Switches by device alone, whereas WdfDeviceSetDeviceInterfaceState names a single interface.
void EnableInterfaces(Device* device, bool enable) { plat::pnp::EnableDeviceInterfaces(device, enable); }

void ForgetNames(Device* device) { plat::pnp::ForgetDeviceNames(device); }

}  // namespace fx

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString) {
    if (!fx::AtPassive("WdfDeviceCreateDeviceInterface")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceCreateDeviceInterface");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    // Starts true because the reference string is optional: a null one skips the conversion and
    // counts as an empty reference.
    bool ok = true;
    std::u16string reference = referenceString ? fx::FromUnicode(referenceString, &ok) : std::u16string();
    if (interfaceClassGuid == nullptr || !ok) {
        fx::Note("WdfDeviceCreateDeviceInterface: needs a GUID and a well-formed reference string");
        return STATUS_INVALID_PARAMETER;
    }
    return plat::pnp::RegisterDeviceInterface(d->Node(), d, *interfaceClassGuid, reference);
}

void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClassGuid,
                                      PCUNICODE_STRING referenceString, BOOLEAN isInterfaceEnabled) {
    if (!fx::AtPassive("WdfDeviceSetDeviceInterfaceState")) return;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetDeviceInterfaceState");
    // The call returns no status, so a missing GUID simply ends it, and a failed change shows only
    // as a Note.
    if (d == nullptr || interfaceClassGuid == nullptr) return;
    std::u16string reference = referenceString ? fx::FromUnicode(referenceString) : std::u16string();
    if (!NT_SUCCESS(plat::pnp::SetDeviceInterfaceState(d, *interfaceClassGuid, reference, isInterfaceEnabled)))
        fx::Note("WdfDeviceSetDeviceInterfaceState: no such interface on the device");
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE device, const GUID* interfaceClassGuid,
                                                PCUNICODE_STRING referenceString, WDFSTRING string) {
    if (!fx::AtPassive("WdfDeviceRetrieveDeviceInterfaceString")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceRetrieveDeviceInterfaceString");
    auto* s = fx::Get<fx::String>(string, "WdfDeviceRetrieveDeviceInterfaceString");
    if (d == nullptr || s == nullptr) return STATUS_INVALID_HANDLE;
    if (interfaceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string reference = referenceString ? fx::FromUnicode(referenceString) : std::u16string();
    std::u16string link;
    const NTSTATUS status = plat::pnp::DeviceInterfaceLink(d, *interfaceClassGuid, reference, &link);
    // On failure the driver's string object keeps its earlier text.
    if (NT_SUCCESS(status)) s->Assign(link);
    return status;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolicLinkName) {
    if (!fx::AtPassive("WdfDeviceCreateSymbolicLink")) return STATUS_INVALID_DEVICE_STATE;
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceCreateSymbolicLink");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    // Starts false, unlike for the optional reference string, because a link name is required; an
    // empty name is refused even when it is well formed.
    bool ok = false;
    std::u16string name = fx::FromUnicode(symbolicLinkName, &ok);
    if (!ok || name.empty()) {
        fx::Note("WdfDeviceCreateSymbolicLink: malformed link name");
        return STATUS_OBJECT_NAME_INVALID;
    }
    return plat::pnp::CreateSymbolicLink(d->Node(), d, name);
}
