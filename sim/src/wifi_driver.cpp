/*
 * Simulates a Wi-Fi driver that offers up to two device links plus fall-back device names. Arrive
 * and Leave add and remove a link's device and interface and tell the attached faces. Opening a
 * LinkDevice makes a LinkFile, which offers its requests to the faces in turn. Core holds the
 * shared state: the driver owns it, while devices and files keep weak pointers. changeLock is
 * taken before lock, and lock is not held while faces are called.
 */
#include <sim/wifi_driver.h>

#include "sim_trace.h"

#include <plat/cfgmgr.h>
#include <plat/registry.h>
#include <plat/text.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace sim {

const GUID kWifiType1Interface = {0x9B4A1918, 0x78C7, 0x4148, {0x8E, 0xB5, 0x2E, 0x58, 0x0F, 0x5B, 0xA5, 0x30}};
const GUID kWifiType2Interface = {0xB53A9DB7, 0x1343, 0x4C7F, {0xB7, 0xBC, 0x25, 0x1B, 0x03, 0xDD, 0x8E, 0x35}};

const GUID& WifiInterfaceClass(WifiLinkType type) {
    return type == WifiLinkType::Type1 ? kWifiType1Interface : kWifiType2Interface;
}

const char* WifiLinkName(WifiLinkType type) { return type == WifiLinkType::Type1 ? "type 1" : "type 2"; }

namespace {

constexpr const char* kWifiDriverKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\WifiDriver";

unsigned Index(WifiLinkType type) { return type == WifiLinkType::Type1 ? 0 : 1; }

// Every link of the process gets a number of its own, so no two links (of
// this driver or of an earlier one) share a name.
std::u16string NewLink(WifiLinkType type) {
    static std::atomic<unsigned> next{0};
    const GUID& g = WifiInterfaceClass(type);
    char text[96];
    std::snprintf(text, sizeof text, "\\\\?\\SIMWIFI#ADAPTER#%u#{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  next++, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return plat::text::ToUtf16(text);
}

}  // namespace

// Devices and handles may outlive the driver; once Core is gone their weak pointers no longer
// lock, and opens and new requests fail. Faces hear Started, Stopping, LinkArrived and LinkLeaving
// under changeLock, which is not recursive, so they must not start or stop the driver or change a
// link from there.
struct WifiDriver::Core {
    // Open handles of one device: a handle without sharing excludes others.
    struct Sharing {
        unsigned handles = 0;
        bool exclusive = false;
        // Only zero or non-zero sharing matters. A first open with shareMode 0 shuts out later
        // ones, and an open with shareMode 0 fails while another handle exists. A refused open
        // leaves the count as it was.
        NTSTATUS Take(ULONG shareMode) {
            if (handles > 0 && (exclusive || shareMode == 0)) return STATUS_SHARING_VIOLATION;
            ++handles;
            exclusive = shareMode == 0;
            return STATUS_SUCCESS;
        }
        void Give() {
            if (handles > 0 && --handles == 0) exclusive = false;
        }
    };
    struct Link {
        bool present = false;
        // Set by BreakLink: the interface stays listed, but its device is unregistered and opens
        // fail.
        bool broken = false;
        unsigned epoch = 0;  // arrivals: a handle belongs to one
        std::u16string name;
        Sharing sharing;  // of this arrival's device
        // Successful opens over all arrivals; for type 1 this includes opens by a fall-back name.
        unsigned opens = 0;
    };

    std::mutex changeLock;  // one change at a time: faces hear them in order
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Face>> faces;
    bool started = false;
    Link links[2];
    Sharing fallbackSharing;  // the fall-back names' device

    // Returns a copy, so callers can call the faces without holding lock while Attach changes the
    // list.
    std::vector<std::shared_ptr<Face>> Faces() {
        std::lock_guard g(lock);
        return faces;
    }
};

namespace {

using Core = WifiDriver::Core;

class LinkFile final : public plat::devices::File {
public:
    LinkFile(std::weak_ptr<Core> core, WifiLinkType type, unsigned epoch, bool fallback)
        : core_(std::move(core)), type_(type), epoch_(epoch), fallback_(fallback) {}

    // Offers the request to the faces in the order they were attached; the first to return true
    // has taken charge of it.
    void Dispatch(const plat::devices::RequestPtr& request) override {
        auto core = core_.lock();
        if (!core || !Alive(*core)) {
            request->Complete(STATUS_DEVICE_REMOVED, 0);
            return;
        }
        for (const auto& face : core->Faces())
            if (face->Dispatch(type_, request)) return;
        request->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
    }

    void Cancel(const plat::devices::RequestPtr& request) override {
        if (auto core = core_.lock())
            for (const auto& face : core->Faces()) face->Cancel(type_, request);
        request->Complete(STATUS_CANCELLED, 0);
    }

