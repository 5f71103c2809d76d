// IP Helper's adapters, rows and change notifications, the WLAN API and
// timer-queue timers over the machine's interfaces and the platform clock.
#include <plat/clock.h>
#include <plat/network.h>
#include <win32/iphlpapi.h>
#include <win32/wlanapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using plat::network::V4;
using plat::network::V6;

// One adapter with IPv4 index 12 and IPv6 index 13. The disconnected form keeps the identity and
// drops addresses, servers, neighbours and WLAN details, so replacing Wifi(true) with Wifi(false)
// looks like the same adapter losing its link.
plat::network::Interface Wifi(bool connected) {
    plat::network::Interface i;
    i.index = 12;
    i.ipv6Index = 13;
    i.ifType = IF_TYPE_IEEE80211;
    i.physicalMedium = 9;
    i.physicalAddress = {2, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    i.description = u"Wi-Fi";
    i.connected = connected;
    if (connected) {
        i.unicast = {V4(192, 168, 1, 20), V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x20})};
        // The IPv6 server sits between two IPv4 ones, so an AF_INET query has to filter the list
        // and still keep its order.
        i.dns = {V4(192, 168, 1, 1), V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), V4(8, 8, 8, 8)};
        i.gateways = {V4(192, 168, 1, 1)};
        i.neighbors = {{V4(192, 168, 1, 1), {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}};
        i.wlanConnected = true;
        i.ssid = "HomeNet";
        i.bssid = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    }
    return i;
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::network::SetInterfaces({Wifi(true)});
        plat::network::SetFaults({});
    }
    void TearDown() override {
        plat::network::SetInterfaces({});
        plat::network::SetFaults({});
        // Every notification registered in a test must be cancelled by its end, and a registration
        // that failed must not be counted.
        EXPECT_EQ(plat::network::Registrations(), 0u);
    }
};

// Renders an address for comparison. IPv4 is printed in full; IPv6 shows just its first two bytes
// and its last, so 2001:db8::20 becomes "v6:2001..20".
std::string Text(const SOCKET_ADDRESS& a) {
    char out[64];
    if (a.lpSockaddr->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const UCHAR*>(&reinterpret_cast<SOCKADDR_IN*>(a.lpSockaddr)->sin_addr);
        std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    } else {
        const UCHAR* b = reinterpret_cast<SOCKADDR_IN6*>(a.lpSockaddr)->sin6_addr.u.Byte;
        std::snprintf(out, sizeof out, "v6:%02x%02x..%02x", b[0], b[1], b[15]);
    }
    return out;
}

// The size query, then the fill: the family's addresses, DNS servers and
// gateways in order, the adapter's identity; the overflow knob.
TEST_F(NetworkTest, AdaptersAddresses) {
    const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;
    ULONG size = 0;
    // A null buffer with size 0 only asks for the size, which comes back through the last argument
    // together with ERROR_BUFFER_OVERFLOW.
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    std::vector<char> buffer(size);
    // The structures and the lists they point to live inside the vector, so they last until it is
    // refilled, resized or destroyed.
    auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, flags, nullptr, a, &size), NO_ERROR);
    EXPECT_EQ(a->Next, nullptr);
    EXPECT_EQ(a->IfType, IF_TYPE_IEEE80211);
    EXPECT_EQ(a->IfIndex, 12u);
    EXPECT_EQ(a->Ipv6IfIndex, 13u);
    EXPECT_EQ(a->Luid.Info.IfType, 71u);
    ASSERT_NE(a->FirstUnicastAddress, nullptr);
    EXPECT_EQ(Text(a->FirstUnicastAddress->Address), "192.168.1.20");
    EXPECT_EQ(a->FirstUnicastAddress->OnLinkPrefixLength, 24);
    // The adapter has two unicast addresses; the end of the list here shows that the IPv6 one was
    // left out.
    EXPECT_EQ(a->FirstUnicastAddress->Next, nullptr);
    std::vector<std::string> dns;
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) dns.push_back(Text(d->Address));
    EXPECT_EQ(dns, (std::vector<std::string>{"192.168.1.1", "8.8.8.8"}));
    ASSERT_NE(a->FirstGatewayAddress, nullptr);
    EXPECT_EQ(Text(a->FirstGatewayAddress->Address), "192.168.1.1");

    // Reuses the buffer for the other family. The call overwrites the IPv4 results, so nothing
    // read through the old pointers may be used after it.
    ULONG v6size = static_cast<ULONG>(buffer.size());
    ASSERT_EQ(GetAdaptersAddresses(AF_INET6, flags, nullptr, a, &v6size), NO_ERROR);
    EXPECT_EQ(Text(a->FirstUnicastAddress->Address), "v6:2001..20");
    EXPECT_EQ(a->FirstUnicastAddress->OnLinkPrefixLength, 64);

    // Makes one reply overflow although the buffer was large enough before, as happens when
    // adapters change between the size query and the fill. The reported size must be larger than
    // the first, and the retry with it must succeed.
    plat::network::SetFaults({.overflowReplies = 1});
    ULONG again = static_cast<ULONG>(buffer.size());
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, flags, nullptr, a, &again), ERROR_BUFFER_OVERFLOW);
    EXPECT_GT(again, size);
    buffer.resize(again);
    // The resize may move the storage, so the pointer has to be taken again.
    a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, flags, nullptr, a, &again), NO_ERROR);
    plat::network::SetInterfaces({});
    EXPECT_EQ(GetAdaptersAddresses(AF_INET, flags, nullptr, a, &again), ERROR_NO_DATA);
}

