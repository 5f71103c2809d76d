/*
 * Opens the simulated Wi-Fi driver's devices by name, sends them device controls and checks
 * statuses, kept data and reported host violations. The fixture attaches a shared WifiCoexControls
 * to the driver: requests go in through the device files, and the tests change or inspect the
 * state behind them through the controls. Each link type has its own interface and device, and the
 * type-1 link also answers to two fixed names. Closing a file matters, since links are opened
 * exclusively and a leftover handle would block the next open.
 */
#include <sim/host_violations.h>
#include <sim/wifi_coex_controls.h>
#include <sim/wifi_driver.h>

#include <plat/cfgmgr.h>
#include <plat/devices.h>
#include <plat/text.h>

#include <gtest/gtest.h>

namespace {

using plat::devices::Major;
using plat::devices::Request;
using sim::WifiLinkType;

std::string Utf8(const std::u16string& s) { return plat::text::ToUtf8(s); }

// A share of 0, the default, asks for exclusive use of the device.
NTSTATUS OpenDevice(const std::string& name, std::shared_ptr<plat::devices::File>* file, ULONG share = 0) {
    return plat::devices::Open(name, GENERIC_READ | GENERIC_WRITE, share, file, true);
}

// Returns the request whether or not it has completed, so a caller can watch a pending one through
// Completed(). The output argument is the room offered for the answer, in bytes.
std::shared_ptr<Request> Control(plat::devices::File& file, ULONG code, std::vector<std::uint8_t> input,
                                 std::size_t output = 0) {
    auto request = std::make_shared<Request>(Major::DeviceControl, code, std::move(input), output);
    file.Dispatch(request);
    return request;
}

class WifiDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_unique<sim::WifiDriver>(sim::WifiDriverDescription{.present = true});
        // Attached before the driver starts. The fixture keeps its own reference, so the controls
        // stay usable whatever happens to the driver.
        driver->Attach(controls);
        driver->Start();
    }
    void TearDown() override {
        // Destroying the driver has to withdraw both the listed interface and the fixed name; the
        // checks below would catch one that stays behind.
        driver.reset();
        EXPECT_TRUE(plat::cfgmgr::Interfaces(sim::kWifiType1Interface).empty());
        EXPECT_FALSE(plat::devices::Exists("\\DosDevices\\HalbWifi"));
    }

    std::shared_ptr<sim::WifiCoexControls> controls = std::make_shared<sim::WifiCoexControls>();
    std::unique_ptr<sim::WifiDriver> driver;
};

// Links: one listed interface and one named device per type, opened
// exclusively; the fall-back names stand for the type-1 device.
TEST_F(WifiDriverTest, EachLinkIsAListedInterfaceAndANamedDevice) {
    for (WifiLinkType type : {WifiLinkType::Type1, WifiLinkType::Type2}) {
        SCOPED_TRACE(sim::WifiLinkName(type));
        const std::u16string link = driver->Link(type);
        EXPECT_EQ(plat::cfgmgr::Interfaces(sim::WifiInterfaceClass(type)), std::vector<std::u16string>{link});
        std::shared_ptr<plat::devices::File> first, second;
        EXPECT_EQ(OpenDevice(Utf8(link), &first), STATUS_SUCCESS);
        // Refused although this open would share reading: the first handle was opened with a share
        // of 0, and that decides.
        EXPECT_EQ(OpenDevice(Utf8(link), &second, FILE_SHARE_READ), STATUS_SHARING_VIOLATION);
        first->Close();
        EXPECT_EQ(OpenDevice(Utf8(link), &second), STATUS_SUCCESS);
        second->Close();
    }
    std::shared_ptr<plat::devices::File> file;
    for (const char* name : {"\\DosDevices\\RDX_WIFIDEV.00", "\\DosDevices\\HalbWifi"}) {
        ASSERT_EQ(OpenDevice(name, &file), STATUS_SUCCESS) << name;
        // The type-2 device refuses this control, as ControlsKeepTheirDataAndRefuseMisuse shows,
        // so success here means that the name leads to the type-1 device.
        EXPECT_EQ(Control(*file, sim::kWifiIoctl5GHzSetting, {1})->Status(), STATUS_SUCCESS);
        file->Close();
    }
    // Two successful opens in the loop and two through the fixed names. The sharing violation is
    // not counted, nor are the type-2 opens.
    EXPECT_EQ(driver->Opens(WifiLinkType::Type1), 4u);
}

