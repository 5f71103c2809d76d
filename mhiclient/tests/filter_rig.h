// What the tests of a filter driver carrying the channel client share: the
// fake bus driver behind the library's hook, the announcement callback
// object the bus driver would create, a driver above the filter that takes
// the opens and passes every request down, and a modem message written into
// the oldest posted receive buffer of a channel.
#pragma once

#include "fake_bus.h"

#include <wdf/wdf.h>

namespace pcieiotest {

class FilterRig {
public:
    FilterRig() {
        PcieIoQueryBusInterface = FakeBus::Query;
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        EXPECT_TRUE(NT_SUCCESS(ExCreateCallback(&object_, &attributes, TRUE, TRUE)));
    }
    ~FilterRig() {
        EXPECT_EQ(LiveLibraryBlocks(), 0u);
        ObDereferenceObject(object_);
        PcieIoQueryBusInterface = saved_;
    }
    FilterRig(const FilterRig&) = delete;
    FilterRig& operator=(const FilterRig&) = delete;

    // The bus driver's announcement of an execution environment.
    void Notify(ULONG ee) { ExNotifyCallback(object_, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ee)), nullptr); }

    // The modem sends `bytes` on receive channel `channel` of `client`.
    void Arrive(PPCIEIO_CLIENT client, ULONG channel, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(WaitUntil([&] { return bus.InFlight(channel) > 0; }));
        PMHI_TRANSFER_REQUEST request = nullptr;
        {
            std::lock_guard lock(bus.mutex);
            request = bus.channels[channel].Queued.front();
        }
        PPCIEIO_RX_BUFFER buffer = PcieIoBufferOfTag<PCIEIO_RX_BUFFER>(&client->Rx, request->Context);
        ASSERT_NE(buffer, nullptr);
        RtlCopyMemory(buffer->VirtualAddress, bytes.data(), bytes.size());
        bus.Complete(channel, static_cast<ULONG>(bytes.size()));
    }

    // DriverEntry of the driver above the filter.
    static NTSTATUS UpperDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, UpperDeviceAdd);
        return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    }

    FakeBus bus;

private:
    static void UpperFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
        WdfRequestComplete(request, STATUS_SUCCESS);
    }
    static NTSTATUS UpperDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
        WdfFdoInitSetFilter(init);
        WDF_FILEOBJECT_CONFIG files;
        WDF_FILEOBJECT_CONFIG_INIT(&files, UpperFileCreate, WDF_NO_EVENT_CALLBACK, WDF_NO_EVENT_CALLBACK);
        WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
        WDFDEVICE device;
        return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    }

    PCIEIO_QUERY_BUS_INTERFACE saved_ = PcieIoQueryBusInterface;
    PCALLBACK_OBJECT object_ = nullptr;
};

}  // namespace pcieiotest
