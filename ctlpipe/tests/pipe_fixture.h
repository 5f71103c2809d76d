// The message pipe filter on a node of its own over the channel client's
// fake bus driver: its device, the announcements the bus driver would make,
// the modem's side of channels 14/15, and requests sent to the pipe as the
// driver above (kernel mode) or a program (user mode) sends them.
#pragma once

#include "../CtlPipeDevice.h"

#include "../../platform/pnp/tests/fake_bus.h"
#include "filter_rig.h"

#include <plat/devices.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace ctlpipetest {

constexpr ULONG kTx = CTLPIPE_TX_CHANNEL;
constexpr ULONG kRx = CTLPIPE_RX_CHANNEL;

struct Completion {
    NTSTATUS status;
    size_t information;
    std::vector<std::uint8_t> output;
};

class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (KEVENT& event : events_) KeInitializeEvent(&event, NotificationEvent, FALSE);
    }
    void TearDown() override {
        Stop();
        plat::registry::Clear();
    }

    // The filter on a fresh node, started (prepare-hardware, first D0 entry).
    void Start() {
        plat::pnp::RegisterBuiltinDriver("ctlpipe", DriverEntry, u"");
        plat::pnp::RegisterBuiltinDriver("pipetop", pcieiotest::FilterRig::UpperDriverEntry, u"ROOT\\CTLPIPETEST");
        const std::string instance = "ROOT\\CTLPIPETEST\\" + std::to_string(nodes_++);
        plat::registry::SetValue(plat::registry::DeviceKeyPath(instance), "LowerFilters",
                                 plat::registry::Value::MultiString({u"ctlpipe"}));
        node_ = plat::pnp::CreateNode(nullptr, instance, std::make_shared<::FakeBus>(u"ROOT\\CTLPIPETEST"));
        plat::pnp::WaitIdle();
        ASSERT_TRUE(plat::pnp::IsStarted(node_));
        CTLPIPE_HOLD_INTERFACE hold = {};
        ASSERT_EQ(plat::pnp::QueryInterface(node_, GUID_CTLPIPE_HOLD_INTERFACE, sizeof(hold),
                                            CTLPIPE_HOLD_INTERFACE_VERSION, reinterpret_cast<INTERFACE*>(&hold)),
                  STATUS_SUCCESS);
        hold_ = hold;
        device_ = static_cast<WDFDEVICE>(hold.Context);
        const auto interfaces = plat::pnp::DeviceInterfaces(GUID_DEVINTERFACE_CTLPIPE);
        ASSERT_EQ(interfaces.size(), 1u);
        path_ = plat::text::ToUtf8(interfaces[0]);
        ASSERT_EQ(plat::devices::Open(path_, 0, 0, &kernel_, true), STATUS_SUCCESS);
        // Counted on the way to the filter, so that a test knows when it acted.
        Context()->Client->StateCallback = CountState;
        Context()->Client->Rx.RxCallback = CountReception;
    }
    // The handles go after the stack: a close racing the removal is not what these tests are about.
    void Stop() {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        kernel_.reset();
        user_.reset();
    }

    CTLPIPE_DEVICE_CONTEXT* Context() { return CtlPipeGetContext(device_); }
    bool Started() { return CtlPipeReadFlag(&Context()->Started) != 0; }
    bool Registered() { return CtlPipeReadFlag(&Context()->Registered) != 0; }

    // An announcement as the bus driver makes it; returns once the filter acted on it.
    void Announce(ULONG ee) {
        bus.SetEnvironment(ee);
        const PCIEIO_DEVICE_STATE expected = PcieIoEeToDeviceState(ee);
        const long before = states_;
        rig.Notify(ee);
        ASSERT_TRUE(pcieiotest::WaitUntil([&] { return states_ > before; })) << PcieIoGetDeviceStateName(expected);
    }

    // The modem sends one message on channel 15.
    void Arrive(const std::vector<std::uint8_t>& bytes) {
        const long delivered = receptions_;
        rig.Arrive(Context()->Client, kRx, bytes);
        ASSERT_TRUE(pcieiotest::WaitUntil([&] { return receptions_ > delivered; }));
    }
    static std::vector<std::uint8_t> Message(size_t length, std::uint8_t first = 0) {
        std::vector<std::uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
        return bytes;
    }

    // A request to the pipe, sent on its own thread (a write waits for the modem).
    std::future<Completion> Send(plat::devices::Major major, ULONG code, std::vector<std::uint8_t> input,
                                 size_t outputLength, bool kernel = true) {
        if (!kernel && !user_) {
            EXPECT_EQ(plat::devices::Open(path_, 0, 0, &user_, false), STATUS_SUCCESS);
        }
        std::shared_ptr<plat::devices::File> file = kernel ? kernel_ : user_;
        auto request = std::make_shared<plat::devices::Request>(major, code, std::move(input), outputLength);
        return std::async(std::launch::async, [file, request] {
            file->Dispatch(request);
            request->Wait();
            Completion done{request->Status(), request->Information(), {}};
            const auto output = request->Output();  // a write's count is not output
            if (!output.empty()) done.output.assign(output.begin(), output.begin() + std::min(output.size(), done.information));
            return done;
        });
    }
    // With room for what the filter reports (QUERY's 8192, REGISTER's 24).
    Completion Control(ULONG code, std::vector<std::uint8_t> input = {}, bool kernel = true) {
        return Send(plat::devices::Major::DeviceControl, code, std::move(input), CTLPIPE_MAX_MESSAGE, kernel).get();
    }
    Completion Read(size_t length) { return Send(plat::devices::Major::Read, 0, {}, length).get(); }
    std::future<Completion> Write(std::vector<std::uint8_t> bytes) {
        return Send(plat::devices::Major::Write, 0, std::move(bytes), 0);
    }
    // Writes one message and has the modem take it.
    Completion WriteTaken(std::vector<std::uint8_t> bytes) {
        const ULONG queued = bus.QueuedTotal(kTx);
        auto done = Write(std::move(bytes));
        EXPECT_TRUE(pcieiotest::WaitUntil([&] { return bus.QueuedTotal(kTx) > queued; }));
        bus.Complete(kTx, 1);
        return done.get();
    }

    std::vector<std::uint8_t> Events(PKEVENT a, PKEVENT b, PKEVENT c, size_t extra = 0) {
        CTLPIPE_EVENTS events = {a, b, c};
        std::vector<std::uint8_t> bytes(sizeof(events) + extra, 0xEE);
        std::memcpy(bytes.data(), &events, sizeof(events));
        return bytes;
    }
    Completion Register() { return Control(IOCTL_CTLPIPE_REGISTER_EVENTS, Events(DataAvailable(), Ready(), NotReady())); }

    PKEVENT DataAvailable() { return &events_[0]; }
    PKEVENT Ready() { return &events_[1]; }
    PKEVENT NotReady() { return &events_[2]; }
    static bool IsSet(PKEVENT event) { return KeReadStateEvent(event) != 0; }

    pcieiotest::FilterRig rig;
    pcieiotest::FakeBus& bus = rig.bus;
    plat::pnp::Node* node_ = nullptr;
    WDFDEVICE device_ = nullptr;
    CTLPIPE_HOLD_INTERFACE hold_ = {};

private:
    static void CountState(PPCIEIO_CLIENT client, PCIEIO_DEVICE_STATE state, PVOID device) {
        CtlPipeStateCallback(client, state, device);
        ++states_;
    }
    static void CountReception(PPCIEIO_CLIENT client, PVOID buffer, USHORT length, PVOID device) {
        CtlPipeRxCallback(client, buffer, length, device);
        ++receptions_;
    }
    static inline std::atomic<long> states_ = 0;
    static inline std::atomic<long> receptions_ = 0;
    KEVENT events_[3];
    std::string path_;
    std::shared_ptr<plat::devices::File> kernel_;
    std::shared_ptr<plat::devices::File> user_;
    unsigned nodes_ = 0;
};

}  // namespace ctlpipetest