TEST_F(WifiDriverTest, StaleAndBrokenLinks) {
    const std::u16string old = driver->Link(WifiLinkType::Type1);
    // The link changes its name: the old one no longer opens, and the interface list holds only
    // the new one.
    driver->MoveLinkQuietly(WifiLinkType::Type1);
    const std::u16string fresh = driver->Link(WifiLinkType::Type1);
    std::shared_ptr<plat::devices::File> file;
    EXPECT_EQ(OpenDevice(Utf8(old), &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(plat::cfgmgr::Interfaces(sim::kWifiType1Interface), std::vector<std::u16string>{fresh});
    // A broken link is still listed but cannot be opened, so finding an interface does not promise
    // a device behind it.
    driver->BreakLink(WifiLinkType::Type1);
    EXPECT_EQ(OpenDevice(Utf8(fresh), &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(plat::cfgmgr::Interfaces(sim::kWifiType1Interface), std::vector<std::u16string>{fresh});
}

// The asynchronous state query pends until the state changes, the issuer
// cancels or the type-1 link leaves; a handle of a link that left fails.
TEST_F(WifiDriverTest, PendingStateQueryEndings) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the driver,
        // controls, file and request they act on come in as arguments.
        void (*end)(sim::WifiDriver&, sim::WifiCoexControls&, plat::devices::File&, const plat::devices::RequestPtr&);
        NTSTATUS status;
        std::size_t information;
    };
    const Case cases[] = {
        {"state change", [](auto&, auto& c, auto&, auto&) { c.SetState(1); }, STATUS_SUCCESS, 1},
        {"cancel", [](auto&, auto&, auto& f, auto& r) { f.Cancel(r); }, STATUS_CANCELLED, 0},
        {"removal", [](auto& d, auto&, auto&, auto&) { d.Leave(WifiLinkType::Type1); }, STATUS_DEVICE_REMOVED, 0},
        {"unexpected status", [](auto&, auto& c, auto&, auto&) { c.CompletePending(STATUS_UNSUCCESSFUL); },
         STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed after the removal case, which takes the type-1 link away and would leave the next
        // case nothing to open.
        driver->Arrive(WifiLinkType::Type1);
        // Puts back the state that the first case changed to 1, before the new query is issued.
        controls->SetState(0);
        std::shared_ptr<plat::devices::File> file;
        ASSERT_EQ(OpenDevice(Utf8(driver->Link(WifiLinkType::Type1)), &file), STATUS_SUCCESS);
        // An input byte of 0 asks for the state now and gets one byte at once; a 1, as in the next
        // request, waits for a change.
        EXPECT_EQ(Control(*file, sim::kWifiIoctl5GHzState, {0}, 1)->Information(), 1u);
        auto pending = Control(*file, sim::kWifiIoctl5GHzState, {1}, 1);
        EXPECT_FALSE(pending->Completed());
        c.end(*driver, *controls, *file, pending);
        ASSERT_TRUE(pending->Completed());
        EXPECT_EQ(pending->Status(), c.status);
        EXPECT_EQ(pending->Information(), c.information);
        // Nine bytes is the record length that the next test gets accepted, so the failure here
        // comes from the departed link and not from the input size.
        if (c.status == STATUS_DEVICE_REMOVED) {
            EXPECT_EQ(Control(*file, sim::kWifiIoctlServingPlmn, std::vector<std::uint8_t>(9))->Status(),
                      STATUS_DEVICE_REMOVED);
        }
        file->Close();
    }
    // From here the waiting form of the query finishes before Dispatch returns. A caller must be
    // ready for completion inside its own call.
    controls->CompleteInDispatch(true);
    std::shared_ptr<plat::devices::File> file;
    ASSERT_EQ(OpenDevice(Utf8(driver->Link(WifiLinkType::Type1)), &file), STATUS_SUCCESS);
    EXPECT_TRUE(Control(*file, sim::kWifiIoctl5GHzState, {1}, 1)->Completed());
    file->Close();
    // None of the endings above, the cancel and the removal included, counts as misuse by the
    // host.
    EXPECT_EQ(sim::TakeHostViolationReport(), "");
}

// What the controls keep, and what they refuse as a host violation.
TEST_F(WifiDriverTest, ControlsKeepTheirDataAndRefuseMisuse) {
    struct Case {
        WifiLinkType type;
        ULONG code;
        std::vector<std::uint8_t> input;
        std::size_t output;
        NTSTATUS status;
    };
    // Nine bytes make a complete record; the {1, 2} case below is refused for being too short.
    const std::vector<std::uint8_t> plmn = {1, '2', '6', '2', 0, '0', '1', 0, 0};
    const Case cases[] = {
        {WifiLinkType::Type1, sim::kWifiIoctlServingPlmn, plmn, 0, STATUS_SUCCESS},
        {WifiLinkType::Type2, sim::kWifiIoctlServingPlmn, plmn, 0, STATUS_SUCCESS},
        {WifiLinkType::Type1, sim::kWifiIoctl5GHzSetting, {0}, 0, STATUS_SUCCESS},
        {WifiLinkType::Type1, sim::kWifiIoctlServingPlmn, {1, 2}, 0, STATUS_INVALID_PARAMETER},
        {WifiLinkType::Type2, sim::kWifiIoctl5GHzSetting, {1}, 0, STATUS_INVALID_DEVICE_REQUEST},
        {WifiLinkType::Type2, sim::kWifiIoctl5GHzState, {0}, 1, STATUS_INVALID_DEVICE_REQUEST},
        {WifiLinkType::Type1, sim::kWifiIoctl5GHzState, {0}, 0, STATUS_BUFFER_TOO_SMALL},
        {WifiLinkType::Type1, sim::kWifiIoctl5GHzSetting, {}, 0, STATUS_INVALID_PARAMETER},
        {WifiLinkType::Type1, 0x81802C0C, {0}, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    // Counts the cases that expect a failure, six of the nine, for comparison with the recorded
    // violations at the end.
    std::size_t refused = 0;
    for (const Case& c : cases) {
        std::shared_ptr<plat::devices::File> file;
        ASSERT_EQ(OpenDevice(Utf8(driver->Link(c.type)), &file), STATUS_SUCCESS);
        EXPECT_EQ(Control(*file, c.code, c.input, c.output)->Status(), c.status) << std::hex << c.code;
        file->Close();
        // The comparison adds 1 for a refused case and 0 for an accepted one.
        refused += c.status != STATUS_SUCCESS;
    }
    // Both links were sent the same record, so each must have kept it.
    EXPECT_EQ(controls->Plmn(WifiLinkType::Type1), controls->Plmn(WifiLinkType::Type2));
    EXPECT_EQ(controls->Plmn(WifiLinkType::Type2)->at(1), '2');
    // The accepted type-1 request stored 0. The later type-2 request with 1 was refused and must
    // not have overwritten it.
    EXPECT_EQ(controls->Setting(), 0);
    // Each refusal leaves exactly one violation. Taking them here also keeps these intended ones
    // from staying behind.
    EXPECT_EQ(sim::TakeHostViolations().size(), refused);
}

}  // namespace
