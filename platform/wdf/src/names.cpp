#include "names.h"

#include "device.h"
#include "strings.h"
#include "ustr.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

namespace fx {
namespace {

struct Interface {
    Device* device;
    GUID type;
    std::u16string reference;
    std::u16string link;
    bool enabled;
    bool published = false;  // registered for user-mode opens
};
struct Link {
    Device* device;
    std::u16string name;
};

struct Names {
    std::mutex lock;
    std::vector<Interface> interfaces;
    std::vector<Link> links;
    std::set<Device*> started;  // devices whose interfaces are live
};
Names& N() {
    static Names* n = new Names;
    return *n;
}

std::u16string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return plat::text::ToUtf16(text);
}

// "\??\<instance path, '\' as '#'>#{guid}[\reference]", as the I/O manager names interfaces.
std::u16string InterfaceLink(const std::string& instancePath, const GUID& type, const std::u16string& reference) {
    std::u16string path = plat::text::ToUtf16(instancePath);
    std::replace(path.begin(), path.end(), u'\\', u'#');
    std::u16string link = u"\\??\\" + path + u"#" + GuidText(type);
    if (!reference.empty()) link += u"\\" + reference;
    return link;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](WCHAR x, WCHAR y) { return RtlUpcaseUnicodeChar(x) == RtlUpcaseUnicodeChar(y); });
}

Interface* Find(Names& n, Device* device, const GUID& type, const std::u16string& reference) {
    for (Interface& i : n.interfaces)
        if (i.device == device && i.type == type && SameName(i.reference, reference)) return &i;
    return nullptr;
}

// An interface opens by its link while enabled. Names lock held.
void SetEnabled(Interface& i, bool enable) {
    i.enabled = enable;
    if (enable && !i.published) {
        i.published = NT_SUCCESS(PublishName(i.device->Node(), i.link));
    } else if (!enable && i.published) {
        WithdrawName(i.link);
        i.published = false;
    }
}

}  // namespace

void EnableInterfaces(Device* device, bool enable) {
    std::lock_guard<std::mutex> g(N().lock);
    if (enable) N().started.insert(device);
    else N().started.erase(device);
    for (Interface& i : N().interfaces)
        if (i.device == device) SetEnabled(i, enable);
}

void ForgetNames(Device* device) {
    Names& n = N();
    std::lock_guard<std::mutex> g(n.lock);
    n.started.erase(device);
    std::erase_if(n.interfaces, [&](Interface& i) {
        if (i.device != device) return false;
        SetEnabled(i, false);
        return true;
    });
    std::erase_if(n.links, [&](const Link& l) {
        if (l.device != device) return false;
        WithdrawName(l.name);
        return true;
    });
}

std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass) {
    std::lock_guard<std::mutex> g(N().lock);
    std::vector<std::u16string> links;
    for (const Interface& i : N().interfaces)
        if (i.enabled && i.type == interfaceClass) links.push_back(i.link);
    return links;
}

bool SymbolicLinkExists(const std::u16string& name) {
    std::lock_guard<std::mutex> g(N().lock);
    return std::any_of(N().links.begin(), N().links.end(), [&](const Link& l) { return SameName(l.name, name); });
}

}  // namespace fx

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceCreateDeviceInterface");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    bool ok = true;
    std::u16string reference = referenceString ? fx::FromUnicode(referenceString, &ok) : std::u16string();
    if (interfaceClassGuid == nullptr || !ok) {
        fx::Note("WdfDeviceCreateDeviceInterface: needs a GUID and a well-formed reference string");
        return STATUS_INVALID_PARAMETER;
    }
    fx::Names& n = fx::N();
    std::lock_guard<std::mutex> g(n.lock);
    if (fx::Find(n, d, *interfaceClassGuid, reference) != nullptr) return STATUS_SUCCESS;
    n.interfaces.push_back({d, *interfaceClassGuid, reference,
                            fx::InterfaceLink(d->Node().Path(), *interfaceClassGuid, reference), false});
    fx::SetEnabled(n.interfaces.back(), n.started.count(d) != 0);
    return STATUS_SUCCESS;
}

void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClassGuid,
                                      PCUNICODE_STRING referenceString, BOOLEAN isInterfaceEnabled) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceSetDeviceInterfaceState");
    if (d == nullptr || interfaceClassGuid == nullptr) return;
    std::u16string reference = referenceString ? fx::FromUnicode(referenceString) : std::u16string();
    std::lock_guard<std::mutex> g(fx::N().lock);
    fx::Interface* i = fx::Find(fx::N(), d, *interfaceClassGuid, reference);
    if (i == nullptr) {
        fx::Note("WdfDeviceSetDeviceInterfaceState: no such interface on the device");
        return;
    }
    fx::SetEnabled(*i, isInterfaceEnabled);
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE device, const GUID* interfaceClassGuid,
                                                PCUNICODE_STRING referenceString, WDFSTRING string) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceRetrieveDeviceInterfaceString");
    auto* s = fx::Get<fx::String>(string, "WdfDeviceRetrieveDeviceInterfaceString");
    if (d == nullptr || s == nullptr) return STATUS_INVALID_HANDLE;
    if (interfaceClassGuid == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string reference = referenceString ? fx::FromUnicode(referenceString) : std::u16string();
    std::u16string link;
    {
        std::lock_guard<std::mutex> g(fx::N().lock);
        fx::Interface* i = fx::Find(fx::N(), d, *interfaceClassGuid, reference);
        if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        link = i->link;
    }
    s->Assign(link);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolicLinkName) {
    auto* d = fx::Get<fx::Device>(device, "WdfDeviceCreateSymbolicLink");
    if (d == nullptr) return STATUS_INVALID_HANDLE;
    bool ok = false;
    std::u16string name = fx::FromUnicode(symbolicLinkName, &ok);
    if (!ok || name.empty()) {
        fx::Note("WdfDeviceCreateSymbolicLink: malformed link name");
        return STATUS_OBJECT_NAME_INVALID;
    }
    fx::Names& n = fx::N();
    std::lock_guard<std::mutex> g(n.lock);
    if (std::any_of(n.links.begin(), n.links.end(), [&](const fx::Link& l) { return fx::SameName(l.name, name); }))
        return STATUS_OBJECT_NAME_COLLISION;
    NTSTATUS status = fx::PublishName(d->Node(), name);
    if (NT_SUCCESS(status)) n.links.push_back({d, name});
    return status;
}
