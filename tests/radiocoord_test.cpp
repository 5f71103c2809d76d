// The coexistence driver on the simulated machine: its device node, the
// machine's QMUX device with the NAS and COEX services, and the Wi-Fi driver
// with its coexistence controls. The platform clock stands still; a test
// moves it only to end the driver's 30 s service waits.
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <plat/text.h>
#include <plat/trace.h>
#include <plat/cfgmgr.h>
#include <sim/host_violations.h>
#include <sim/qmux_services.h>
#include <sim/wifi_coex_controls.h>
#include <sim/wifi_driver.h>
#include <wpp/trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modem_rig.h"

namespace sim {
void PrintTo(const CoexService::WlanState& s, std::ostream* os) {
    *os << "{" << unsigned(s.state) << ", " << (s.entry ? std::to_string(*s.entry) : "-") << "}";
}
}  // namespace sim

namespace {

using e2e::WaitUntil;
using sim::CoexService;
using sim::NasService;
using sim::NasServingSystem;
using sim::WifiLinkType;
using Kind = NasServingSystem::Kind;
using Record = sim::WifiCoexControls::Record;
using WlanState = CoexService::WlanState;

constexpr ULONG kPlmn = sim::kWifiIoctlServingPlmn;
constexpr ULONG kState = sim::kWifiIoctl5GHzState;
constexpr ULONG kSet = sim::kWifiIoctl5GHzSetting;
const sim::CoexPlmnBytes kLte26201 = {1, '2', '6', '2', 0, '0', '1', 0, 0};

NasServingSystem Lte(const char* mnc = "01") { return {{{Kind::Lte, {1, "262", mnc}}}}; }

struct CoexSetup {
    bool type1 = true;
    bool type2 = true;
    std::optional<std::uint32_t> priority;  // NV5GHzPriority
    std::optional<std::uint32_t> enableDisability;
    std::vector<std::string> fallbackNames = sim::WifiDriverDescription{}.fallbackNames;
    bool nasUp = true;
    bool coexUp = true;
    NasServingSystem serving = Lte();
};

std::string Dword(const char* name, std::uint32_t value) {
    char line[64];
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name, value);
    return line;
}

std::string ConfigText(const CoexSetup& s) {
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0]\n\"HardwareId\"=\"ROOT\\\\RADIOCOORD\"\n\n"
                       "[HKEY_LOCAL_MACHINE\\SIMULATION\\UserDevice0\\Device Parameters]\n";
    if (s.priority) text += Dword("NV5GHzPriority", *s.priority);
    if (s.enableDisability) text += Dword("EnableDisability", *s.enableDisability);
    return text;
}

// One Wi-Fi control as the Wi-Fi driver saw it.
struct Seen {
    WifiLinkType type;
    ULONG code;
    std::vector<std::uint8_t> input;
    NTSTATUS status;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "{type " << static_cast<unsigned>(s.type) << ", " << std::hex << s.code << ", in";
    for (auto b : s.input) os << ' ' << unsigned(b);
    return os << ", " << s.status << std::dec << "}";
}

Seen Query(std::uint8_t mode, NTSTATUS status) { return {WifiLinkType::Type1, kState, {mode}, status}; }
Seen Set(std::uint8_t value) { return {WifiLinkType::Type1, kSet, {value}, STATUS_SUCCESS}; }

class CoexTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        plat::registry::Clear();
        baseline_ = plat::pool::Total();
        token_ = plat::trace::Subscribe([this](const plat::trace::Line& line) {
            if (line.provider != "radiocoord") return;
            std::lock_guard l(linesLock_);
            lines_.push_back(line.text);
        });
    }

    void TearDown() override {
        Stop();
        plat::trace::Unsubscribe(token_);
        EXPECT_EQ(plat::pnp::LoadedDriverCount(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, baseline_.allocations) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(qmux_.Nas().ViolationTexts(), std::vector<std::string>{});
        EXPECT_EQ(qmux_.Coex().ViolationTexts(), std::vector<std::string>{});
        EXPECT_EQ(sim::TakeHostViolationReport(), "");
    }

    // The Wi-Fi driver with the described links, the services, then the device.
    void Start(const CoexSetup& setup) {
        plat::registry::Clear();
        reportsBase_ = Reports().size();
        for (std::uint16_t id : {NasService::kIndicationRegister, NasService::kGetSysInfo, NasService::kReportMask})
            nasBase_[id] = Nas().Requests(id);
        coexRegisterBase_ = Coex().Requests(CoexService::kIndicationRegister);
        ASSERT_EQ(machine_.LoadConfigText(ConfigText(setup)), "");
        ASSERT_EQ(machine_.RegisterDriverModules(MH_DRIVER_DIR), sim::KnownDriverModules().size());
        Nas().SetServing(setup.serving);
        for (const auto& [id, up] : {std::pair{NasService::kServiceId, setup.nasUp},
                                     std::pair{CoexService::kServiceId, setup.coexUp}}) {
            if (up && !qmux_.Device().IsUp(id)) qmux_.Device().ServiceUp(id);
            if (!up && qmux_.Device().IsUp(id)) qmux_.Device().ServiceExit(id);
        }
        controls_ = std::make_shared<sim::WifiCoexControls>();
        wifi_ = std::make_unique<sim::WifiDriver>(sim::WifiDriverDescription{
            .present = true, .type1 = setup.type1, .type2 = setup.type2, .fallbackNames = setup.fallbackNames});
        wifi_->Attach(controls_);
        wifi_->Start();
        ASSERT_EQ(machine_.PlugPresentUserDevices(), 1u);
        plat::pnp::WaitIdle();
        node_ = machine_.UserDevices().at(0);
        ASSERT_TRUE(plat::pnp::IsStarted(node_)) << PlatStatusName(plat::pnp::LastStartStatus(node_));
    }

    void Stop() {
        if (HasFailure()) {
            std::lock_guard l(linesLock_);
            for (const auto& line : lines_) std::fprintf(stderr, "  | %s\n", line.c_str());
        }
        machine_.Shutdown();
        wifi_.reset();
        std::lock_guard l(linesLock_);
        lines_.clear();
    }

    bool StartJobs(unsigned n) {
        return WaitUntil([&] { return Traced("start job done") >= n; });
    }

    // Started with both clients, the serving network sent and both
    // registrations made.
    void StartRunning(const CoexSetup& setup) {
        Start(setup);
        ASSERT_TRUE(StartJobs(1));
        ASSERT_TRUE(WaitUntil([&] {
            return CoexRegistrations() == 1 && NasRequests(NasService::kReportMask) == 1;
        }));
    }

    // Entry 202 joins the modem's list with the Wi-Fi state given; returns
    // once the request pends.
    void Pending(std::uint8_t state = 0) {
        controls_->SetState(state);
        const std::size_t before = controls_->Pending();
        Coex().SendList(1, std::vector<std::uint32_t>{202});
        ASSERT_TRUE(WaitUntil([&] { return controls_->Pending() == before + 1; }));
    }

    unsigned Traced(const std::string& text) {
        std::lock_guard l(linesLock_);
        return static_cast<unsigned>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    // The 5 GHz controls seen, the first `from` left out.
    std::vector<Seen> Controls(std::size_t from = 0) {
        std::vector<Seen> seen;
        for (const Record& r : controls_->Records())
            if (r.code != kPlmn) seen.push_back({r.type, r.code, r.input, r.status});
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen.size())));
        return seen;
    }
    // The 0x46 reports of this test's machine.
    std::vector<WlanState> Reports() {
        auto all = Coex().WlanStates();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(reportsBase_, all.size())));
        return all;
    }
    bool WaitForControls(std::size_t count, std::size_t from = 0) {
        return WaitUntil([&] { return Controls(from).size() >= count; });
    }

    void JumpToNextWait() {
        ASSERT_TRUE(WaitUntil([] {
            return plat::clock::TimedWaiters() >= 1 && plat::clock::EarliestWaiterDeadline() > plat::clock::Now();
        }));
        plat::clock::Advance(plat::clock::EarliestWaiterDeadline() - plat::clock::Now());
    }

    NasService& Nas() { return qmux_.Nas(); }
    CoexService& Coex() { return qmux_.Coex(); }

    unsigned NasRequests(std::uint16_t id) { return Nas().Requests(id) - nasBase_[id]; }
    unsigned CoexRegistrations() { return Coex().Requests(CoexService::kIndicationRegister) - coexRegisterBase_; }

    std::size_t reportsBase_ = 0;
    std::map<std::uint16_t, unsigned> nasBase_;
    unsigned coexRegisterBase_ = 0;
    plat::clock::ScopedRate frozen_{0.0};
    sim::QmuxServices qmux_;
    sim::Machine machine_;
    std::shared_ptr<sim::WifiCoexControls> controls_;
    std::unique_ptr<sim::WifiDriver> wifi_;
    plat::pnp::Node* node_ = nullptr;
    plat::pool::TagUsage baseline_;
    int token_ = 0;
    std::mutex linesLock_;
    std::vector<std::string> lines_;
};

