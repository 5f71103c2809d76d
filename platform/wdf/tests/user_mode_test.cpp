// A user-mode driver under the framework: everything it is handed runs at
// PASSIVE_LEVEL, its registry access follows the driver host's rules, its
// opens, idle and wake arming, system sleep and query-remove behave as the
// host drives them.
#define MH_USER_MODE_DRIVER 1  // this file's driver is built as a user-mode driver

#include "../../pnp/tests/call_log.h"
#include "../../pnp/tests/fake_bus.h"
#include "manual_queue_walk.h"

#include <nt/ntddk.h>
#include <plat/clock.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <wdf/wdf.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace reg = plat::registry;

constexpr const char* kInstance = "ROOT\\UMDFTEST\\0";

struct UserModeDriver {
    std::function<NTSTATUS(WDFDEVICE)> onAdd;
    PFN_WDF_DEVICE_QUERY_REMOVE queryRemove = nullptr;
    PFN_WDF_DEVICE_D0_ENTRY d0Entry = nullptr;
    PFN_WDF_DEVICE_D0_EXIT d0Exit = nullptr;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 armS0 = nullptr;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 disarmS0 = nullptr;
    PFN_WDF_DEVICE_FILE_CREATE fileCreate = nullptr;
    // Returns false to keep the request (the callback then owns it).
    std::function<bool(WDFREQUEST)> onIoctl;
};

UserModeDriver& Driver() {
    static UserModeDriver setup;
    return setup;
}

// Power callbacks in order.
CallLog& Power() {
    static CallLog log;
    return log;
}

WDFDEVICE& TheDevice() {
    static WDFDEVICE device;
    return device;
}

std::atomic<int> g_closes{0};

void EvtFileClose(WDFFILEOBJECT) { ++g_closes; }

void EvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    if (Driver().onIoctl && !Driver().onIoctl(request)) return;
    WdfRequestComplete(request, STATUS_SUCCESS);
}

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceQueryRemove = Driver().queryRemove;
    pnp.EvtDeviceD0Entry = Driver().d0Entry;
    pnp.EvtDeviceD0Exit = Driver().d0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = Driver().armS0;
    policy.EvtDeviceDisarmWakeFromS0 = Driver().disarmS0;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    if (Driver().fileCreate != nullptr) {
        WDF_FILEOBJECT_CONFIG files;
        WDF_FILEOBJECT_CONFIG_INIT(&files, Driver().fileCreate, EvtFileClose, nullptr);
        WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    }
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    TheDevice() = device;
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    queue.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) return status;
    return Driver().onAdd ? Driver().onAdd(device) : STATUS_SUCCESS;
}

NTSTATUS UserModeDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// The device idles after 100 ms without requests.
NTSTATUS IdleAfter100Ms(WDFDEVICE device, WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, caps);
    idle.IdleTimeout = 100;
    return WdfDeviceAssignS0IdleSettings(device, &idle);
}

// The clock is frozen, so the framework's threads react in their own time:
// polls until they have (the poll's hang guard bounds it).
bool Eventually(const std::function<bool()>& done) { return plat::clock::PollUntil(done); }

class UserModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        Driver() = {};
        TheDevice() = nullptr;
        Power().Take();
        plat::pnp::RegisterBuiltinDriver("umdftest", UserModeDriverEntry, u"UMDFTEST");
    }

    void TearDown() override {
        plat::pnp::Shutdown();
        plat::pnp::ClearDrivers();
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        reg::Clear();
    }

    void Start() {
        node_ = plat::pnp::CreateNode(nullptr, kInstance, std::make_shared<FakeBus>(u"ROOT\\UMDFTEST"));
        plat::pnp::WaitIdle();
        ASSERT_TRUE(plat::pnp::IsStarted(node_));
    }

    plat::clock::ScopedRate frozen_{0.0};
    plat::pnp::Node* node_ = nullptr;
    std::uint64_t poolBefore_ = 0;
};

std::atomic<KIRQL> g_timerIrql{0xFF};

void EvtTimer(WDFTIMER) { g_timerIrql = KeGetCurrentIrql(); }

