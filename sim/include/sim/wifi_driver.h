// The machine's Wi-Fi driver, which is not part of the product: one adapter
// whose driver offers device interfaces of two classes, type 1 (serving
// network and 5 GHz coexistence controls) and type 2 (serving network
// control). Each interface present is a link: a device interface the
// Configuration Manager lists and announces, and a named device behind its
// symbolic link. The driver's older control-device names (the fall-back
// names) stand for the type-1 device while the driver runs.
//
// The base keeps only this adapter/link record. What the driver does is
// built in faces attached to it (its I/O controls, its network side): each
// face keeps its own state and hears of every change of the base in order,
// on the thread that made it, with no lock of the base held; requests on the
// driver's devices go to the faces in the order they were attached, the first
// to take one owns it.
#pragma once

#include <nt/types.h>
#include <plat/devices.h>

#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class WifiLinkType : unsigned { Type1 = 1, Type2 = 2 };

// {9B4A1918-78C7-4148-8EB5-2E580F5BA530} and {B53A9DB7-1343-4C7F-B7BC-251B03DD8E35}.
extern const GUID kWifiType1Interface;
extern const GUID kWifiType2Interface;
const GUID& WifiInterfaceClass(WifiLinkType type);
const char* WifiLinkName(WifiLinkType type);  // "type 1", "type 2"

// HKLM\SIMULATION\WifiDriver: "Present" (dword, default 1 when the key
// exists), "Types" (dword: bit 0 type 1, bit 1 type 2, default 3: the links
// present when the driver starts), "FallbackNames" (multi-string, default
// "\DosDevices\RDX_WIFIDEV.00" and "\DosDevices\HalbWifi"; empty: none).
struct WifiDriverDescription {
    bool present = false;
    bool type1 = true;
    bool type2 = true;
    std::vector<std::string> fallbackNames = {"\\DosDevices\\RDX_WIFIDEV.00", "\\DosDevices\\HalbWifi"};
};
// Returns empty or the problems found (the description then keeps defaults).
std::string ReadWifiDriverDescription(WifiDriverDescription& out);

class WifiDriver {
public:
    class Face {
    public:
        virtual ~Face() = default;
        // The driver started (its fall-back names open) or is stopping (its
        // links have left).
        virtual void Started() {}
        virtual void Stopping() {}
        // A link arrived: its device opens, then the Configuration Manager
        // announces it. A link leaving: announced gone first, then this,
        // while its device still opens; its handles see STATUS_DEVICE_REMOVED
        // from then on.
        virtual void LinkArrived(WifiLinkType) {}
        virtual void LinkLeaving(WifiLinkType) {}
        // A request on a handle of the type's device (a fall-back name is the
        // type-1 device). True when the face took it: it completes it, now or
        // later (MarkPending first).
        virtual bool Dispatch(WifiLinkType, const plat::devices::RequestPtr&) { return false; }
        // The issuer gave up on a request this face keeps; the base completes
        // it STATUS_CANCELLED after every face has heard (first completion wins).
        virtual void Cancel(WifiLinkType, const plat::devices::RequestPtr&) {}
    };

    // Adapter instance path "SIMWIFI\ADAPTER\<n>": its links are
    // "\\?\SIMWIFI#ADAPTER#<n>#{class}".
    explicit WifiDriver(WifiDriverDescription description);
    ~WifiDriver();  // Stop
    WifiDriver(const WifiDriver&) = delete;
    WifiDriver& operator=(const WifiDriver&) = delete;

    // Before Start.
    void Attach(std::shared_ptr<Face> face);
    // Registers the fall-back names, then brings the described links.
    void Start();
    // Every link leaves, the fall-back names go, the faces hear Stopping.
    void Stop();

    // A link arrives or leaves (nothing when it already is or is not there).
    void Arrive(WifiLinkType type);
    void Leave(WifiLinkType type);
    bool Present(WifiLinkType type) const;
    // The symbolic link of the type's interface; empty when not present.
    std::u16string Link(WifiLinkType type) const;
    const WifiDriverDescription& Description() const { return description_; }

    // Knobs. The type's device moves to a new link and the list changes
    // quietly (no notification): a link a client looked up earlier is stale
    // and a new lookup finds the fresh one.
    void MoveLinkQuietly(WifiLinkType type);
    // The type's device stops opening while its interface stays listed: every
    // lookup finds a link that fails (STATUS_OBJECT_NAME_NOT_FOUND).
    void BreakLink(WifiLinkType type);
    // Opens of the type's device (its link or, for type 1, a fall-back name).
    unsigned Opens(WifiLinkType type) const;

    struct Core;

private:
    WifiDriverDescription description_;
    std::shared_ptr<Core> core_;
};

}  // namespace sim