// Which interfaces are there at boot decides whether the driver starts at
// its first D0 entry, and where the serving network and the 5 GHz exchange go.
TEST_F(CoexTest, InterfacesPresentAtBoot) {
    const struct {
        const char* name;
        bool type1, type2;
    } cases[] = {{"type 1 alone", true, false}, {"type 2 alone", false, true}, {"both", true, true},
                 {"none", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start({.type1 = c.type1, .type2 = c.type2});
        if (!c.type1 && !c.type2) {
            EXPECT_EQ(Traced("waiting for one"), 1u);
            EXPECT_EQ(Traced("start job done"), 0u);
            EXPECT_TRUE(Nas().Clients().empty());
            Stop();
            continue;
        }
        ASSERT_TRUE(StartJobs(1));
        EXPECT_EQ(Nas().Clients().size(), 1u);
        EXPECT_EQ(Coex().Clients().size(), 1u);
        ASSERT_TRUE(WaitUntil([&] { return NasRequests(NasService::kReportMask) == 1; }));
        const auto reg = Nas().LastRequest(NasService::kIndicationRegister);
        ASSERT_TRUE(reg);
        EXPECT_EQ(reg->tlvs, (std::vector<sim::qmi_wire::Tlv>{sim::qmi_wire::U8(0x10, 0), sim::qmi_wire::U8(0x13, 0),
                                                               sim::qmi_wire::U8(0x18, 1)}));
        EXPECT_EQ(controls_->Plmn(WifiLinkType::Type1), c.type1 ? std::optional(kLte26201) : std::nullopt);
        EXPECT_EQ(controls_->Plmn(WifiLinkType::Type2), c.type2 ? std::optional(kLte26201) : std::nullopt);
        // Entry 202: the state query and the pending request, on type 1 only.
        ASSERT_TRUE(WaitUntil([&] { return CoexRegistrations() == 1; }));
        Coex().SendList(1, std::vector<std::uint32_t>{202});
        if (c.type1) {
            ASSERT_TRUE(WaitForControls(2));
            EXPECT_EQ(Controls(), (std::vector<Seen>{Query(0, STATUS_SUCCESS), Query(1, STATUS_PENDING)}));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Traced("no type 1 interface: no target") >= 2; }));
            EXPECT_TRUE(Controls().empty());
        }
        Stop();
    }
}

// Type 1 leaving takes the COEX client; the last one leaving takes the
// target, the clients and the transport; an arrival starts everything again.
TEST_F(CoexTest, RemovalsAndArrivals) {
    StartRunning({});
    Pending();
    wifi_->Leave(WifiLinkType::Type1);
    ASSERT_TRUE(WaitUntil([&] { return Coex().Clients().empty(); }));
    EXPECT_EQ(Nas().Clients().size(), 1u);
    EXPECT_EQ(controls_->Pending(), 0u);
    wifi_->Leave(WifiLinkType::Type2);
    // The last interface leaving runs the stop job; a D0 exit on a loaded machine may run it once more.
    ASSERT_TRUE(WaitUntil([&] { return Traced("stop job done") >= 1; }));
    EXPECT_TRUE(Nas().Clients().empty());
    EXPECT_EQ(qmux_.Device().OpenHandles(), 0u);  // the transport is unregistered

    wifi_->Arrive(WifiLinkType::Type2);
    ASSERT_TRUE(StartJobs(2));
    EXPECT_EQ(Nas().Clients().size(), 1u);
    EXPECT_EQ(Coex().Clients().size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return NasRequests(NasService::kGetSysInfo) == 2; }));
}

