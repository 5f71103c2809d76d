// The power framework: registration, directed power requests delivered on
// threads of their own, their completion, and the exported routine.
#include "kernel_test.h"

#include <nt/wdm.h>
#include <plat/pofx.h>
#include <plat/routines.h>

#include <atomic>
#include <thread>

namespace {

using nt_test::Eventually;

// Shared by the test and the framework's callback threads. The counters and flag are atomic;
// handle and completeInCallback are plain, so the test must set them before it makes the request
// whose callback reads them.
struct Calls {
    std::atomic<int> down{0};
    std::atomic<int> up{0};
    // Sticky: a single callback on the registering thread turns it false for good.
    std::atomic<bool> otherThread{true};
    std::thread::id registrar = std::this_thread::get_id();
    POHANDLE handle = nullptr;
    bool completeInCallback = false;
};

void PowerDown(PVOID context, ULONG) {
    auto* calls = static_cast<Calls*>(context);
    calls->otherThread = calls->otherThread && std::this_thread::get_id() != calls->registrar;
    // Completion comes before the count, so a test that sees the count rise knows the completion
    // call has returned.
    if (calls->completeInCallback) PoFxCompleteDirectedPowerDown(calls->handle);
    ++calls->down;
}

void PowerUp(PVOID context, ULONG) {
    auto* calls = static_cast<Calls*>(context);
    calls->otherThread = calls->otherThread && std::this_thread::get_id() != calls->registrar;
    ++calls->up;
}

class PoFxTest : public nt_test::KernelTest {
protected:
    PoFxTest() {
        // The address of nodeStorage_ serves as the device's node: the device object carries it
        // and Node() hands out the same pointer, which ties requests and queries to this
        // registration.
        pdo_.DeviceNode = &nodeStorage_;
        idle_ = {0, 0, PO_FX_UNKNOWN_POWER};
        device_.Version = PO_FX_VERSION_V3;
        device_.DirectedPowerUpCallback = PowerUp;
        device_.DirectedPowerDownCallback = PowerDown;
        // Callbacks write into the fixture, so a test that registers must unregister before the
        // fixture is destroyed.
        device_.DeviceContext = &calls_;
        device_.ComponentCount = 1;
        device_.Components[0].IdleStateCount = 1;
        device_.Components[0].IdleStates = &idle_;
    }
    const plat::pnp::Node* Node() const { return reinterpret_cast<const plat::pnp::Node*>(&nodeStorage_); }

    int nodeStorage_ = 0;
    DEVICE_OBJECT pdo_{};
    PO_FX_COMPONENT_IDLE_STATE idle_{};
    PO_FX_DEVICE_V3 device_{};
    Calls calls_;
};

TEST_F(PoFxTest, RecordsAreChecked) {
    POHANDLE handle = nullptr;
    device_.Version = PO_FX_VERSION_V2;
    EXPECT_EQ(PoFxRegisterDevice(&pdo_, &device_, &handle), STATUS_INVALID_PARAMETER);
    // Each bad field is mended before the next is broken, so every refusal has one cause.
    device_.Version = PO_FX_VERSION_V3;
    device_.Components[0].IdleStateCount = 0;
    EXPECT_EQ(PoFxRegisterDevice(&pdo_, &device_, &handle), STATUS_INVALID_PARAMETER);
    device_.Components[0].IdleStateCount = 1;
    ASSERT_EQ(PoFxRegisterDevice(&pdo_, &device_, &handle), STATUS_SUCCESS);
    // A second registration of the same device is refused and leaves the first one, and its
    // handle, usable.
    EXPECT_EQ(PoFxRegisterDevice(&pdo_, &device_, &handle), STATUS_INVALID_DEVICE_STATE);
    PoFxUnregisterDevice(handle);
    EXPECT_EQ(plat::pofx::Registrations(), 0u);
    PoFxUnregisterDevice(handle);  // stale
    ExpectFaults(1, "unknown power framework handle");
}

TEST_F(PoFxTest, DirectedRequestsRunOnFrameworkThreadsOnceStarted) {
    ASSERT_EQ(PoFxRegisterDevice(&pdo_, &device_, &calls_.handle), STATUS_SUCCESS);
    EXPECT_FALSE(plat::pofx::RequestDirectedPowerDown(Node()));  // power management not started
    PoFxStartDevicePowerManagement(calls_.handle);

    ASSERT_TRUE(plat::pofx::RequestDirectedPowerDown(Node()));
    ASSERT_TRUE(Eventually([&] { return calls_.down == 1; }));
    // The callback has returned but the request stays pending: only the completion call ends it.
    EXPECT_TRUE(plat::pofx::Query(Node()).powerDownPending);
    PoFxCompleteDirectedPowerDown(calls_.handle);
    EXPECT_EQ(plat::pofx::Query(Node()).powerDownsCompleted, 1u);
    PoFxCompleteDirectedPowerDown(calls_.handle);  // nothing pending
    ExpectFaults(1, "without a directed power-down pending");

    ASSERT_TRUE(plat::pofx::RequestDirectedPowerUp(Node()));
    ASSERT_TRUE(Eventually([&] { return calls_.up == 1; }));
    EXPECT_TRUE(plat::pofx::Query(Node()).powerUpPending);
    // For power-up it is this report that clears the pending state, and it is counted.
    PoFxReportDevicePoweredOn(calls_.handle);
    const plat::pofx::Status status = plat::pofx::Query(Node());
    EXPECT_FALSE(status.powerUpPending);
    EXPECT_EQ(status.poweredOnReports, 1u);
    EXPECT_TRUE(calls_.otherThread);

    calls_.completeInCallback = true;  // the driver may complete from the callback itself
    ASSERT_TRUE(plat::pofx::RequestDirectedPowerDown(Node()));
    PoFxUnregisterDevice(calls_.handle);  // waits for the callback
    // Read without polling, because unregistering has already waited for the callback. Completing
    // inside the callback raises no fault, or teardown would fail.
    EXPECT_EQ(calls_.down, 2);
    EXPECT_FALSE(plat::pofx::RequestDirectedPowerUp(Node()));
}

TEST_F(PoFxTest, CompletionRoutineIsFoundUnlessWithdrawn) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"PoFxCompleteDirectedPowerDown");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(PoFxCompleteDirectedPowerDown));
    plat::routines::SetAvailable("PoFxCompleteDirectedPowerDown", false);  // an older system
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    plat::routines::SetAvailable("PoFxCompleteDirectedPowerDown", true);
}

}  // namespace
