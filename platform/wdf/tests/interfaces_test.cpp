// Device interfaces and symbolic links live with the device; interface
// queries are answered by the function driver's added interfaces or the bus.
#include "framework_fixture.h"

#include <cstring>

namespace {

// {5C2D6A10-3E4F-4B8A-9C1D-2E3F4A5B6C7D}
constexpr GUID kInterfaceClass = {0x5C2D6A10, 0x3E4F, 0x4B8A, {0x9C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B, 0x6C, 0x7D}};
// {7E8F9A0B-1C2D-4E3F-8A4B-5C6D7E8F9A0B}
constexpr GUID kAdded = {0x7E8F9A0B, 0x1C2D, 0x4E3F, {0x8A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x9A, 0x0B}};

// The header must come first: callers and callbacks pass a pointer to it and cast back to reach
// Payload.
struct WIDE_INTERFACE {
    INTERFACE Header;
    ULONG Payload;
};

// Runs for a query when import is on, and replaces the payload so that the test can tell it was
// called.
NTSTATUS FillImported(WDFDEVICE, LPGUID, PINTERFACE exposed, PVOID) {
    reinterpret_cast<WIDE_INTERFACE*>(exposed)->Payload = 0xFEED;
    return STATUS_SUCCESS;
}

class InterfacesTest : public FrameworkTest {};

TEST_F(InterfacesTest, InterfacesAndLinksLiveWithTheDevice) {
    Driver().onAdd = [](WDFDEVICE device) {
        UNICODE_STRING reference = RTL_CONSTANT_STRING(u"data");
        NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &kInterfaceClass, &reference);
        EXPECT_TRUE(plat::pnp::DeviceInterfaces(kInterfaceClass).empty());  // enabled at start
        return status;
    };
    Start();
    auto links = plat::pnp::DeviceInterfaces(kInterfaceClass);
    ASSERT_EQ(links.size(), 1u);
    // The link is built from the instance path with its backslashes turned into '#', so
    // ROOT\FXTEST\0 becomes ROOT#FXTEST#0, followed by the class GUID and the reference string.
    EXPECT_EQ(links[0], u"\\??\\ROOT#FXTEST#0#{5C2D6A10-3E4F-4B8A-9C1D-2E3F4A5B6C7D}\\data");

    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"data");
    WdfDeviceSetDeviceInterfaceState(Device(), &kInterfaceClass, &reference, FALSE);
    EXPECT_TRUE(plat::pnp::DeviceInterfaces(kInterfaceClass).empty());
    // Enabled again so that the empty list after the removal below is due to the removal.
    WdfDeviceSetDeviceInterfaceState(Device(), &kInterfaceClass, &reference, TRUE);

    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\FxTest0");
    EXPECT_EQ(WdfDeviceCreateSymbolicLink(Device(), &link), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceCreateSymbolicLink(Device(), &link), STATUS_OBJECT_NAME_COLLISION);
    // Looked up in different letter case from the one it was created with, since the names are not
    // case sensitive.
    EXPECT_TRUE(plat::pnp::SymbolicLinkExists(u"\\DOSDEVICES\\fxtest0"));

    plat::pnp::RemoveNode(node_);
    plat::pnp::WaitIdle();
    EXPECT_TRUE(plat::pnp::DeviceInterfaces(kInterfaceClass).empty());
    EXPECT_FALSE(plat::pnp::SymbolicLinkExists(u"\\DosDevices\\FxTest0"));
}

TEST_F(InterfacesTest, QueriesReachTheAddedInterfaceOrTheBus) {
    struct Case {
        const char* name;
        BOOLEAN toParent;
        BOOLEAN import;
        ULONG payload;  // what the requester ends up with
    };
    // The payload tells who answered: 0xC0DE is the driver's structure as added, 0xFEED the import
    // callback, and 0xB05 the bus.
    const Case cases[] = {
        {"copied", FALSE, FALSE, 0xC0DE},
        {"imported", FALSE, TRUE, 0xFEED},
        {"sent to the parent stack", TRUE, FALSE, 0xB05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is captured by value because the callback is stored in the static setup and may
        // outlive this turn of the loop.
        Driver().onAdd = [c](WDFDEVICE device) {
            // A local that is gone by the time of the query, so the test also relies on the
            // framework having kept its own copy.
            WIDE_INTERFACE exposed{};
            exposed.Header.Size = sizeof(exposed);
            exposed.Payload = 0xC0DE;
            WDF_QUERY_INTERFACE_CONFIG config;
            WDF_QUERY_INTERFACE_CONFIG_INIT(&config, &exposed.Header, &kAdded, c.import ? FillImported : nullptr);
            config.ImportInterface = c.import;
            config.SendQueryToParentStack = c.toParent;
            return WdfDeviceAddQueryInterface(device, &config);
        };
        Start();
        // Set after Start(), which creates the bus object. It answers only for the one GUID and
        // only when the caller's structure has room for Payload.
        bus_->query = [](const GUID& guid, USHORT size, USHORT, INTERFACE* out) {
            if (!(guid == kAdded) || size < sizeof(WIDE_INTERFACE)) return STATUS_NOT_SUPPORTED;
            reinterpret_cast<WIDE_INTERFACE*>(out)->Payload = 0xB05;
            return STATUS_SUCCESS;
        };
        WIDE_INTERFACE got{};
        EXPECT_EQ(plat::pnp::QueryInterface(node_, kAdded, sizeof(got), 1, &got.Header), STATUS_SUCCESS);
        EXPECT_EQ(got.Payload, c.payload);

        WIDE_INTERFACE fromBus{};
        // This query goes from the driver to the stack below it, so the bus answers in each case,
        // even where the driver has added an interface with the same GUID.
        EXPECT_EQ(WdfFdoQueryForInterface(Device(), &kAdded, &fromBus.Header, sizeof(fromBus), 1, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(fromBus.Payload, 0xB05u);
        plat::pnp::Shutdown();
    }
}

}  // namespace
