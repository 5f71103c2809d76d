// IP Helper over plat::network: the interface table, the adapters with their
// addresses, interface rows, the neighbour cache, and change notifications
// delivered on the stand-in's threads, one at a time per registration.
#include "win32.h"

#include <plat/network.h>
#include <win32/iphlpapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace plat::network {
namespace {

// Answers IP Helper calls from an in-memory interface list. Queries copy the list under the
// store's lock and build their rows or adapter blocks from the copy, without holding it.
// PutInterface, RemoveInterface and Touch change or re-announce an entry and, under the same lock,
// queue callbacks on the registrations that want them; each registration drains its own queue on a
// pool thread. Where both locks are held, the store's is taken first and the registration's
// second, and callbacks run with neither held by the drain.
struct Registration;
using RegistrationPtr = std::shared_ptr<Registration>;

struct Store {
    std::mutex lock;
    std::vector<Interface> interfaces;
    Faults faults;
    // Owns the live registrations. A handle given to a caller is just the address of one of these,
    // so it lasts until it is cancelled.
    std::set<RegistrationPtr> registrations;
};

Store& S() {
    // Not destroyed at exit, so pool threads that are still running can use it.
    static auto* store = new Store;
    return *store;
}

}  // namespace

Address V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t prefix) {
    Address out;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    out.prefixLength = prefix;
    return out;
}

Address V6(std::array<std::uint16_t, 8> groups, std::uint8_t prefix) {
    Address out;
    out.v6 = true;
    for (int i = 0; i < 8; ++i) {
        // High byte first, the order in which the bytes are later copied into a socket address:
        // group 0xFE80 is stored as 0xFE, 0x80.
        out.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    out.prefixLength = prefix;
    return out;
}

// Replaces the whole list without queuing any notification, unlike PutInterface and
// RemoveInterface.
void SetInterfaces(std::vector<Interface> interfaces) {
    std::lock_guard l(S().lock);
    S().interfaces = std::move(interfaces);
}

std::vector<Interface> Interfaces() {
    std::lock_guard l(S().lock);
    // A copy, so callers can walk it without the lock while another thread edits the list.
    return S().interfaces;
}

void SetFaults(const Faults& faults) {
    std::lock_guard l(S().lock);
    S().faults = faults;
}

Faults CurrentFaults() {
    std::lock_guard l(S().lock);
    return S().faults;
}

}  // namespace plat::network