TEST_F(CoexTest, EnableDisabilityLetsTheUserDisableTheDevice) {
    for (const std::optional<std::uint32_t> value : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                                                     std::optional<std::uint32_t>{1}}) {
        Start({.enableDisability = value});
        EXPECT_EQ(Traced("the user may disable the device"), value == 1u ? 1u : 0u);
        Stop();
    }
}

// Removed while it idles armed for wake, so that no D0 exit stops it: the
// release stops it, and no notification reaches the unloaded driver.
TEST_F(CoexTest, RemovalWhileIdlingArmed) {
    StartRunning({});
    // The idle time-out: D3, armed.
    ASSERT_TRUE(WaitUntil([&] {
        plat::clock::AdvanceMs(10);
        return plat::pnp::PowerState(node_) != PowerDeviceD0;
    }));
    plat::pnp::WaitIdle();
    EXPECT_EQ(Traced("armed: nothing to do"), 1u);
    EXPECT_EQ(Nas().Clients().size(), 1u);  // armed: everything keeps running
    machine_.Shutdown();
    EXPECT_EQ(Traced("still running at release: stopping"), 1u);
    EXPECT_TRUE(Nas().Clients().empty());
    wifi_->Leave(WifiLinkType::Type1);
    wifi_->Arrive(WifiLinkType::Type1);
    plat::cfgmgr::WaitDelivered();
}

// Leaving D0 while the start job waits for its services: the stop job runs
// once the waits are over, then the worker ends.
TEST_F(CoexTest, D0ExitDuringTheServiceWait) {
    Start({.nasUp = false, .coexUp = false});
    ASSERT_TRUE(WaitUntil([] { return plat::clock::TimedWaiters() >= 1; }));
    plat::pnp::SleepSystem(PowerSystemSleeping3);
    JumpToNextWait();  // NAS: 30 s
    JumpToNextWait();  // COEX: 30 s
    plat::pnp::WaitIdle();
    EXPECT_EQ(Traced("start job done: NAS closed, COEX closed"), 1u);
    EXPECT_EQ(Traced("stop job done"), 1u);
    EXPECT_EQ(Traced("stopped: worker ended"), 1u);
    {
        std::lock_guard l(linesLock_);
        const auto at = [&](const char* text) {
            return std::find_if(lines_.begin(), lines_.end(),
                                [&](const std::string& s) { return s.find(text) != s.npos; });
        };
        EXPECT_LT(at("start job done"), at("stop job done"));
        EXPECT_LT(at("stop job done"), at("stopped: worker ended"));
    }
    // The system back up, with the services there.
    qmux_.Device().ServiceUp(NasService::kServiceId);
    qmux_.Device().ServiceUp(CoexService::kServiceId);
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
}

// The NAS service goes away: its error callback stops everything and starts
// again, and the start opens both clients once the service is back.
TEST_F(CoexTest, ServiceGoneStopsAndStartsAgain) {
    StartRunning({});
    Pending();
    qmux_.Device().ServiceExit(NasService::kServiceId);
    ASSERT_TRUE(WaitUntil([&] { return Traced("stop job done") == 1; }));
    EXPECT_EQ(Traced("service gone"), 1u);
    EXPECT_EQ(controls_->Pending(), 0u);  // cancelled
    EXPECT_TRUE(Coex().Clients().empty());
    qmux_.Device().ServiceUp(NasService::kServiceId);
    ASSERT_TRUE(StartJobs(2));
    EXPECT_EQ(Nas().Clients().size(), 1u);
    EXPECT_EQ(Coex().Clients().size(), 1u);
}

