// The net adapter over the channel client's fake bus: the driver runs on a
// node whose bus answers MHI_BUS_INTERFACE_V4 with the fake's V4 record (real
// DMA adapters), its MBIM client reaches the same fake through the library's
// hook, and the test owns the announcement callback object. Transfers move
// when the test completes them.
#pragma once

#include "../../platform/pnp/tests/fake_bus.h"
#include "QmapChannels.h"
#include "QmapFormat.h"
#include "ZNetDevice.h"
#include "fake_bus.h"

#include <plat/fault.h>
#include <plat/mbbcx.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmaptest {

using pcieiotest::JumpWhenWaiting;
using pcieiotest::WaitUntil;
constexpr std::int64_t kWait = 120 * 10'000'000LL;  // platform time; only a hang reaches it

class QmapRig : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        PcieIoQueryBusInterface = pcieiotest::FakeBus::Query;
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ASSERT_TRUE(NT_SUCCESS(ExCreateCallback(&object_, &attributes, TRUE, TRUE)));
        plat::pnp::RegisterBuiltinDriver("wwanadapter", DriverEntry, u"ZNETQMAP");
    }
    void TearDown() override {
        Stop();
        plat::pnp::ClearDrivers();
        ObDereferenceObject(object_);
        PcieIoQueryBusInterface = saved_;
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        EXPECT_EQ(bus.readAdapter.Live() + bus.writeAdapter.Live(), 0u);
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        plat::registry::Clear();
    }

    static void SetParameter(const char* name, std::uint32_t value) {
        plat::registry::SetValue(plat::registry::ParametersKeyPath("wwanadapter"), name,
                                 plat::registry::Value::Dword(value));
    }
    // Plugs the device and waits until it runs (D0, receive buffers posted).
    void Start() {
        auto side = std::make_shared<FakeBus>(u"ROOT\\ZNETQMAP");
        side->query = [](const GUID& guid, USHORT size, USHORT, INTERFACE* out) {
            if (!(guid == GUID_MHI_BUS_INTERFACE_V4) || size < sizeof(MHI_BUS_INTERFACE_V4)) return STATUS_NOT_SUPPORTED;
            return pcieiotest::FakeBus::QueryV4(reinterpret_cast<PMHI_BUS_INTERFACE_V4>(out));
        };
        node_ = plat::pnp::CreateNode(nullptr, "ROOT\\ZNETQMAP\\0", side);
        plat::pnp::WaitIdle();
        device_ = plat::mbbcx::WaitForDevice(node_, kWait);
        ASSERT_NE(device_, nullptr);
        qmap_ = QmapGetContext(device_);
    }
    // Removes the device (D0 exit to D3Final, release-hardware).
    void Stop() {
        if (node_ == nullptr) return;
        plat::pnp::Shutdown();
        node_ = nullptr;
        device_ = nullptr;
        qmap_ = nullptr;
    }
    void Announce(ULONG ee) { ExNotifyCallback(object_, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ee)), nullptr); }
    // The bus drops what it holds on a channel without completing it, as a SYS_ERR does.
    void Drop(ULONG channel) {
        std::lock_guard lock(bus.mutex);
        bus.channels[channel].Queued.clear();
    }
    // Writes `bytes` into the oldest buffer queued on `channel` through the
    // DMA table, as the modem would, and completes it.
    void Arrive(ULONG channel, const std::vector<std::uint8_t>& bytes) {
        PMHI_TRANSFER_REQUEST request = nullptr;
        {
            std::lock_guard lock(bus.mutex);
            ASSERT_FALSE(bus.channels[channel].Queued.empty());
            request = bus.channels[channel].Queued.front();
        }
        ASSERT_TRUE(plat::dma::Write(request->Address, bytes.data(), bytes.size(), "test modem"));
        bus.Complete(channel, static_cast<ULONG>(bytes.size()));
    }
    // Takes an uplink buffer and queues `length` bytes of it for `session`.
    NTSTATUS SendUplink(ULONG length, QMAP_SESSION_HANDLE session) {
        PQMAP_UL_BUFFER buffer = nullptr;
        const NTSTATUS taken = QmapAcquireUlBuffer(qmap_, &buffer);
        if (!NT_SUCCESS(taken)) return taken;
        return QmapSubmitUlBuffer(qmap_, buffer, length, session);
    }

    pcieiotest::FakeBus bus;
    plat::pnp::Node* node_ = nullptr;
    WDFDEVICE device_ = nullptr;
    PQMAP_CONTEXT qmap_ = nullptr;

private:
    PCIEIO_QUERY_BUS_INTERFACE saved_ = PcieIoQueryBusInterface;
    PCALLBACK_OBJECT object_ = nullptr;
    std::uint64_t poolBefore_ = 0;
};

}  // namespace qmaptest