TEST_F(UserModeTest, CallbacksRunAtPassiveLevel) {
    Start();
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, EvtTimer);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = TheDevice();
    WDFTIMER timer;
    ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    g_timerIrql = 0xFF;
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10));
    plat::clock::AdvanceMs(10);
    ASSERT_TRUE(Eventually([] { return g_timerIrql != 0xFF; }));
    EXPECT_EQ(g_timerIrql, PASSIVE_LEVEL);

    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    WdfSpinLockRelease(lock);
    WdfObjectDelete(lock);
}

// An application's request arrives in user mode.
TEST_F(UserModeTest, ApplicationRequestsCarryUserMode) {
    Driver().onAdd = [](WDFDEVICE device) {
        DECLARE_CONST_UNICODE_STRING(link, u"\\DosDevices\\UmdfTest");
        return WdfDeviceCreateSymbolicLink(device, &link);
    };
    KPROCESSOR_MODE mode = KernelMode;
    Driver().onIoctl = [&mode](WDFREQUEST request) {
        mode = WdfRequestGetRequestorMode(request);
        return true;
    };
    Start();
    HANDLE h = CreateFileW(u"\\\\.\\UmdfTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x222000, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(mode, UserMode);
    CloseHandle(h);
}

// The default queue is power-managed: a request that finds the device idle
// brings it back to D0 before the driver sees it.
TEST_F(UserModeTest, RequestToAnIdleDeviceBringsItToD0First) {
    Driver().onAdd = [](WDFDEVICE device) { return IdleAfter100Ms(device, IdleCannotWakeFromS0); };
    DEVICE_POWER_STATE seen = PowerDeviceUnspecified;
    Driver().onIoctl = [&seen, this](WDFREQUEST) {
        seen = plat::pnp::PowerState(node_);
        return true;
    };
    Start();
    plat::clock::AdvanceMs(100);
    ASSERT_TRUE(Eventually([&] { return plat::pnp::PowerState(node_) == PowerDeviceD3; }));
    size_t information = 0;
    EXPECT_EQ(plat::pnp::SendIoControl(node_, 0x222000, nullptr, 0, nullptr, 0, &information), STATUS_SUCCESS);
    EXPECT_EQ(seen, PowerDeviceD0);
}

// The opener sees what EvtDeviceFileCreate completed the create with; a
// closing handle's requests, the one the driver holds and the one queued
// behind it, end cancelled.
std::atomic<bool> g_refuseCreate{false};

void RefusingFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
    WdfRequestComplete(request, g_refuseCreate ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
}

void CancelHeld(WDFREQUEST request) { WdfRequestComplete(request, STATUS_CANCELLED); }

TEST_F(UserModeTest, OpenerSeesTheCreateStatusAndCloseCancelsItsRequests) {
    Driver().fileCreate = RefusingFileCreate;
    Driver().onAdd = [](WDFDEVICE device) {
        DECLARE_CONST_UNICODE_STRING(link, u"\\DosDevices\\UmdfTest");
        return WdfDeviceCreateSymbolicLink(device, &link);
    };
    std::atomic<int> held{0};
    // Counted before the request can complete: the close may let the second
    // request in just before it cancels it, and the test's frame ends with
    // the last completion.
    Driver().onIoctl = [&held](WDFREQUEST request) {
        ++held;
        held.notify_all();
        if (!NT_SUCCESS(WdfRequestMarkCancelableEx(request, CancelHeld))) WdfRequestComplete(request, STATUS_CANCELLED);
        return false;
    };
    Start();
    g_refuseCreate = true;
    EXPECT_EQ(CreateFileW(u"\\\\.\\UmdfTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
    g_refuseCreate = false;

    HANDLE h = CreateFileW(u"\\\\.\\UmdfTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov[2]{};
    for (OVERLAPPED& o : ov) {
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(DeviceIoControl(h, 0x222000, nullptr, 0, nullptr, 0, nullptr, &o));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    }
    held.wait(0);
    EXPECT_EQ(held, 1);  // the second waits in the sequential queue
    const int closesBefore = g_closes;
    CloseHandle(h);
    for (OVERLAPPED& o : ov) {
        EXPECT_EQ(WaitForSingleObject(o.hEvent, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(o.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
        CloseHandle(o.hEvent);
    }
    // The close follows the last completion, on its own time.
    EXPECT_TRUE(Eventually([&] { return g_closes == closesBefore + 1; }));
}

// A user-mode driver parks its requests in a manual queue and picks them out
// by id (find, retrieve, put back the others) while senders on several
// threads keep sending and cancel every odd id at once: each even id is
// answered with its own id, each odd one ends cancelled, wherever the cancel
// found it (in a queue, or held by the walk and put back).
WDFQUEUE g_parked = nullptr;
std::atomic<unsigned> g_forwarded{0};

TEST_F(UserModeTest, ManualQueueWalkWhileOthersForwardAndCancel) {
    Driver().onAdd = [](WDFDEVICE device) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.PowerManaged = WdfFalse;
        NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &g_parked);
        DECLARE_CONST_UNICODE_STRING(link, u"\\DosDevices\\UmdfTest");
        return NT_SUCCESS(status) ? WdfDeviceCreateSymbolicLink(device, &link) : status;
    };
    g_forwarded = 0;
    Driver().onIoctl = [](WDFREQUEST request) {
        const NTSTATUS status = WdfRequestForwardToIoQueue(request, g_parked);
        if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
        ++g_forwarded;
        g_forwarded.notify_all();
        return false;
    };
    Start();

    constexpr ULONG kSenders = 4;
    constexpr ULONG kEach = 8;
    std::vector<HANDLE> handles;
    for (ULONG s = 0; s < kSenders; ++s) {
        handles.push_back(CreateFileW(u"\\\\.\\UmdfTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    std::vector<Waiter> waiters(kSenders * kEach);
    std::vector<std::thread> senders;
    for (ULONG s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (ULONG i = 0; i < kEach; ++i) {
                const ULONG id = i * kSenders + s;
                waiters[id].Send(handles[s], id);
                if (id % 2 == 1) CancelIoEx(handles[s], &waiters[id].ov);
            }
        });
    for (ULONG id = kSenders * kEach; id-- > 0;) {
        if (id % 2 == 1) continue;
        WDFREQUEST request = nullptr;
        for (;;) {
            const unsigned before = g_forwarded;
            const NTSTATUS status = TakeById(g_parked, id, &request);
            if (status == STATUS_SUCCESS) break;
            ASSERT_EQ(status, STATUS_NO_MORE_ENTRIES);
            g_forwarded.wait(before);  // not there yet: until the next arrives
        }
        Answer(request);
    }
    for (auto& t : senders) t.join();
    for (auto& w : waiters) {
        SCOPED_TRACE(w.id);
        if (w.id % 2 == 1) {
            EXPECT_EQ(w.Wait(), STATUS_CANCELLED);
        } else {
            EXPECT_EQ(w.Wait(), STATUS_SUCCESS);
            EXPECT_EQ(w.answer, w.id);
        }
    }
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(WdfIoQueueGetState(g_parked, nullptr, nullptr)));
    for (HANDLE h : handles) CloseHandle(h);
}

// Idling with IdleCanWakeFromS0 arms for wake before the D0 exit and
// disarms only after the D0 entry that ends it (the driver reads its armed
// flag there); IdleCannotWakeFromS0 idles unarmed. A system sleep and resume
// take the user-mode device out of D0 and back.
std::atomic<bool> g_armed{false};  // the driver's own flag

NTSTATUS ArmS0(WDFDEVICE) {
    g_armed = true;
    Power().Add("arm");
    return STATUS_SUCCESS;
}
void DisarmS0(WDFDEVICE) {
    g_armed = false;
    Power().Add("disarm");
}
NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    Power().Add(g_armed ? "D0Entry(armed)" : "D0Entry");
    return STATUS_SUCCESS;
}
NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    Power().Add("D0Exit");
    return STATUS_SUCCESS;
}

TEST_F(UserModeTest, IdleArmsBeforeD0ExitAndDisarmsAfterD0Entry) {
    using Calls = std::vector<std::string>;
    const struct {
        WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps;
        Calls idle;
        Calls back;
    } cases[] = {
        {IdleCanWakeFromS0, {"arm", "D0Exit"}, {"D0Entry(armed)", "disarm"}},
        {IdleCannotWakeFromS0, {"D0Exit"}, {"D0Entry"}},
    };
    static WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps;
    Driver().d0Entry = D0Entry;
    Driver().d0Exit = D0Exit;
    Driver().armS0 = ArmS0;
    Driver().disarmS0 = DisarmS0;
    Driver().onAdd = [](WDFDEVICE device) { return IdleAfter100Ms(device, caps); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        caps = c.caps;
        Start();
        EXPECT_EQ(Power().Take(), Calls{"D0Entry"});
        plat::clock::AdvanceMs(100);
        Power().WaitFor("D0Exit");
        plat::pnp::WaitIdle();
        EXPECT_EQ(Power().Take(), c.idle);
        size_t information = 0;
        EXPECT_EQ(plat::pnp::SendIoControl(node_, 0x222000, nullptr, 0, nullptr, 0, &information), STATUS_SUCCESS);
        plat::pnp::WaitIdle();
        EXPECT_EQ(Power().Take(), c.back);
        plat::pnp::Shutdown();
        Power().Take();
    }
}

TEST_F(UserModeTest, SystemSleepAndResumeMoveTheDevice) {
    Driver().d0Entry = D0Entry;
    Driver().d0Exit = D0Exit;
    Start();
    Power().Take();
    plat::pnp::SleepSystem(PowerSystemSleeping3);
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD3);
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
    EXPECT_EQ(Power().Take(), (std::vector<std::string>{"D0Exit", "D0Entry"}));
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
}

UNICODE_STRING Text(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

// The hardware key is read-only but for the driver's own subkey; the driver
// key and the machine's keys are read; a key writes only with write access.
TEST_F(UserModeTest, RegistryFollowsTheHostsRules) {
    reg::SetValue(reg::HardwareKeyPath(kInstance), "Tuning", reg::Value::String(u"0x0F"));
    reg::SetValue(reg::SoftwareKeyPath(kInstance), "WlanEnable", reg::Value::Dword(1));
    reg::SetValue("HKLM\\SYSTEM\\Platform\\DeviceTargetingInfo", "PhoneSOCVersion", reg::Value::String(u"X1"));
    Start();
    const struct {
        ULONG type;
        ACCESS_MASK access;
        NTSTATUS open;
        NTSTATUS write;
    } cases[] = {
        {PLUGPLAY_REGKEY_DEVICE, KEY_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {PLUGPLAY_REGKEY_DEVICE, KEY_READ | KEY_SET_VALUE, STATUS_ACCESS_DENIED, 0},
        {PLUGPLAY_REGKEY_DEVICE | WDF_REGKEY_DEVICE_SUBKEY, KEY_READ | KEY_SET_VALUE, STATUS_SUCCESS, STATUS_SUCCESS},
        {PLUGPLAY_REGKEY_DRIVER, KEY_READ, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
    };
    UNICODE_STRING name = Text(u"Counter");
    for (const auto& c : cases) {
        WDFKEY key = nullptr;
        ASSERT_EQ(WdfDeviceOpenRegistryKey(TheDevice(), c.type, c.access, WDF_NO_OBJECT_ATTRIBUTES, &key), c.open)
            << c.type << " " << c.access;
        if (!NT_SUCCESS(c.open)) continue;
        EXPECT_EQ(WdfRegistryAssignULong(key, &name, 1), c.write) << c.type << " " << c.access;
        EXPECT_EQ(WdfRegistryRemoveValue(key, &name), NT_SUCCESS(c.write) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
        WdfRegistryClose(key);
    }

    WDFKEY key = nullptr;
    ULONG wlan = 0;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(TheDevice(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    UNICODE_STRING wlanName = Text(u"WlanEnable");
    EXPECT_EQ(WdfRegistryQueryULong(key, &wlanName, &wlan), STATUS_SUCCESS);
    EXPECT_EQ(wlan, 1u);
    WdfRegistryClose(key);

    UNICODE_STRING machine = Text(u"\\Registry\\Machine\\SYSTEM\\Platform\\DeviceTargetingInfo");
    EXPECT_EQ(WdfRegistryOpenKey(nullptr, &machine, KEY_WRITE, WDF_NO_OBJECT_ATTRIBUTES, &key), STATUS_ACCESS_DENIED);
    ASSERT_EQ(WdfRegistryOpenKey(nullptr, &machine, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key), STATUS_SUCCESS);
    WCHAR buffer[8];
    UNICODE_STRING soc{0, sizeof buffer, buffer};
    UNICODE_STRING socName = Text(u"PhoneSOCVersion");
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &socName, nullptr, &soc), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(soc.Buffer, soc.Length / 2), u"X1");
    WdfRegistryClose(key);
}

TEST_F(UserModeTest, DeviceStateReadsBackWhatWasSet) {
    Start();
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.NotDisableable = WdfTrue;
    state.DontDisplayInUI = WdfFalse;
    WdfDeviceSetDeviceState(TheDevice(), &state);
    WDF_DEVICE_STATE back;
    WDF_DEVICE_STATE_INIT(&back);
    back.NotDisableable = WdfFalse;
    WdfDeviceGetDeviceState(TheDevice(), &back);
    EXPECT_EQ(back.NotDisableable, WdfTrue);
    EXPECT_EQ(back.DontDisplayInUI, WdfFalse);
    EXPECT_EQ(back.Failed, WdfUseDefault);
}

NTSTATUS VetoQueryRemove(WDFDEVICE) { return STATUS_UNSUCCESSFUL; }

TEST_F(UserModeTest, VetoedQueryRemoveLeavesTheDeviceWorking) {
    Driver().queryRemove = VetoQueryRemove;
    Start();
    EXPECT_EQ(plat::pnp::QueryRemoveNode(node_), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(plat::pnp::IsStarted(node_));
    EXPECT_FALSE(plat::pnp::IsRemoved(node_));
    size_t information = 0;
    EXPECT_EQ(plat::pnp::SendIoControl(node_, 0x222000, nullptr, 0, nullptr, 0, &information), STATUS_SUCCESS);
}

// WdfDeviceStopIdle waiting for D0 inside EvtDeviceQueryRemove brings the
// idle device back to D0 before it returns; the removal then goes on.
std::atomic<NTSTATUS> g_stopIdle{STATUS_PENDING};
std::atomic<DEVICE_POWER_STATE> g_powerInQueryRemove{PowerDeviceUnspecified};
plat::pnp::Node* g_node = nullptr;

NTSTATUS QueryRemoveWantsD0(WDFDEVICE device) {
    g_stopIdle = WdfDeviceStopIdle(device, TRUE);
    g_powerInQueryRemove = plat::pnp::PowerState(g_node);
    if (NT_SUCCESS(g_stopIdle)) WdfDeviceResumeIdle(device);
    return STATUS_SUCCESS;
}

TEST_F(UserModeTest, StopIdleInsideQueryRemoveReturnsInD0) {
    Driver().queryRemove = QueryRemoveWantsD0;
    Driver().onAdd = [](WDFDEVICE device) { return IdleAfter100Ms(device, IdleCannotWakeFromS0); };
    Start();
    g_node = node_;
    plat::clock::AdvanceMs(100);
    ASSERT_TRUE(Eventually([&] { return plat::pnp::PowerState(node_) == PowerDeviceD3; }));
    EXPECT_EQ(plat::pnp::QueryRemoveNode(node_), STATUS_SUCCESS);
    EXPECT_EQ(g_stopIdle, STATUS_SUCCESS);
    EXPECT_EQ(g_powerInQueryRemove, PowerDeviceD0);
    EXPECT_TRUE(plat::pnp::IsRemoved(node_));
}

}  // namespace