// A type-1 link that no longer opens: a new lookup, then the fall-back
// names in order.
TEST_F(CoexTest, StaleType1LinkThenFallBackNames) {
    const struct {
        const char* name;
        bool move;  // moved quietly (a lookup finds the fresh link) or broken
        std::vector<std::string> fallbacks;
        const char* opened;  // nullptr: the fresh link; "": nothing opens
    } cases[] = {
        {"moved", true, {"\\DosDevices\\RDX_WIFIDEV.00"}, nullptr},
        {"broken", false, {"\\DosDevices\\RDX_WIFIDEV.00", "\\DosDevices\\HalbWifi"}, "\\DosDevices\\RDX_WIFIDEV.00"},
        {"broken, second name only", false, {"\\DosDevices\\HalbWifi"}, "\\DosDevices\\HalbWifi"},
        {"broken, no name", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartRunning({.priority = 1, .fallbackNames = c.fallbacks});
        if (c.move) wifi_->MoveLinkQuietly(WifiLinkType::Type1);
        else wifi_->BreakLink(WifiLinkType::Type1);
        const std::string opened = c.opened ? c.opened : plat::text::ToUtf8(wifi_->Link(WifiLinkType::Type1));
        Coex().SendList(1, std::vector<std::uint32_t>{202});  // priority 1: 0x81802C08 {0}
        if (!opened.empty()) {
            ASSERT_TRUE(WaitForControls(1));
            EXPECT_EQ(Controls(), std::vector<Seen>{Set(0)});
            EXPECT_EQ(Traced("open " + opened + ": STATUS_SUCCESS"), 1u);
        } else {
            ASSERT_TRUE(WaitUntil([&] { return Traced("I/O control 0x81802c08 to type 1: STATUS_") == 1; }));
            EXPECT_TRUE(Controls().empty());
        }
        Stop();
    }
}

// Interface lists and links longer than the driver's buffers count as no
// interface; nothing is copied past them.
TEST_F(CoexTest, OverlongListsAndLinks) {
    const GUID& type2 = sim::kWifiType2Interface;
    const struct {
        const char* name;
        std::vector<std::size_t> links;  // lengths of the type-2 links listed
        bool present;
    } cases[] = {{"511-character link", {511}, true},
                 {"512-character link", {512}, false},
                 {"list of 4099 characters", {300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 184},
                  false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> links;
        for (std::size_t n = 0; n < c.links.size(); ++n) {
            std::u16string link = u"\\\\?\\LONG#" + std::u16string(1, u'A' + n) + u"#";
            link.resize(c.links[n], u'x');
            links.push_back(link);
            plat::cfgmgr::AddInterface(type2, link);
        }
        Start({.type1 = false, .type2 = false});
        if (c.present) EXPECT_TRUE(StartJobs(1));
        else EXPECT_EQ(Traced("waiting for one"), 1u);
        Stop();
        for (const auto& link : links) plat::cfgmgr::RemoveInterface(type2, link);
    }
}

// 0x81802C00 goes to each class's own target, also while type 1 holds the
// pending request open.
TEST_F(CoexTest, ServingNetworkReachesBothTypesWhileType1Pends) {
    StartRunning({});
    Pending();
    const std::size_t before = controls_->Records().size();
    Nas().SendSysInfo(Lte("02"));
    ASSERT_TRUE(controls_->WaitForRecords(before + 2));
    const sim::CoexPlmnBytes expected = {1, '2', '6', '2', 0, '0', '2', 0, 0};
    EXPECT_EQ(controls_->Plmn(WifiLinkType::Type1), expected);
    EXPECT_EQ(controls_->Plmn(WifiLinkType::Type2), expected);
    EXPECT_EQ(controls_->Pending(), 1u);
}

// What NAS 0x4E makes the driver send, and that NAS alone is enough.
TEST_F(CoexTest, ServingNetworkFromIndications) {
    StartRunning({.serving = {{{Kind::Cdma, {}}}}});
    EXPECT_EQ(controls_->Plmn(WifiLinkType::Type1), sim::CoexPlmnBytes{});  // the job sends nine zeros
    const struct {
        const char* name;
        std::vector<sim::qmi_wire::Tlv> tlvs;
        bool sent;
    } cases[] = {
        {"CDMA: no network", NasService::Encode({{{Kind::Cdma, {}}}}, true), false},
        {"broken TLV", {sim::qmi_wire::Bytes(0x19, std::vector<std::uint8_t>(10, 1))}, false},
        {"TD-SCDMA", NasService::Encode({{{Kind::Tdscdma, {1, "460", "00"}}}}, true), true},
        {"LTE with NR", NasService::Encode({{{Kind::Lte, {1, "262", "01"}}}, 1, 0}, true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = controls_->Records().size();
        Nas().IndicateAll(NasService::kSysInfoInd, c.tlvs);
        if (c.sent) {
            ASSERT_TRUE(controls_->WaitForRecords(before + 2));
        } else {
            // Settled once a later indication's network arrived.
            Nas().SendSysInfo(Lte("99"));
            ASSERT_TRUE(controls_->WaitForRecords(before + 2));
            EXPECT_EQ(controls_->Plmn(WifiLinkType::Type2)->at(6), '9');
        }
        EXPECT_EQ(controls_->Records().size(), before + 2);
    }
    EXPECT_EQ(controls_->Plmn(WifiLinkType::Type2), kLte26201);
}

TEST_F(CoexTest, ServingNetworkWithoutCoex) {
    Start({.coexUp = false});
    JumpToNextWait();  // COEX: 30 s
    ASSERT_TRUE(StartJobs(1));
    EXPECT_EQ(Traced("start job done: NAS open, COEX closed"), 1u);
    ASSERT_TRUE(controls_->WaitForRecords(2));
    EXPECT_EQ(controls_->Plmn(WifiLinkType::Type1), kLte26201);
    EXPECT_EQ(controls_->Plmn(WifiLinkType::Type2), kLte26201);
}

// NV5GHzPriority against entry 202 joining, the pending request completing
// with a new state, and entry 202 leaving.
TEST_F(CoexTest, FiveGHzTable) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> priority;
        std::vector<Seen> joined;
        std::vector<WlanState> joinedReports;
        std::vector<Seen> completed;  // after the state changes to 0
        std::vector<WlanState> completedReports;
    };
    const WlanState off{1, 202}, on{0, 202};
    const Case cases[] = {
        {"priority 1", 1, {Set(0)}, {}, {}, {}},
        {"priority 2", 2, {Query(0, STATUS_SUCCESS), Query(1, STATUS_PENDING)}, {on},
         {Query(1, STATUS_SUCCESS), Query(1, STATUS_PENDING)}, {off}},
        {"unreadable", std::nullopt, {Query(0, STATUS_SUCCESS), Query(1, STATUS_PENDING)}, {on},
         {Query(1, STATUS_SUCCESS), Query(1, STATUS_PENDING)}, {off}},
        {"priority 3", 3, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRunning({.priority = c.priority});
        controls_->SetState(1);
        Coex().SendList(1, std::vector<std::uint32_t>{5, 202});
        // Entry 202 leaving afterwards is the marker that the joining settled.
        if (c.joined.empty()) {
            ASSERT_TRUE(WaitUntil([&] { return Traced("NV5GHzPriority 3") == 1; }));
            Coex().SendList(1, std::vector<std::uint32_t>{5});
            ASSERT_TRUE(WaitForControls(1));
            EXPECT_EQ(Controls(), std::vector<Seen>{Set(1)});
            Stop();
            continue;
        }
        ASSERT_TRUE(WaitForControls(c.joined.size()));
        EXPECT_EQ(Controls(), c.joined);
        ASSERT_TRUE(WaitUntil([&] { return Reports().size() == c.joinedReports.size(); }));
        EXPECT_EQ(Reports(), c.joinedReports);

        std::size_t mark = Controls().size();
        controls_->SetState(0);
        if (!c.completed.empty()) {
            ASSERT_TRUE(WaitForControls(c.completed.size(), mark));
            ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; }));
            EXPECT_EQ(Reports()[1], c.completedReports[0]);
        }
        EXPECT_EQ(Controls(mark), c.completed);

        // Leaving: the pending request is cancelled (its completion runs
        // inside the cancel), then 0x81802C08 {1}; nothing follows.
        mark = Controls().size();
        const std::size_t reports = Reports().size();
        const std::vector<Seen> left = controls_->Pending() != 0
                                           ? std::vector<Seen>{Query(1, STATUS_CANCELLED), Set(1)}
                                           : std::vector<Seen>{Set(1)};
        Coex().SendList(1, std::vector<std::uint32_t>{5});
        ASSERT_TRUE(WaitForControls(left.size(), mark));
        Coex().SendList(1, std::vector<std::uint32_t>{202});
        ASSERT_TRUE(WaitForControls(left.size() + c.joined.size(), mark));
        std::vector<Seen> expected = left;
        expected.insert(expected.end(), c.joined.begin(), c.joined.end());
        EXPECT_EQ(Controls(mark), expected) << "only the new joining follows";
        EXPECT_EQ(Reports().size(), reports);
        Stop();
    }
}

