// The I/O manager's names: device interfaces and symbolic links, one table
// for the machine, entries owned by device objects. Symbolic links and
// enabled interfaces are published for opens (PublishName).
#include "manager.h"

#include <plat/cfgmgr.h>
#include <plat/text.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace plat::pnp {
namespace {

// Keeps the table of device interfaces and symbolic links, each owned by a device object.
// Registering an interface adds an entry that SetEnabled switches on or off, which updates the
// Configuration Manager's list and the name used for opens together. The live set remembers owners
// enabled as a whole, so interfaces they register later start enabled. One lock covers all of it
// and stays held during PublishName, WithdrawName and the cfgmgr calls, so these must not call
// back into this table on the same thread.
struct Interface {
    DeviceObject* owner;
    DeviceNode* node;
    GUID type;
    std::u16string reference;
    std::u16string link;
    bool enabled;
    bool published = false;  // registered for opens
};
struct Link {
    DeviceObject* owner;
    std::u16string name;
};

struct Names {
    std::mutex lock;
    std::vector<Interface> interfaces;
    std::vector<Link> links;
    std::set<DeviceObject*> live;  // owners whose interfaces are enabled as a whole (started)
};
Names& N() {
    static Names* n = new Names;
    return *n;
}

std::u16string GuidText(const GUID& g) {
    // The text is 38 characters, 32 digits, 4 hyphens and 2 braces, so 40 leaves room for the
    // terminator.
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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](WCHAR x, WCHAR y) {
               return RtlUpcaseUnicodeChar(x) == RtlUpcaseUnicodeChar(y);
           });
}

// Call with the names lock held. The pointer leads into the vector, so it is valid only until an
// entry is added or erased.
Interface* Find(Names& n, DeviceObject* owner, const GUID& type, const std::u16string& reference) {
    for (Interface& i : n.interfaces)
        if (i.owner == owner && i.type == type && SameName(i.reference, reference)) return &i;
    return nullptr;
}

// An interface opens by its link while enabled, and the Configuration
// Manager lists it. Names lock held.
void SetEnabled(Interface& i, bool enable) {
    // The list is touched only on a change of state, so enabling twice does not add the link
    // twice.
    if (enable != i.enabled) {
        if (enable) plat::cfgmgr::AddInterface(i.type, i.link);
        else plat::cfgmgr::RemoveInterface(i.type, i.link);
    }
    i.enabled = enable;
    // Published is tracked apart from enabled because PublishName can fail. The interface then
    // stays enabled and listed, and the next enable tries to publish again.
    if (enable && !i.published) {
        i.published = NT_SUCCESS(PublishName(*i.node, i.link));
    } else if (!enable && i.published) {
        WithdrawName(i.link);
        i.published = false;
    }
}

}  // namespace

NTSTATUS RegisterDeviceInterface(DeviceNode& node, DeviceObject* owner, const GUID& type,
                                 const std::u16string& reference) {
    Names& n = N();
    std::lock_guard<std::mutex> g(n.lock);
    // Registering the same interface again succeeds and leaves its state alone.
    if (Find(n, owner, type, reference) != nullptr) return STATUS_SUCCESS;
    // Added as disabled so that SetEnabled sees a real change and does the listing and publishing.
    // The node's address is kept, so the node must outlive the entry.
    n.interfaces.push_back({owner, &node, type, reference, InterfaceLink(node.Path(), type, reference), false});
    SetEnabled(n.interfaces.back(), n.live.count(owner) != 0);
    return STATUS_SUCCESS;
}

NTSTATUS SetDeviceInterfaceState(DeviceObject* owner, const GUID& type, const std::u16string& reference, bool enable) {
    std::lock_guard<std::mutex> g(N().lock);
    Interface* i = Find(N(), owner, type, reference);
    if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Does not consult the live set: one interface can be switched on or off whatever its owner's
    // state, until EnableDeviceInterfaces sets them all.
    SetEnabled(*i, enable);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceInterfaceLink(DeviceObject* owner, const GUID& type, const std::u16string& reference,
                             std::u16string* link) {
    std::lock_guard<std::mutex> g(N().lock);
    Interface* i = Find(N(), owner, type, reference);
    if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    *link = i->link;
    return STATUS_SUCCESS;
}

void EnableDeviceInterfaces(DeviceObject* owner, bool enable) {
    std::lock_guard<std::mutex> g(N().lock);
    // Recorded even if the owner has no interfaces yet; RegisterDeviceInterface looks here for
    // later ones.
    if (enable) N().live.insert(owner);
    else N().live.erase(owner);
    for (Interface& i : N().interfaces)
        if (i.owner == owner) SetEnabled(i, enable);
}

NTSTATUS CreateSymbolicLink(DeviceNode& node, DeviceObject* owner, const std::u16string& name) {
    Names& n = N();
    std::lock_guard<std::mutex> g(n.lock);
    // Names are unique across all owners and ignore case, so the same owner asking twice also gets
    // the collision.
    if (std::any_of(n.links.begin(), n.links.end(), [&](const Link& l) { return SameName(l.name, name); }))
        return STATUS_OBJECT_NAME_COLLISION;
    // Published first and recorded only on success, so a failed name can be tried again without a
    // collision. The lock is held throughout, so two callers cannot both pass the check.
    NTSTATUS status = PublishName(node, name);
    if (NT_SUCCESS(status)) n.links.push_back({owner, name});
    return status;
}

void ForgetDeviceNames(DeviceObject* owner) {
    Names& n = N();
    std::lock_guard<std::mutex> g(n.lock);
    // Owners are compared by address, so this must run before the address is reused, or a new
    // device would inherit the old one's names.
    n.live.erase(owner);
    std::erase_if(n.interfaces, [&](Interface& i) {
        if (i.owner != owner) return false;
        // Disabling before the erase takes the link out of the Configuration Manager's list and
        // withdraws its name; erasing alone would leave both behind.
        SetEnabled(i, false);
        return true;
    });
    std::erase_if(n.links, [&](const Link& l) {
        if (l.owner != owner) return false;
        WithdrawName(l.name);
        return true;
    });
}

std::vector<std::u16string> DeviceInterfaces(const GUID& interfaceClass) {
    std::lock_guard<std::mutex> g(N().lock);
    std::vector<std::u16string> links;
    // Goes by enabled, not published, so an interface whose name could not be published is still
    // returned.
    for (const Interface& i : N().interfaces)
        if (i.enabled && i.type == interfaceClass) links.push_back(i.link);
    return links;
}

bool SymbolicLinkExists(const std::u16string& name) {
    std::lock_guard<std::mutex> g(N().lock);
    return std::any_of(N().links.begin(), N().links.end(), [&](const Link& l) { return SameName(l.name, name); });
}

}  // namespace plat::pnp