namespace {

using plat::network::Interface;
using plat::win32::Fault;
using plat::win32::Note;

// Built from index and type alone, so it stays the same when other properties change. A zero value
// is read elsewhere as no LUID given.
NET_LUID LuidOf(const Interface& i) {
    NET_LUID luid{};
    luid.Info.NetLuidIndex = i.index;
    luid.Info.IfType = i.ifType;
    return luid;
}

ULONG FamilyIndex(const Interface& i, ADDRESS_FAMILY family) {
    // An interface with index 7 and ipv6Index 12 is 12 for AF_INET6 and 7 otherwise; with
    // ipv6Index 0 it is 7 for both.
    return family == AF_INET6 && i.ipv6Index != 0 ? i.ipv6Index : i.index;
}

void CopyText(WCHAR (&out)[IF_MAX_STRING_SIZE + 1], const std::u16string& text) {
    // Cut so that the terminator still fits in the fixed array.
    const size_t n = std::min(text.size(), IF_MAX_STRING_SIZE);
    std::copy_n(text.data(), n, out);
    out[n] = u'\0';
}

void Fill(MIB_IF_ROW2& row, const Interface& i) {
    // Wipes the caller's lookup keys as well, so a row has to be matched before it is filled.
    std::memset(&row, 0, sizeof row);
    row.InterfaceLuid = LuidOf(i);
    row.InterfaceIndex = i.index;
    CopyText(row.Alias, i.alias);
    CopyText(row.Description, i.description);
    row.PhysicalAddressLength = static_cast<ULONG>(std::min(i.physicalAddress.size(), IF_MAX_PHYS_ADDRESS_LENGTH));
    std::copy_n(i.physicalAddress.data(), row.PhysicalAddressLength, row.PhysicalAddress);
    std::copy_n(i.physicalAddress.data(), row.PhysicalAddressLength, row.PermanentPhysicalAddress);
    row.Mtu = 1500;
    row.Type = i.ifType;
    row.PhysicalMediumType = static_cast<NDIS_PHYSICAL_MEDIUM>(i.physicalMedium);
    // The one connected flag drives both this and the media state below, so the two agree.
    row.OperStatus = i.connected ? IfOperStatusUp : IfOperStatusDown;
    row.AdminStatus = 1;
    row.MediaConnectState = i.connected ? MediaConnectStateConnected : MediaConnectStateDisconnected;
}

void FillSockaddr(SOCKADDR_INET& out, const plat::network::Address& a) {
    // Clears the whole union, which leaves port, flow and scope fields at zero.
    std::memset(&out, 0, sizeof out);
    if (a.v6) {
        out.Ipv6.sin6_family = AF_INET6;
        std::memcpy(out.Ipv6.sin6_addr.u.Byte, a.bytes.data(), 16);
    } else {
        out.Ipv4.sin_family = AF_INET;
        std::memcpy(&out.Ipv4.sin_addr.S_un.S_addr, a.bytes.data(), 4);
    }
}

// Compares family and address bytes only; prefix length, port and scope play no part.
bool SameAddress(const SOCKADDR_INET& s, const plat::network::Address& a) {
    if (s.si_family == AF_INET6) return a.v6 && std::memcmp(s.Ipv6.sin6_addr.u.Byte, a.bytes.data(), 16) == 0;
    return s.si_family == AF_INET && !a.v6 && std::memcmp(&s.Ipv4.sin_addr.S_un.S_addr, a.bytes.data(), 4) == 0;
}

bool FamilyOk(ADDRESS_FAMILY family, bool unspecAllowed) {
    return family == AF_INET || family == AF_INET6 || (unspecAllowed && family == AF_UNSPEC);
}

bool Wants(ADDRESS_FAMILY registered, ADDRESS_FAMILY family) {
    return registered == AF_UNSPEC || registered == family;
}

// The interface named by LUID (or, when 0, by the family's index).
const Interface* Named(const std::vector<Interface>& all, NET_LUID luid, ULONG index, ADDRESS_FAMILY family) {
    // A nonzero LUID takes precedence and the index is then ignored. The result points into the
    // caller's list and lives no longer than that list.
    for (const auto& i : all)
        if (luid.Value != 0 ? LuidOf(i).Value == luid.Value : FamilyIndex(i, family) == index) return &i;
    return nullptr;
}

// The family comes by value, because callers pass the row's own Family field and the memset would
// otherwise erase it before use.
void FillInterfaceRow(MIB_IPINTERFACE_ROW& row, const Interface& i, ADDRESS_FAMILY family) {
    std::memset(&row, 0, sizeof row);
    row.Family = family;
    row.InterfaceLuid = LuidOf(i);
    row.InterfaceIndex = FamilyIndex(i, family);
    row.NlMtu = 1500;
    row.Metric = 25;
    row.UseAutomaticMetric = TRUE;
    row.SupportsNeighborDiscovery = TRUE;
    row.Connected = i.connected ? TRUE : FALSE;
}

void FillUnicastRow(MIB_UNICASTIPADDRESS_ROW& row, const Interface& i, const plat::network::Address& a) {
    std::memset(&row, 0, sizeof row);
    FillSockaddr(row.Address, a);
    const ADDRESS_FAMILY family = a.v6 ? AF_INET6 : AF_INET;
    row.InterfaceLuid = LuidOf(i);
    row.InterfaceIndex = FamilyIndex(i, family);
    row.OnLinkPrefixLength = a.prefixLength;
    // All bits set means the lifetimes are infinite.
    row.ValidLifetime = row.PreferredLifetime = 0xFFFFFFFF;
    row.DadState = 4;  // preferred
}

}  // namespace