// The Wi-Fi driver completes the pending request inside the dispatch: no
// deadlock, and the request is never left marked pending.
TEST_F(CoexTest, CompletionInsideTheSend) {
    StartRunning({});
    controls_->CompleteInDispatch(true);
    controls_->SetState(1);
    Coex().SendList(1, std::vector<std::uint32_t>{202});
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() >= 3; }));  // each completion, a new round
    controls_->CompleteInDispatch(false);
    ASSERT_TRUE(WaitUntil([&] { return controls_->Pending() == 1; }));
    for (const WlanState& s : Reports()) EXPECT_EQ(s, (WlanState{0, 202}));
}

// An unexpected completion status ends the loop and cleans up: entry 202
// joining again starts a new one.
TEST_F(CoexTest, UnexpectedCompletionStatus) {
    StartRunning({});
    Pending();
    const std::size_t mark = Controls().size();
    controls_->CompletePending(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Traced("the exchange stops"), 1u);
    Coex().SendList(1, std::vector<std::uint32_t>{5});
    ASSERT_TRUE(WaitForControls(2, mark));
    Coex().SendList(1, std::vector<std::uint32_t>{202});
    ASSERT_TRUE(WaitForControls(4, mark));
    EXPECT_EQ(Controls(mark), (std::vector<Seen>{Query(1, STATUS_UNSUCCESSFUL), Set(1), Query(0, STATUS_SUCCESS),
                                                 Query(1, STATUS_PENDING)}));
    EXPECT_TRUE(Reports().empty());
}

