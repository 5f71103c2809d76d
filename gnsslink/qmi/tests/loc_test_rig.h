// The LOC client against the simulated location service: a fixture with the
// QMUX device, the service and the registered transport, and a recorder of
// what the client's callbacks saw.
#pragma once

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/fault.h>
#include <sim/loc_service.h>
#include <sim/qmux_device.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "loc_api_v02_client.h"
#include "loc_client_tables.h"

namespace loc_test {

// Polls, on the platform clock, for what other threads bring about.
inline bool Eventually(const std::function<bool()>& condition) { return plat::clock::PollUntil(condition); }

struct Recorder {
    struct Call {
        locClientHandleType handle;
        uint32_t id;
        std::vector<uint8_t> payload;  // a copy of the decoded structure
        void* cookie;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> events;
    std::vector<Call> responses;
    std::vector<Call> errors;  // id holds the error

    static Recorder& Of(void* cookie) { return *static_cast<Recorder*>(cookie); }

    static void Add(std::vector<Call>& to, Recorder& r, Call call) {
        std::lock_guard l(r.m);
        to.push_back(std::move(call));
        r.cv.notify_all();
    }
    static std::vector<uint8_t> Copy(const void* p, uint64_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        return {b, b + size};
    }
    static void OnEvent(locClientHandleType h, uint32_t id, const void* payload, void* cookie) {
        const auto* e = locClientFindEventInd(id);
        Add(Of(cookie).events, Of(cookie), {h, id, Copy(payload, e ? e->size : 0), cookie});
    }
    static void OnResponse(locClientHandleType h, uint32_t id, const void* payload, void* cookie) {
        const auto* e = locClientFindRespInd(id);
        Add(Of(cookie).responses, Of(cookie), {h, id, Copy(payload, e ? e->size : 0), cookie});
    }
    static void OnError(locClientHandleType h, uint32_t error, void* cookie) {
        Add(Of(cookie).errors, Of(cookie), {h, error, {}, cookie});
    }

    // Waits until `pred` holds over the recorder (the hang guard bounds it).
    bool WaitFor(const std::function<bool()>& pred) {
        std::unique_lock l(m);
        return cv.wait_for(l, plat::clock::kHangGuard, pred);
    }
    std::vector<uint32_t> EventIds() {
        std::lock_guard l(m);
        std::vector<uint32_t> ids;
        for (const auto& c : events) ids.push_back(c.id);
        return ids;
    }
    std::vector<uint32_t> ResponseIds() {
        std::lock_guard l(m);
        std::vector<uint32_t> ids;
        for (const auto& c : responses) ids.push_back(c.id);
        return ids;
    }
};

inline constexpr locClientCallbacksType kCallbacks = {sizeof(locClientCallbacksType), Recorder::OnEvent,
                                                      Recorder::OnResponse, Recorder::OnError};

class LocRig : public testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        ASSERT_EQ(device.RegistrationStatus(), STATUS_SUCCESS);
        device.AddService(service);
        qmux_xport_register(&owner);
    }

    void TearDown() override {
        locClientClose(&a);  // a client already closed is refused harmlessly
        locClientClose(&b);
        qmux_xport_unregister();
        EXPECT_EQ(service->ViolationTexts(), std::vector<std::string>{});
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
    }

    // Opens client a (with recorder ra) or b (rb); the fixture closes both.
    void Open(uint64_t mask, locClientHandleType& handle) {
        Recorder& recorder = &handle == &a ? ra : rb;
        EXPECT_EQ(locClientOpen(mask, &kCallbacks, &handle, &recorder), LOC_CLIENT_SUCCESS);
        ASSERT_NE(handle, nullptr);
    }

    // The newest client id the service gave out.
    uint8_t LastClientId() {
        const auto ids = device.ClientIds(sim::LocService::kServiceId);
        return ids.empty() ? 0 : ids.back();
    }

    // Runs fn on a thread, waits until it blocks on a platform deadline,
    // jumps the clock by ms and returns fn's result.
    template <class F>
    auto RunWithJump(F fn, int64_t ms) {
        const size_t before = plat::clock::TimedWaiters();
        decltype(fn()) result{};
        std::thread t([&] { result = fn(); });
        EXPECT_TRUE(Eventually([&] { return plat::clock::TimedWaiters() > before; }));
        plat::clock::AdvanceMs(ms);
        t.join();
        return result;
    }

    plat::clock::ScopedRate frozen_{0.0};  // time moves only when a test jumps it
    sim::QmuxDevice device{qmux::kDevicePath, 4};
    std::shared_ptr<sim::LocService> service = std::make_shared<sim::LocService>(device);
    int owner = 0;
    Recorder ra, rb;
    locClientHandleType a = nullptr, b = nullptr;
};

}  // namespace loc_test