// ------------------------------------------------------------ registrations

namespace plat::network {
namespace {

// One registration: its notifications queue here and run one at a time on
// a pool thread; Cancel waits for the one running.
struct Registration : std::enable_shared_from_this<Registration> {
    bool unicast = false;
    ADDRESS_FAMILY family = AF_UNSPEC;
    PIPINTERFACE_CHANGE_CALLBACK interfaceCallback = nullptr;
    PUNICAST_IPADDRESS_CHANGE_CALLBACK unicastCallback = nullptr;
    PVOID context = nullptr;

    std::mutex lock;
    std::condition_variable idle;
    // Queued calls hold references to the registration that owns the queue. Running or clearing
    // them breaks that cycle.
    std::deque<std::function<void()>> queue;
    // True from posting a drain until it finishes, so no more than one drain exists at a time.
    bool draining = false;
    // True just while a callback executes with the lock released; cancellation waits on this one,
    // not on draining.
    bool running = false;
    bool cancelled = false;

    // The first call posts a drain and later ones just join the queue, which keeps callbacks in
    // order and one at a time. The posted task holds a reference, so the registration outlives its
    // removal from the store.
    void Add(std::function<void()> call) {
        std::lock_guard l(lock);
        if (cancelled) return;
        queue.push_back(std::move(call));
        if (draining) return;
        draining = true;
        plat::win32::Post([self = shared_from_this()] { self->Drain(); });
    }

    void Drain() {
        std::unique_lock l(lock);
        while (!queue.empty() && !cancelled) {
            auto call = std::move(queue.front());
            queue.pop_front();
            running = true;
            // Marks this thread as inside the callback, so a cancel made from there is recognised.
            current = this;
            // Released so that new notifications can be queued, or a cancel started, while the
            // callback runs.
            l.unlock();
            call();
            l.lock();
            current = nullptr;
            running = false;
            idle.notify_all();
        }
        // Done under the same hold of the lock as the loop's last test, so a concurrent Add is
        // either seen by the loop or posts a new drain. After a cancel this drops whatever is
        // left.
        queue.clear();
        draining = false;
    }

    static inline thread_local Registration* current = nullptr;
};

// Under the store's lock: the notifications a change of `before` into
// `after` (either may be absent) gives.
void Announce(const Interface* before, const Interface* after) {
    // Rows describe the new state, or the last known one when the interface is gone. At least one
    // of the two pointers has to be set.
    const Interface& some = after != nullptr ? *after : *before;
    const bool added = before == nullptr, removed = after == nullptr;
    const MIB_NOTIFICATION_TYPE interfaceChange = added ? MibAddInstance : removed ? MibDeleteInstance
                                                                                  : MibParameterNotification;
    // Collects the address differences: going from A, B to B, C gives a delete for A and an add
    // for C, and nothing for B.
    std::vector<std::pair<plat::network::Address, MIB_NOTIFICATION_TYPE>> addresses;
    if (before != nullptr)
        for (const auto& a : before->unicast)
            if (after == nullptr || std::find(after->unicast.begin(), after->unicast.end(), a) == after->unicast.end())
                addresses.emplace_back(a, MibDeleteInstance);
    if (after != nullptr)
        for (const auto& a : after->unicast)
            if (before == nullptr ||
                std::find(before->unicast.begin(), before->unicast.end(), a) == before->unicast.end())
                addresses.emplace_back(a, MibAddInstance);
    for (const RegistrationPtr& r : S().registrations) {
        if (!r->unicast) {
            // Interface rows are per family, so a registration for AF_UNSPEC gets two callbacks
            // for one change.
            for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
                if (!Wants(r->family, family)) continue;
                MIB_IPINTERFACE_ROW row;
                FillInterfaceRow(row, some, family);
                // The row is captured by value, as the callback runs after this function's copy is
                // gone. The lambda is mutable because the callback takes a non-const pointer.
                r->Add([r, row, interfaceChange]() mutable { r->interfaceCallback(r->context, &row, interfaceChange); });
            }
        } else {
            for (const auto& [a, type] : addresses) {
                if (!Wants(r->family, a.v6 ? AF_INET6 : AF_INET)) continue;
                MIB_UNICASTIPADDRESS_ROW row;
                FillUnicastRow(row, some, a);
                r->Add([r, row, type]() mutable { r->unicastCallback(r->context, &row, type); });
            }
        }
    }
}

}  // namespace