// The Wi-Fi driver ends the pending request with STATUS_DEVICE_REMOVED: the
// state goes to the modem as off and every send fails until an interface
// arrives again, which starts the loop again.
TEST_F(CoexTest, DeviceRemovedThenANewArrival) {
    StartRunning({});
    Pending();
    const std::size_t mark = Controls().size();
    controls_->CompletePending(STATUS_DEVICE_REMOVED);
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }));
    EXPECT_EQ(Reports()[0], (WlanState{1, 202}));
    EXPECT_TRUE(WaitUntil([&] { return Traced("5 GHz state request (1) to type 1: STATUS_DEVICE_REMOVED") == 1; }));
    const std::size_t records = controls_->Records().size();
    Nas().SendSysInfo(Lte("02"));  // refused while the removal stands
    EXPECT_TRUE(WaitUntil([&] { return Traced("to type 2: STATUS_DEVICE_REMOVED") == 1; }));
    EXPECT_EQ(controls_->Records().size(), records);

    wifi_->Leave(WifiLinkType::Type1);
    wifi_->Arrive(WifiLinkType::Type1);
    ASSERT_TRUE(WaitForControls(3, mark));
    EXPECT_EQ(Controls(mark),
              (std::vector<Seen>{Query(1, STATUS_DEVICE_REMOVED), Query(0, STATUS_SUCCESS), Query(1, STATUS_PENDING)}));
    ASSERT_TRUE(WaitUntil([&] { return controls_->Plmn(WifiLinkType::Type1) == kLte26201; }));
}

}  // namespace