    // A handle of an earlier arrival must not lower the count of the present device: one from
    // epoch 1 closed in epoch 2 changes nothing. Fall-back handles have a count of their own.
    void Close() override {
        auto core = core_.lock();
        if (!core) return;
        std::lock_guard g(core->lock);
        Core::Link& link = core->links[Index(type_)];
        if (fallback_) core->fallbackSharing.Give();
        else if (link.epoch == epoch_) link.sharing.Give();
    }

private:
    // A link's handle lives with its arrival; a fall-back name's with the driver.
    bool Alive(Core& core) const {
        std::lock_guard g(core.lock);
        const Core::Link& link = core.links[Index(type_)];
        return fallback_ ? core.started : link.present && link.epoch == epoch_;
    }

    std::weak_ptr<Core> core_;
    WifiLinkType type_;
    unsigned epoch_;
    bool fallback_;
};

class LinkDevice final : public plat::devices::Device {
public:
    LinkDevice(std::weak_ptr<Core> core, WifiLinkType type, bool fallback)
        : core_(std::move(core)), type_(type), fallback_(fallback) {}

    NTSTATUS Open(const plat::devices::OpenParams& params, std::shared_ptr<plat::devices::File>* file) override {
        auto core = core_.lock();
        if (!core) return STATUS_OBJECT_NAME_NOT_FOUND;
        std::lock_guard g(core->lock);
        Core::Link& link = core->links[Index(type_)];
        if (fallback_ ? !core->started : !link.present || link.broken) return STATUS_OBJECT_NAME_NOT_FOUND;
        const NTSTATUS status = (fallback_ ? core->fallbackSharing : link.sharing).Take(params.shareMode);
        if (!NT_SUCCESS(status)) return status;
        ++link.opens;
        *file = std::make_shared<LinkFile>(core_, type_, link.epoch, fallback_);
        return STATUS_SUCCESS;
    }

private:
    std::weak_ptr<Core> core_;
    WifiLinkType type_;
    bool fallback_;
};

}  // namespace

// A missing key gives the default description and no problem text. An existing key makes the
// driver present unless Present is 0.
std::string ReadWifiDriverDescription(WifiDriverDescription& out) {
    out = {};
    if (!plat::registry::KeyExists(kWifiDriverKey)) return {};
    out.present = true;
    std::string problems;
    if (const auto present = plat::registry::GetValue(kWifiDriverKey, "Present"))
        out.present = present->AsDword().value_or(1) != 0;
    if (const auto types = plat::registry::GetValue(kWifiDriverKey, "Types")) {
        const auto bits = types->AsDword();
        // Bit 0 is type 1 and bit 1 is type 2, so 3 asks for both. Other bits or a non-dword are
        // reported, and type1 and type2 keep their defaults.
        if (!bits || (*bits & ~3u) != 0) problems += std::string(kWifiDriverKey) + ": Types must be a dword of 0 to 3\n";
        else {
            out.type1 = (*bits & 1) != 0;
            out.type2 = (*bits & 2) != 0;
        }
    }
    if (const auto names = plat::registry::GetValue(kWifiDriverKey, "FallbackNames")) {
        const auto list = names->AsMultiString();
        if (!list) problems += std::string(kWifiDriverKey) + ": FallbackNames must be a multi-string\n";
        else {
            // A given list replaces the default names, so an empty one leaves no fall-back name.
            out.fallbackNames.clear();
            for (const auto& name : *list)
                if (!name.empty()) out.fallbackNames.push_back(plat::text::ToUtf8(name));
        }
    }
    if (!problems.empty()) detail::Trace(TRACE_LEVEL_ERROR, "Wi-Fi driver configuration: %s", problems.c_str());
    return problems;
}

WifiDriver::WifiDriver(WifiDriverDescription description)
    : description_(std::move(description)), core_(std::make_shared<Core>()) {}

WifiDriver::~WifiDriver() { Stop(); }

// Does not replay Started or LinkArrived, so a face that needs them must be attached before Start.
void WifiDriver::Attach(std::shared_ptr<Face> face) {
    std::lock_guard g(core_->lock);
    core_->faces.push_back(std::move(face));
}

// A second Start returns without registering or announcing again. Arrive is called after the block
// because it takes changeLock itself.
void WifiDriver::Start() {
    {
        std::lock_guard change(core_->changeLock);
        {
            std::lock_guard g(core_->lock);
            if (core_->started) return;
            // Set before the names are registered, since Open on a fall-back name fails while
            // started is false.
            core_->started = true;
        }
        for (const auto& name : description_.fallbackNames) {
            const NTSTATUS status =
                plat::devices::Register(name, std::make_shared<LinkDevice>(core_, WifiLinkType::Type1, true));
            if (!NT_SUCCESS(status))
                detail::Trace(TRACE_LEVEL_ERROR, "Wi-Fi driver: %s not registered: 0x%08X", name.c_str(), status);
        }
        for (const auto& face : core_->Faces()) face->Started();
    }
    if (description_.type1) Arrive(WifiLinkType::Type1);
    if (description_.type2) Arrive(WifiLinkType::Type2);
}

// Both links leave first, each under its own hold of changeLock. Faces hear Stopping while started
// is still true; only then do fall-back handles go dead and their names disappear. A repeated
// call, as from the destructor, finds started false and returns.
void WifiDriver::Stop() {
    Leave(WifiLinkType::Type1);
    Leave(WifiLinkType::Type2);
    std::lock_guard change(core_->changeLock);
    {
        std::lock_guard g(core_->lock);
        if (!core_->started) return;
    }
    for (const auto& face : core_->Faces()) face->Stopping();
    {
        std::lock_guard g(core_->lock);
        core_->started = false;
    }
    for (const auto& name : description_.fallbackNames) plat::devices::Unregister(name);
}

void WifiDriver::Arrive(WifiLinkType type) {
    std::lock_guard change(core_->changeLock);
    std::u16string name;
    {
        std::lock_guard g(core_->lock);
        Core::Link& link = core_->links[Index(type)];
        if (link.present) return;
        // The new arrival gets the next epoch, so handles of the last one stay dead, and fresh
        // sharing; the count of opens carries over.
        link = {.present = true, .epoch = link.epoch + 1, .name = NewLink(type), .opens = link.opens};
        name = link.name;
    }
    // The device is registered and the faces told before the interface is announced, so a client
    // that reacts to the arrival can open it at once.
    plat::devices::Register(plat::text::ToUtf8(name), std::make_shared<LinkDevice>(core_, type, false));
    for (const auto& face : core_->Faces()) face->LinkArrived(type);
    detail::Trace(TRACE_LEVEL_INFORMATION, "Wi-Fi driver: %s interface arrives", WifiLinkName(type));
    plat::cfgmgr::AddInterface(WifiInterfaceClass(type), name);
}

// Undoes Arrive in reverse: the interface goes first, then faces are told while the link still
// counts as present, and the device name goes last unless BreakLink has already removed it. epoch
// is kept, so the next Arrive counts on from it.
void WifiDriver::Leave(WifiLinkType type) {
    std::lock_guard change(core_->changeLock);
    std::u16string name;
    bool broken;
    {
        std::lock_guard g(core_->lock);
        const Core::Link& link = core_->links[Index(type)];
        if (!link.present) return;
        name = link.name;
        broken = link.broken;
    }
    detail::Trace(TRACE_LEVEL_INFORMATION, "Wi-Fi driver: %s interface leaves", WifiLinkName(type));
    plat::cfgmgr::RemoveInterface(WifiInterfaceClass(type), name);
    for (const auto& face : core_->Faces()) face->LinkLeaving(type);
    {
        std::lock_guard g(core_->lock);
        Core::Link& link = core_->links[Index(type)];
        link.present = false;
        link.broken = false;
        link.name.clear();
    }
    if (!broken) plat::devices::Unregister(plat::text::ToUtf8(name));
}

bool WifiDriver::Present(WifiLinkType type) const {
    std::lock_guard g(core_->lock);
    return core_->links[Index(type)].present;
}

std::u16string WifiDriver::Link(WifiLinkType type) const {
    std::lock_guard g(core_->lock);
    return core_->links[Index(type)].name;
}

// Gives a present link a new name without telling the faces or starting a new epoch. Open handles
// stay valid and still count in sharing, so an exclusive one also blocks opens by the new name. A
// broken link can be opened again afterwards.
void WifiDriver::MoveLinkQuietly(WifiLinkType type) {
    std::lock_guard change(core_->changeLock);
    std::u16string oldName, newName;
    bool broken;
    {
        std::lock_guard g(core_->lock);
        Core::Link& link = core_->links[Index(type)];
        if (!link.present) return;
        oldName = link.name;
        broken = link.broken;
        newName = link.name = NewLink(type);
        link.broken = false;
    }
    plat::cfgmgr::RemoveInterface(WifiInterfaceClass(type), oldName, false);
    if (!broken) plat::devices::Unregister(plat::text::ToUtf8(oldName));
    plat::devices::Register(plat::text::ToUtf8(newName), std::make_shared<LinkDevice>(core_, type, false));
    plat::cfgmgr::AddInterface(WifiInterfaceClass(type), newName, false);
}

// Removes only the device, so the interface stays listed under a name that can no longer be
// opened. Handles opened before go on working, because Alive does not look at broken.
void WifiDriver::BreakLink(WifiLinkType type) {
    std::lock_guard change(core_->changeLock);
    std::u16string name;
    {
        std::lock_guard g(core_->lock);
        Core::Link& link = core_->links[Index(type)];
        if (!link.present || link.broken) return;
        link.broken = true;
        name = link.name;
    }
    plat::devices::Unregister(plat::text::ToUtf8(name));
}

unsigned WifiDriver::Opens(WifiLinkType type) const {
    std::lock_guard g(core_->lock);
    return core_->links[Index(type)].opens;
}

}  // namespace sim