// Adds the interface, or replaces the one with the same index. Change and announcement share one
// hold of the lock, so notifications are queued in the order of the changes.
void PutInterface(const Interface& interface) {
    std::lock_guard l(S().lock);
    auto& all = S().interfaces;
    const auto it = std::find_if(all.begin(), all.end(), [&](const Interface& i) { return i.index == interface.index; });
    if (it == all.end()) {
        all.push_back(interface);
        Announce(nullptr, &all.back());
        return;
    }
    // Copied before the overwrite below, since Announce needs both states to compare addresses.
    const Interface before = *it;
    *it = interface;
    Announce(&before, &*it);
}

void RemoveInterface(std::uint32_t index) {
    std::lock_guard l(S().lock);
    auto& all = S().interfaces;
    const auto it = std::find_if(all.begin(), all.end(), [&](const Interface& i) { return i.index == index; });
    if (it == all.end()) return;
    // Copied because erase destroys the entry that the notification still has to describe.
    const Interface before = *it;
    all.erase(it);
    Announce(&before, nullptr);
}

void Touch(std::uint32_t index) {
    std::lock_guard l(S().lock);
    for (const auto& i : S().interfaces)
        if (i.index == index) {
            Interface same = i;
            same.unicast.clear();  // no address changes, only the interface rows
            Interface sameBefore = same;
            // With both sides present and equal, the result is a parameter notification per wanted
            // family and nothing for unicast registrations.
            Announce(&sameBefore, &same);
        }
}

std::size_t Registrations() {
    std::lock_guard l(S().lock);
    return S().registrations.size();
}

namespace {

NETIO_STATUS Register(RegistrationPtr r, BOOLEAN initial, HANDLE* handle) {
    {
        std::lock_guard l(S().lock);
        // Makes the next registrations fail, counting down: a value of 2 refuses two calls and
        // lets the third through.
        if (S().faults.failedRegistrations > 0) {
            --S().faults.failedRegistrations;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        S().registrations.insert(r);
        // Queued under the store's lock, so the initial notification comes ahead of any change
        // announced later. It carries a null row.
        if (initial) {
            if (r->unicast) r->Add([r] { r->unicastCallback(r->context, nullptr, MibInitialNotification); });
            else r->Add([r] { r->interfaceCallback(r->context, nullptr, MibInitialNotification); });
        }
    }
    *handle = r.get();
    return NO_ERROR;
}

}  // namespace
}  // namespace plat::network

using plat::network::Registration;

NETIO_STATUS WINAPI NotifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback,
                                            PVOID callerContext, BOOLEAN initialNotification, HANDLE* handle) {
    if (callback == nullptr || handle == nullptr || !FamilyOk(family, true)) return ERROR_INVALID_PARAMETER;
    auto r = std::make_shared<Registration>();
    r->family = family;
    r->interfaceCallback = callback;
    r->context = callerContext;
    return plat::network::Register(std::move(r), initialNotification, handle);
}

NETIO_STATUS WINAPI NotifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                 PVOID callerContext, BOOLEAN initialNotification, HANDLE* handle) {
    if (callback == nullptr || handle == nullptr || !FamilyOk(family, true)) return ERROR_INVALID_PARAMETER;
    auto r = std::make_shared<Registration>();
    r->unicast = true;
    r->family = family;
    r->unicastCallback = callback;
    r->context = callerContext;
    return plat::network::Register(std::move(r), initialNotification, handle);
}