TEST_F(NetworkTest, InterfaceRowsAndNeighbours) {
    MIB_IPINTERFACE_ROW row{};
    row.Family = AF_INET6;
    // An AF_INET6 lookup goes by the adapter's IPv6 index, 13. The LUID in the answer still
    // carries 12, so both families lead to the same adapter.
    row.InterfaceIndex = 13;
    ASSERT_EQ(GetIpInterfaceEntry(&row), NO_ERROR);
    EXPECT_TRUE(row.Connected);
    EXPECT_EQ(row.InterfaceLuid.Info.NetLuidIndex, 12u);
    row = {};
    row.Family = AF_INET;
    // No adapter has index 99, which gives ERROR_NOT_FOUND. A family that is neither IPv4 nor IPv6
    // is refused as a bad parameter instead.
    row.InterfaceIndex = 99;
    EXPECT_EQ(GetIpInterfaceEntry(&row), ERROR_NOT_FOUND);
    row.Family = 7;
    EXPECT_EQ(GetIpInterfaceEntry(&row), ERROR_INVALID_PARAMETER);

    MIB_IPNET_ROW2 n{};
    n.Address.Ipv4.sin_family = AF_INET;
    const UCHAR gateway[4] = {192, 168, 1, 1};
    std::memcpy(&n.Address.Ipv4.sin_addr, gateway, 4);
    n.InterfaceIndex = 12;
    ASSERT_EQ(ResolveIpNetEntry2(&n, nullptr), NO_ERROR);
    EXPECT_EQ(n.PhysicalAddress[0], 0xAA);
    // An address on the same network but absent from the adapter's neighbours, so it cannot be
    // resolved to a physical address.
    const UCHAR stranger[4] = {192, 168, 1, 77};
    std::memcpy(&n.Address.Ipv4.sin_addr, stranger, 4);
    EXPECT_EQ(ResolveIpNetEntry2(&n, nullptr), ERROR_BAD_NET_NAME);
}

// Collects events from callbacks that may run on another thread. Get returns a copy made under the
// lock, so a test compares a stable snapshot while more events may arrive.
struct Heard {
    std::mutex lock;
    std::vector<std::string> events;
    void Add(std::string e) {
        std::lock_guard l(lock);
        events.push_back(std::move(e));
    }
    std::vector<std::string> Get() {
        std::lock_guard l(lock);
        return events;
    }
};

// A null row marks the initial call. Otherwise the text holds family, notification type and link
// state: "if 23 0 up" is an AF_INET6 parameter change on a connected interface.
void WINAPI OnInterface(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
    static_cast<Heard*>(context)->Add(row == nullptr ? "initial"
                                                     : "if " + std::to_string(row->Family) + " " +
                                                           std::to_string(type) + (row->Connected ? " up" : " down"));
}

// Writes family and type, so "addr 2 1" is an added IPv4 address and "addr 2 2" a deleted one.
void WINAPI OnAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    static_cast<Heard*>(context)->Add(row == nullptr ? "initial"
                                                     : "addr " + std::to_string(row->Address.si_family) + " " +
                                                           std::to_string(type));
}

