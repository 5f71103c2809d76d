// The MBIM/QMAP channel filter on a node of its own, under a driver that
// passes every request down, over the channel client's fake bus driver (for
// the channel client and for the filter's own bus-interface query): the two
// interfaces as the driver above gets them, and the announcements the bus
// driver would make.
#pragma once

#include "../ZNetFltrDevice.h"

#include "../../platform/pnp/tests/fake_bus.h"
#include "filter_rig.h"

#include <plat/pnp.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace znetfltrtest {

constexpr ULONG kTx = ZNETFLTR_TX_CHANNEL;
constexpr ULONG kRx = ZNETFLTR_RX_CHANNEL;

class FilterTest : public ::testing::Test {
protected:
    void TearDown() override {
        Stop();
        plat::registry::Clear();
    }

    // Returns whether the stack started; `upper`: the driver above the filter.
    bool Start(PDRIVER_INITIALIZE upper = pcieiotest::FilterRig::UpperDriverEntry) {
        plat::pnp::RegisterBuiltinDriver("wwanfilter", DriverEntry, u"");
        plat::pnp::RegisterBuiltinDriver("znettop", upper, u"ROOT\\ZNETFLTRTEST");
        const std::string instance = "ROOT\\ZNETFLTRTEST\\" + std::to_string(nodes_++);
        plat::registry::SetValue(plat::registry::DeviceKeyPath(instance), "LowerFilters",
                                 plat::registry::Value::MultiString({u"wwanfilter"}));
        auto side = std::make_shared<::FakeBus>(u"ROOT\\ZNETFLTRTEST");
        side->query = [](const GUID& guid, USHORT, USHORT, INTERFACE* out) {
            if (!(guid == GUID_MHI_BUS_INTERFACE_V6)) return STATUS_NOT_SUPPORTED;
            return pcieiotest::FakeBus::Query(nullptr, reinterpret_cast<PMHI_BUS_INTERFACE_V6>(out));
        };
        node_ = plat::pnp::CreateNode(nullptr, instance, side);
        plat::pnp::WaitIdle();
        if (!plat::pnp::IsStarted(node_)) return false;
        EXPECT_EQ(plat::pnp::QueryInterface(node_, GUID_ZNET_FLTR_MBIM_INTERFACE, sizeof(mbim), 1,
                                            reinterpret_cast<INTERFACE*>(&mbim)),
                  STATUS_SUCCESS);
        EXPECT_EQ(plat::pnp::QueryInterface(node_, GUID_ZNET_FLTR_QMAP_INTERFACE, sizeof(qmap), 1,
                                            reinterpret_cast<INTERFACE*>(&qmap)),
                  STATUS_SUCCESS);
        device_ = static_cast<WDFDEVICE>(mbim.Context);
        Context()->Client->StateCallback = CountState;
        return true;
    }
    void Stop() {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
    }

    DEVICE_CONTEXT* Context() { return ZNetFltrGetContext(device_); }
    bool Started() { return ZNetFltrReadFlag(&Context()->Started) != 0; }
    size_t FreeDescriptors() { return pcieiotest::ListLength(&Context()->SendLock, &Context()->FreeSendList); }
    size_t TxFree() {
        PPCIEIO_CLIENT client = Context()->Client;
        return pcieiotest::ListLength(&client->Tx.Lock, &client->Tx.FreeList);
    }

    // An announcement as the bus driver makes it; returns once the channel
    // client's state callback has run for it.
    void Announce(ULONG ee) {
        bus.SetEnvironment(ee);
        const long before = states_;
        rig.Notify(ee);
        ASSERT_TRUE(pcieiotest::WaitUntil([&] { return states_ > before; }));
    }
    void Notify(ULONG ee) { rig.Notify(ee); }

    // The modem sends one message on channel 13.
    void Arrive(const std::vector<std::uint8_t>& bytes) { rig.Arrive(Context()->Client, kRx, bytes); }

    pcieiotest::FilterRig rig;
    pcieiotest::FakeBus& bus = rig.bus;
    ZNET_FLTR_MBIM_INTERFACE mbim = {};
    ZNET_FLTR_QMAP_INTERFACE qmap = {};
    plat::pnp::Node* node_ = nullptr;
    WDFDEVICE device_ = nullptr;

private:
    static void CountState(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE state, PVOID device) {
        ZNetFltrStateCallback(client, state, device);
        ++states_;
    }
    static inline std::atomic<long> states_ = 0;

    unsigned nodes_ = 0;
};

}  // namespace znetfltrtest