// Once this returns from another thread, no callback of the registration is running or will start,
// so the caller may free its context. An unknown or already cancelled handle is merely compared,
// not dereferenced, and gives ERROR_INVALID_HANDLE.
NETIO_STATUS WINAPI CancelMibChangeNotify2(HANDLE handle) {
    plat::network::RegistrationPtr r;
    {
        std::lock_guard l(plat::network::S().lock);
        auto& all = plat::network::S().registrations;
        const auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.get() == handle; });
        if (it == all.end()) return ERROR_INVALID_HANDLE;
        // This reference keeps the registration alive after it leaves the set, where Announce can
        // no longer find it.
        r = *it;
        all.erase(it);
    }
    // The store's lock is already released here; holding it through the wait would deadlock with a
    // callback that queries the interfaces.
    std::unique_lock l(r->lock);
    r->cancelled = true;
    r->queue.clear();
    // The callback cannot finish while it waits for itself, so the wait is skipped and the misuse
    // reported.
    if (Registration::current == r.get()) {
        Fault("CancelMibChangeNotify2 from the registration's own callback would never return");
        return NO_ERROR;
    }
    r->idle.wait(l, [&] { return !r->running; });
    return NO_ERROR;
}

// ------------------------------------------------------------ tables

NETIO_STATUS WINAPI GetIfTable2(PMIB_IF_TABLE2* table) {
    if (table == nullptr) return ERROR_INVALID_PARAMETER;
    const auto interfaces = plat::network::Interfaces();
    // Room for one row is kept even when the list is empty, so the block covers the row declared
    // in the structure.
    const size_t rows = std::max<size_t>(interfaces.size(), 1);
    // Header and rows are one block: three interfaces take the offset of Table plus three rows.
    // The caller gives it back through FreeMibTable.
    auto* out = static_cast<PMIB_IF_TABLE2>(std::calloc(1, offsetof(MIB_IF_TABLE2, Table) + rows * sizeof(MIB_IF_ROW2)));
    if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    out->NumEntries = static_cast<ULONG>(interfaces.size());
    for (size_t n = 0; n < interfaces.size(); ++n) Fill(out->Table[n], interfaces[n]);
    *table = out;
    return NO_ERROR;
}

NETIO_STATUS WINAPI GetIfEntry2(PMIB_IF_ROW2 row) {
    if (row == nullptr || (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0)) return ERROR_INVALID_PARAMETER;
    for (const auto& i : plat::network::Interfaces()) {
        // The LUID decides when it is nonzero, otherwise the index; a row with neither was refused
        // above.
        const bool match =
            row->InterfaceLuid.Value != 0 ? LuidOf(i).Value == row->InterfaceLuid.Value : i.index == row->InterfaceIndex;
        if (!match) continue;
        Fill(*row, i);
        return NO_ERROR;
    }
    return ERROR_FILE_NOT_FOUND;
}

void WINAPI FreeMibTable(PVOID memory) { std::free(memory); }

NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
    // AF_UNSPEC is refused, because the index to match and report depends on the family.
    if (row == nullptr || !FamilyOk(row->Family, false)) return ERROR_INVALID_PARAMETER;
    const auto all = plat::network::Interfaces();
    const Interface* i = Named(all, row->InterfaceLuid, row->InterfaceIndex, row->Family);
    if (i == nullptr) return ERROR_NOT_FOUND;
    FillInterfaceRow(*row, *i, row->Family);
    return NO_ERROR;
}