// Without the initial call nothing comes until a change; a connect is the
// interface rows of both families and each address added; a disconnect
// deletes them. Cancel returns once a running callback ended, and nothing
// follows it.
TEST_F(NetworkTest, ChangeNotifications) {
    // Starts disconnected, so that the first PutInterface below is a connect and not a mere
    // update.
    plat::network::SetInterfaces({Wifi(false)});
    Heard interfaces, addresses;
    HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(NotifyIpInterfaceChange(AF_UNSPEC, OnInterface, &interfaces, FALSE, &a), NO_ERROR);
    ASSERT_EQ(NotifyUnicastIpAddressChange(AF_INET, OnAddress, &addresses, TRUE, &b), NO_ERROR);
    plat::network::PutInterface(Wifi(true));
    // Callbacks are not finished when PutInterface returns, so the test polls until both lists
    // have the expected length before comparing them.
    ASSERT_TRUE(plat::clock::PollUntil([&] { return interfaces.Get().size() == 2 && addresses.Get().size() == 2; }));
    EXPECT_EQ(interfaces.Get(), (std::vector<std::string>{"if 2 0 up", "if 23 0 up"}));
    EXPECT_EQ(addresses.Get(), (std::vector<std::string>{"initial", "addr 2 1"}));  // AF_INET only
    plat::network::PutInterface(Wifi(false));
    ASSERT_TRUE(plat::clock::PollUntil([&] { return addresses.Get().size() == 3; }));
    EXPECT_EQ(addresses.Get().back(), "addr 2 2");
    EXPECT_EQ(CancelMibChangeNotify2(a), NO_ERROR);
    EXPECT_EQ(CancelMibChangeNotify2(b), NO_ERROR);
    EXPECT_EQ(CancelMibChangeNotify2(b), ERROR_INVALID_HANDLE);
    // Counted after the cancel, which lets a running callback end first, so no late event from the
    // disconnect can disturb the comparison below.
    const auto before = interfaces.Get().size();
    plat::network::Touch(12);
    // Makes the next registration fail. Because nothing was registered, a is not cancelled again,
    // and TearDown's count must still be zero.
    plat::network::SetFaults({.failedRegistrations = 1});
    EXPECT_EQ(NotifyIpInterfaceChange(AF_UNSPEC, OnInterface, &interfaces, FALSE, &a), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(interfaces.Get().size(), before);
}

struct Blocking {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
};

// Counts the call and then stays inside the callback until the test sets release, which gives the
// cancel something to wait for.
void WINAPI BlockingCallback(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    auto* b = static_cast<Blocking*>(context);
    ++b->calls;
    plat::clock::PollUntil([&] { return b->release.load(); });
}

TEST_F(NetworkTest, CancelWaitsForTheRunningCallback) {
    Blocking blocking;
    HANDLE h = nullptr;
    ASSERT_EQ(NotifyIpInterfaceChange(AF_INET, BlockingCallback, &blocking, FALSE, &h), NO_ERROR);
    plat::network::Touch(12);
    // The first Touch starts the callback. This one queues a second notification behind it, which
    // the cancel has to drop.
    plat::network::Touch(12);
    ASSERT_TRUE(plat::clock::PollUntil([&] { return blocking.calls == 1; }));
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        CancelMibChangeNotify2(h);
        cancelled = true;
    });
    // The poll is expected to fail: the cancel must still be blocked while the callback runs.
    EXPECT_FALSE(plat::clock::PollUntil([&] { return cancelled.load(); }, 50));
    // Must come before the join, since the canceller cannot return until the callback does.
    blocking.release = true;
    canceller.join();
    EXPECT_EQ(blocking.calls, 1);  // the second, queued, never runs
}