// Looks the address up in the interface's configured neighbours and sends nothing. An unknown
// interface gives ERROR_NOT_FOUND, a known one without that neighbour ERROR_BAD_NET_NAME.
NETIO_STATUS WINAPI ResolveIpNetEntry2(PMIB_IPNET_ROW2 row, const SOCKADDR_INET*) {
    if (row == nullptr || !FamilyOk(row->Address.si_family, false)) return ERROR_INVALID_PARAMETER;
    const auto all = plat::network::Interfaces();
    const Interface* i = Named(all, row->InterfaceLuid, row->InterfaceIndex, row->Address.si_family);
    if (i == nullptr) return ERROR_NOT_FOUND;
    for (const auto& n : i->neighbors) {
        if (!SameAddress(row->Address, n.address)) continue;
        row->InterfaceLuid = LuidOf(*i);
        row->InterfaceIndex = FamilyIndex(*i, row->Address.si_family);
        row->PhysicalAddressLength = static_cast<ULONG>(std::min(n.physicalAddress.size(), IF_MAX_PHYS_ADDRESS_LENGTH));
        std::copy_n(n.physicalAddress.data(), row->PhysicalAddressLength, row->PhysicalAddress);
        row->State = 4;  // reachable
        return NO_ERROR;
    }
    return ERROR_BAD_NET_NAME;
}

namespace {

// Lays the adapters out in the caller's block, or only counts the bytes.
class Block {
public:
    Block(char* base, size_t capacity) : base_(base), capacity_(capacity) {}
    template <class T>
    T* Take(size_t bytes = sizeof(T)) {
        // Rounds up to a multiple of 8, so a used size of 13 becomes 16 and 16 stays 16.
        used_ = (used_ + 7) & ~size_t{7};
        const size_t at = used_;
        // Counted even when null is returned, which is how a pass with no base measures the size
        // needed.
        used_ += bytes;
        if (base_ == nullptr || used_ > capacity_) return nullptr;
        std::memset(base_ + at, 0, bytes);
        return reinterpret_cast<T*>(base_ + at);
    }
    size_t Used() const { return used_; }
    bool Writing() const { return base_ != nullptr; }

private:
    char* base_;
    size_t capacity_;
    size_t used_ = 0;
};

PWCHAR Text(Block& block, const std::u16string& text) {
    // One unit is added for the terminator: three characters take 8 bytes.
    auto* out = block.Take<WCHAR>((text.size() + 1) * sizeof(WCHAR));
    if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    return out;
}

SOCKET_ADDRESS Sockaddr(Block& block, const plat::network::Address& a) {
    SOCKET_ADDRESS out{};
    // Takes the full union for either family, though the reported length is that of the actual
    // address type.
    auto* s = block.Take<SOCKADDR_INET>();
    out.iSockaddrLength = a.v6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
    if (s != nullptr) {
        FillSockaddr(*s, a);
        out.lpSockaddr = reinterpret_cast<LPSOCKADDR>(s);
    }
    return out;
}

template <class Entry>
Entry* Chain(Block& block, const std::vector<plat::network::Address>& addresses, ULONG family) {
    Entry* first = nullptr;
    // Points at the slot the next entry goes into, first the head and then each Next, so skipped
    // addresses leave no gap.
    Entry** link = &first;
    for (const auto& a : addresses) {
        if (family != AF_UNSPEC && (a.v6 ? AF_INET6 : AF_INET) != family) continue;
        auto* e = block.Take<Entry>();
        // Taken before the null test, so the counting pass reserves the address as well as the
        // entry.
        const SOCKET_ADDRESS address = Sockaddr(block, a);
        if (e == nullptr) continue;
        e->Length = sizeof(Entry);
        e->Address = address;
        if constexpr (std::is_same_v<Entry, IP_ADAPTER_UNICAST_ADDRESS>) {
            e->OnLinkPrefixLength = a.prefixLength;
            e->DadState = 4;
            e->ValidLifetime = e->PreferredLifetime = e->LeaseLifetime = 0xFFFFFFFF;
        }
        *link = e;
        link = &e->Next;
    }
    return first;
}

// Runs once to count and once to write, and both passes have to make the same Take calls in the
// same order. That is why every Take for an adapter comes before the null test on it.
void Lay(Block& block, const std::vector<Interface>& all, ULONG family, ULONG flags) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const auto& i : all) {
        auto* a = block.Take<IP_ADAPTER_ADDRESSES>();
        char name[40];
        // Index 7 gives {5EC00007-0000-4000-8000-000000000007}, 38 characters, so the terminator
        // still fits in 40.
        std::snprintf(name, sizeof name, "{5EC0%04X-0000-4000-8000-%012X}", i.index & 0xFFFF, i.index);
        auto* adapterName = block.Take<char>(std::strlen(name) + 1);
        auto* unicast = (flags & GAA_FLAG_SKIP_UNICAST) != 0 ? nullptr
                                                             : Chain<IP_ADAPTER_UNICAST_ADDRESS>(block, i.unicast, family);
        auto* dns = (flags & GAA_FLAG_SKIP_DNS_SERVER) != 0 ? nullptr
                                                           : Chain<IP_ADAPTER_DNS_SERVER_ADDRESS>(block, i.dns, family);
        // Gateways are left out unless asked for, while the other lists are included unless
        // skipped.
        auto* gateways = (flags & GAA_FLAG_INCLUDE_GATEWAYS) == 0
                             ? nullptr
                             : Chain<IP_ADAPTER_GATEWAY_ADDRESS>(block, i.gateways, family);
        PWCHAR suffix = Text(block, u"");
        PWCHAR description = Text(block, i.description);
        PWCHAR friendly = (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) != 0 ? nullptr : Text(block, i.alias);
        if (a == nullptr) continue;
        if (adapterName != nullptr) std::strcpy(adapterName, name);
        a->Length = sizeof *a;
        a->IfIndex = i.index;
        a->AdapterName = adapterName;
        a->FirstUnicastAddress = unicast;
        a->FirstDnsServerAddress = dns;
        a->FirstGatewayAddress = gateways;
        a->DnsSuffix = suffix;
        a->Description = description;
        a->FriendlyName = friendly;
        a->PhysicalAddressLength = static_cast<ULONG>(std::min(i.physicalAddress.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        std::copy_n(i.physicalAddress.data(), a->PhysicalAddressLength, a->PhysicalAddress);
        a->Mtu = 1500;
        a->IfType = i.ifType;
        a->OperStatus = i.connected ? IfOperStatusUp : IfOperStatusDown;
        a->Ipv6IfIndex = FamilyIndex(i, AF_INET6);
        a->Luid = LuidOf(i);
        if (previous != nullptr) previous->Next = a;
        previous = a;
    }
}

}  // namespace

// Works on one copy of the list for both passes, so the measured size still holds when the block
// is written.
ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES addresses, PULONG size) {
    if (size == nullptr || !FamilyOk(static_cast<ADDRESS_FAMILY>(family), true)) return ERROR_INVALID_PARAMETER;
    std::vector<Interface> all;
    bool overflow = false;
    {
        std::lock_guard l(plat::network::S().lock);
        all = plat::network::S().interfaces;
        // Forces buffer overflow replies, one per call, until the count runs out.
        if (plat::network::S().faults.overflowReplies > 0) {
            --plat::network::S().faults.overflowReplies;
            overflow = true;
        }
    }
    if (all.empty()) return ERROR_NO_DATA;
    Block count(nullptr, 0);
    Lay(count, all, family, flags);
    const size_t needed = count.Used();
    // With 900 bytes needed and 600 offered, the caller is told 900; a forced overflow says 1924,
    // even if the buffer was large enough.
    if (overflow || addresses == nullptr || *size < needed) {
        // An adapter appearing between the caller's two calls asks for more again.
        *size = static_cast<ULONG>(needed + (overflow ? 1024 : 0));
        return ERROR_BUFFER_OVERFLOW;
    }
    // The size is known to suffice here, so each Take succeeds and the pointers set by Lay lead
    // into the caller's own buffer.
    Block block(reinterpret_cast<char*>(addresses), *size);
    Lay(block, all, family, flags);
    return NO_ERROR;
}