TEST_F(NetworkTest, WlanCurrentConnection) {
    HANDLE client = nullptr;
    DWORD version = 0;
    ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &client), ERROR_SUCCESS);
    EXPECT_EQ(version, 2u);
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    ASSERT_EQ(WlanEnumInterfaces(client, nullptr, &list), ERROR_SUCCESS);
    ASSERT_EQ(list->dwNumberOfItems, 1u);
    EXPECT_EQ(list->InterfaceInfo[0].isState, wlan_interface_state_connected);
    DWORD size = 0;
    PVOID data = nullptr;
    // Passes back the GUID from the enumeration, so the list has to stay allocated until the last
    // query that points into it.
    ASSERT_EQ(WlanQueryInterface(client, &list->InterfaceInfo[0].InterfaceGuid, wlan_intf_opcode_current_connection,
                                 nullptr, &size, &data, nullptr),
              ERROR_SUCCESS);
    const auto& association = static_cast<PWLAN_CONNECTION_ATTRIBUTES>(data)->wlanAssociationAttributes;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(association.dot11Ssid.ucSSID), association.dot11Ssid.uSSIDLength),
              "HomeNet");
    EXPECT_EQ(association.dot11Bssid[5], 0x0F);
    WlanFreeMemory(data);
    // The adapter keeps index 12 and the GUID is derived from the index, so the old GUID still
    // finds it. The query fails for the lost connection, not for an unknown interface.
    plat::network::SetInterfaces({Wifi(false)});
    EXPECT_EQ(WlanQueryInterface(client, &list->InterfaceInfo[0].InterfaceGuid, wlan_intf_opcode_current_connection,
                                 nullptr, &size, &data, nullptr),
              ERROR_INVALID_STATE);
    // The failed query left data unwritten, so only the list remains to be freed.
    WlanFreeMemory(list);
    plat::network::SetFaults({.wlanEnumError = ERROR_SERVICE_NOT_ACTIVE});
    EXPECT_EQ(WlanEnumInterfaces(client, nullptr, &list), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(WlanCloseHandle(client, nullptr), ERROR_SUCCESS);
    // The first close removed the handle from the open set, so a second one finds nothing.
    EXPECT_EQ(WlanCloseHandle(client, nullptr), ERROR_INVALID_HANDLE);
}

struct TimerHits {
    std::atomic<int> hits{0};
    std::atomic<bool> hold{false};
};

// Counts the hit before it looks at hold, so a test can see that the callback has started while it
// is still kept inside. With hold false it returns at once.
void CALLBACK OnTimer(PVOID context, BOOLEAN fired) {
    auto* t = static_cast<TimerHits*>(context);
    EXPECT_TRUE(fired);
    ++t->hits;
    plat::clock::PollUntil([&] { return !t->hold.load(); });
}

// Due on the platform clock; deleting without an event returns at once even
// while the callback runs, with INVALID_HANDLE_VALUE only once it ended.
TEST(TimerQueueTest, FiresOnThePlatformClockAndDeletes) {
    // At rate 0 the clock moves only through AdvanceMs, which makes the due times below exact.
    plat::clock::ScopedRate frozen(0.0);
    TimerHits t;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, OnTimer, &t, 60000, 0, WT_EXECUTEDEFAULT));
    // The timer must be waiting before the clock moves, or its due time could be counted from the
    // advanced clock and the 60000 ms would not line up.
    ASSERT_TRUE(plat::clock::PollUntil([] { return plat::clock::TimedWaiters() >= 1; }));
    // One millisecond short of the due time, so no hit is allowed. The single millisecond added
    // below completes the 60000.
    plat::clock::AdvanceMs(59999);
    EXPECT_FALSE(plat::clock::PollUntil([&] { return t.hits == 1; }, 0));
    // Set before the last millisecond, so the callback is sure to be held when the delete is
    // tried.
    t.hold = true;
    plat::clock::AdvanceMs(1);
    ASSERT_TRUE(plat::clock::PollUntil([&] { return t.hits == 1; }));
    EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, nullptr));  // returns at once
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    t.hold = false;

    TimerHits periodic;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, OnTimer, &periodic, 10, 10, WT_EXECUTEDEFAULT));
    // Each round lets the timer arm itself again before 10 ms pass, so the hits come one by one at
    // 10, 20 and 30 ms. Advancing earlier could merge two periods.
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(plat::clock::PollUntil([] { return plat::clock::TimedWaiters() >= 1; }));
        plat::clock::AdvanceMs(10);
        ASSERT_TRUE(plat::clock::PollUntil([&] { return periodic.hits == n; }));
    }
    // Keeps the fourth callback running, so the delete below has one to wait for.
    periodic.hold = true;
    ASSERT_TRUE(plat::clock::PollUntil([] { return plat::clock::TimedWaiters() >= 1; }));
    plat::clock::AdvanceMs(10);
    ASSERT_TRUE(plat::clock::PollUntil([&] { return periodic.hits == 4; }));
    std::atomic<bool> deleted{false};
    // The waiting delete needs its own thread, because the main thread has to clear hold before
    // the callback, and with it the delete, can end.
    std::thread deleter([&] {
        EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
        deleted = true;
    });
    EXPECT_FALSE(plat::clock::PollUntil([&] { return deleted.load(); }, 0));
    periodic.hold = false;
    deleter.join();
    // Ten more periods pass, yet the count stays at 4: a deleted timer does not fire again.
    plat::clock::AdvanceMs(100);
    EXPECT_EQ(periodic.hits, 4);
}

}  // namespace
