// Power policy in the framework's order: idling, the owner arms for wake
// from S0 while still in D0 (a failure keeps it there); out of D0
// self-managed I/O is suspended, the queues stop (EvtIoStop), an owner the
// system's sleep takes arms for wake from Sx, then D0 exit around the
// interrupts; back in D0 (after the interrupts) the owner
// hears of the wake signal, when it fired, and is disarmed. Wake from S0
// (idle), from Sx (the system's sleep and resume), and a bus driver
// completing its child's wait-wake.
#include "framework_fixture.h"

#include <plat/clock.h>
#include <plat/pnp_device.h>

#include <condition_variable>
#include <mutex>

namespace {

using Calls = std::vector<std::string>;

// The callbacks write here from other threads while the test body reads. `lock` guards `calls`,
// and `added` signals each new entry. `armStatus` is read without the lock, so the tests set it
// only before the start or after the platform has gone idle. `held` is set before its
// "IoDeviceControl" entry is recorded, so waiting for that entry makes it readable.
struct Recorder {
    std::mutex lock;
    std::condition_variable added;
    Calls calls;
    NTSTATUS armStatus = STATUS_SUCCESS;
    WDFREQUEST held = nullptr;
} gRec;

void Record(std::string call) {
    std::lock_guard<std::mutex> g(gRec.lock);
    gRec.calls.push_back(std::move(call));
    gRec.added.notify_all();
}

// Leaves an empty list behind, so each result holds only what was recorded since the previous
// Take. Tests also call it just to drop calls they do not want in the next comparison.
Calls Take() {
    std::lock_guard<std::mutex> g(gRec.lock);
    return std::exchange(gRec.calls, {});
}

// Waits until `call` is among the recorded calls (recorded on other threads).
void WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> lock(gRec.lock);
    // The whole list is searched, so a call that came before the wait, or that others have
    // followed, still ends it. An entry left from an earlier phase would end it too early, so take
    // the list before starting a phase that waits for the same name. There is no time limit: wait
    // only for a call that must come.
    gRec.added.wait(lock, [&] { return std::find(gRec.calls.begin(), gRec.calls.end(), call) != gRec.calls.end(); });
}

// The state is printed as its enum value: With("D0Exit", WdfPowerDeviceD3) gives "D0Exit(4)".
std::string With(const char* name, int state) { return std::string(name) + "(" + std::to_string(state) + ")"; }

// The comma operator records first and then yields the status. On entry the state is the one being
// left; in the exit callbacks it is the one being entered.
NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE s) { return Record(With("D0Entry", s)), STATUS_SUCCESS; }
NTSTATUS PostInterrupts(WDFDEVICE, WDF_POWER_DEVICE_STATE s) { return Record(With("PostInterrupts", s)), STATUS_SUCCESS; }
NTSTATUS PreInterrupts(WDFDEVICE, WDF_POWER_DEVICE_STATE s) { return Record(With("PreInterrupts", s)), STATUS_SUCCESS; }
NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE s) { return Record(With("D0Exit", s)), STATUS_SUCCESS; }
NTSTATUS Suspend(WDFDEVICE) { return Record("Suspend"), STATUS_SUCCESS; }
NTSTATUS Restart(WDFDEVICE) { return Record("Restart"), STATUS_SUCCESS; }
NTSTATUS InterruptEnable(WDFINTERRUPT, WDFDEVICE) { return Record("InterruptEnable"), STATUS_SUCCESS; }
NTSTATUS InterruptDisable(WDFINTERRUPT, WDFDEVICE) { return Record("InterruptDisable"), STATUS_SUCCESS; }
// The tests here raise no interrupt. The interrupt object exists so that its enable and disable
// callbacks show where they fall among the D0 callbacks.
BOOLEAN Isr(WDFINTERRUPT, ULONG) { return TRUE; }

// The attempt is recorded whatever status is returned, so a refused arm still leaves "ArmS0" in
// the list.
NTSTATUS ArmS0(WDFDEVICE) { return Record("ArmS0"), gRec.armStatus; }
void DisarmS0(WDFDEVICE) { Record("DisarmS0"); }
void TriggeredS0(WDFDEVICE) { Record("TriggeredS0"); }
NTSTATUS ArmSx(WDFDEVICE) { return Record("ArmSx"), STATUS_SUCCESS; }
void DisarmSx(WDFDEVICE) { Record("DisarmSx"); }
void TriggeredSx(WDFDEVICE) { Record("TriggeredSx"); }

// The inner block ends before Record, which takes the same non-recursive mutex; holding it across
// the call would deadlock. The handle is stored before the call is recorded, so a test woken by
// "IoDeviceControl" finds it set.
void Hold(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    {
        std::lock_guard<std::mutex> g(gRec.lock);
        gRec.held = request;
    }
    Record("IoDeviceControl");
}
void IoStop(WDFQUEUE, WDFREQUEST request, ULONG flags) {
    Record(flags & WdfRequestStopActionSuspend ? "IoStop(suspend)" : "IoStop(purge)");
    // Acknowledging with FALSE keeps the request with the driver instead of requeueing it, so the
    // queue reports it through EvtIoResume when power returns. With TRUE it would be presented to
    // Hold a second time. In a purge the request has to be finished, because the queue cannot
    // drain while the driver still owns it.
    if (flags & WdfRequestStopActionSuspend) WdfRequestStopAcknowledge(request, FALSE);
    else WdfRequestComplete(request, STATUS_CANCELLED);
}
void IoResume(WDFQUEUE, WDFREQUEST) { Record("IoResume"); }

// Idle settings: 0 ms for none.
struct Setup {
    // Used twice: as the time-out assigned when the device is added, and as the distance IdleOut
    // moves the clock.
    ULONG idleMs = 0;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES idleCaps = IdleCanWakeFromS0;
    bool sxWake = false;
};
// AddPowerDevice reads this while the device is being added, so a test fills it in before
// StartPowered. A later change alters only how far IdleOut advances.
Setup gSetup;

// Each step runs only if the ones before it succeeded, and the first failure becomes the result of
// the add. The idle and Sx settings are assigned only when gSetup asks for them, so a device
// without either stays in D0 until the system sleeps.
NTSTATUS AddPowerDevice(WDFDEVICE device) {
    WDF_INTERRUPT_CONFIG interrupt;
    WDF_INTERRUPT_CONFIG_INIT(&interrupt, Isr, nullptr);
    interrupt.EvtInterruptEnable = InterruptEnable;
    interrupt.EvtInterruptDisable = InterruptDisable;
    NTSTATUS status = WdfInterruptCreate(device, &interrupt, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = Hold;
    queue.EvtIoStop = IoStop;
    queue.EvtIoResume = IoResume;
    if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (NT_SUCCESS(status) && gSetup.idleMs != 0) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, gSetup.idleCaps);
        idle.IdleTimeout = gSetup.idleMs;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    if (NT_SUCCESS(status) && gSetup.sxWake) {
        WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
        WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
        status = WdfDeviceAssignSxWakeSettings(device, &wake);
    }
    return status;
}

// The bare sequences for going to D3 and coming back, 4 being WdfPowerDeviceD3. kUp stops short of
// "Restart" because the wake and disarm callbacks come between the interrupts and the restart of
// self-managed I/O; Up adds it after them.
const Calls kDown = {"Suspend", "PreInterrupts(4)", "InterruptDisable", "D0Exit(4)"};
const Calls kUp = {"D0Entry(4)", "InterruptEnable", "PostInterrupts(4)"};

// Concatenates in order: Join({{"ArmS0"}, kDown}) is ArmS0, Suspend, PreInterrupts(4),
// InterruptDisable, D0Exit(4).
Calls Join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// kDown with `between` after self-managed I/O is suspended, before D0 exit.
Calls Down(const Calls& between) { return Join({{"Suspend"}, between, {"PreInterrupts(4)", "InterruptDisable", "D0Exit(4)"}}); }
// kUp, then `between`, then self-managed I/O restarts.
Calls Up(const Calls& between) { return Join({kUp, between, {"Restart"}}); }

class PowerPolicyTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        // The recorder and gSetup are globals that outlive a test, so whatever the previous one
        // left is cleared before the new driver is set up.
        Take();
        gRec.armStatus = STATUS_SUCCESS;
        gRec.held = nullptr;
        gSetup = {};
        // These tables are filled before the test body calls Start, because the callbacks have to
        // be in place when the device is created. A test that wants other callbacks replaces them
        // in its body, still ahead of the start.
        WDF_PNPPOWER_EVENT_CALLBACKS& pnp = Driver().pnp;
        pnp.EvtDeviceD0Entry = D0Entry;
        pnp.EvtDeviceD0EntryPostInterruptsEnabled = PostInterrupts;
        pnp.EvtDeviceD0ExitPreInterruptsDisabled = PreInterrupts;
        pnp.EvtDeviceD0Exit = D0Exit;
        pnp.EvtDeviceSelfManagedIoSuspend = Suspend;
        pnp.EvtDeviceSelfManagedIoRestart = Restart;
        WDF_POWER_POLICY_EVENT_CALLBACKS& policy = Driver().policy;
        policy.EvtDeviceArmWakeFromS0 = ArmS0;
        policy.EvtDeviceDisarmWakeFromS0 = DisarmS0;
        policy.EvtDeviceWakeFromS0Triggered = TriggeredS0;
        policy.EvtDeviceArmWakeFromSx = ArmSx;
        policy.EvtDeviceDisarmWakeFromSx = DisarmSx;
        policy.EvtDeviceWakeFromSxTriggered = TriggeredSx;
        Driver().onAdd = AddPowerDevice;
    }

    void StartPowered() {
        Start(1);
        // Drops the calls made by the start itself, so the lists compared later begin with the
        // first transition the test causes.
        Take();
    }

    // The idle time-out passes: the device leaves D0.
    void IdleOut() {
        plat::clock::AdvanceMs(gSetup.idleMs);
        // "D0Exit(4)" is the last callback on the way down, but the transition is not necessarily
        // over when it is recorded. WaitIdle lets the platform finish, so that the power state can
        // be checked afterwards.
        WaitFor("D0Exit(4)");
        plat::pnp::WaitIdle();
    }

    // A request the driver keeps (completed by the test).
    plat::pnp::Irp* SendHeld() {
        plat::pnp::DeviceObject* device = plat::pnp::DeviceObjectOf(WdfDeviceWdmGetDeviceObject(Device()));
        plat::pnp::Irp* irp = plat::pnp::AllocateIrp(plat::pnp::IrpMajor::DeviceControl, 0x220000, nullptr, 0,
                                                     nullptr, 0, KernelMode, nullptr);
        // The send has to be admitted by the device object before the IRP is passed to it.
        EXPECT_TRUE(device->BeginSend());
        plat::pnp::CallDriver(device, irp);
        // Once this returns, gRec.held is valid. The caller has to complete that request before it
        // frees the returned IRP.
        WaitFor("IoDeviceControl");
        Take();
        return irp;
    }
};

TEST_F(PowerPolicyTest, IdleArmsForWakeFromS0AndTheWakeSignalBringsItBack) {
    gSetup.idleMs = 1000;
    StartPowered();
    IdleOut();
    // Arming comes ahead of "Suspend": it happens while the device is still fully in D0.
    EXPECT_EQ(Take(), Join({{"ArmS0"}, kDown}));
    EXPECT_TRUE(plat::pnp::WakeArmed(node_));

    plat::pnp::SignalWake(node_);  // the device signals wake: back to D0, told so, disarmed
    plat::pnp::WaitIdle();
    EXPECT_EQ(Take(), Up({"TriggeredS0", "DisarmS0"}));
    EXPECT_FALSE(plat::pnp::WakeArmed(node_));
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);

    IdleOut();  // armed again; a power reference wakes it without a wake signal
    Take();
    // TRUE makes the call wait until the device is back in D0, so the list can be taken at once.
    // "TriggeredS0" is absent because no wake signal fired, yet the device was armed and still has
    // to be disarmed.
    EXPECT_EQ(WdfDeviceStopIdle(Device(), TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Take(), Up({"DisarmS0"}));
    WdfDeviceResumeIdle(Device());
}

TEST_F(PowerPolicyTest, AFailedArmKeepsTheDeviceInD0WithNothingToDisarm) {
    gSetup.idleMs = 1000;
    gRec.armStatus = STATUS_UNSUCCESSFUL;
    StartPowered();
    plat::clock::AdvanceMs(gSetup.idleMs);
    // IdleOut cannot be used here: it waits for a D0 exit that a refused arm prevents. The arm
    // attempt is the only call to wait for.
    WaitFor("ArmS0");
    plat::pnp::WaitIdle();
    // No "Suspend" either: the refusal comes before any step down has begun, so there is nothing
    // to undo.
    EXPECT_EQ(Take(), Calls{"ArmS0"});
    EXPECT_FALSE(plat::pnp::WakeArmed(node_));
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD0);
    plat::pnp::SignalWake(node_);  // nothing is armed: no wake report, no disarm
    plat::pnp::WaitIdle();
    EXPECT_EQ(Take(), Calls{});

    gRec.armStatus = STATUS_SUCCESS;  // the next time-out arms and leaves D0
    // Another full 1000 ms has to pass, which shows that a failed arm starts a new idle period
    // rather than ending idling.
    IdleOut();
    EXPECT_EQ(Take(), Join({{"ArmS0"}, kDown}));
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD3);
}

TEST_F(PowerPolicyTest, IdleSettingsAssignedInAPeriodTakeEffectFromTheNextOne) {
    gSetup.idleMs = 1000;
    StartPowered();
    plat::clock::AdvanceMs(600);
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.IdleTimeout = 5000;
    ASSERT_EQ(WdfDeviceAssignS0IdleSettings(Device(), &idle), STATUS_SUCCESS);
    // 600 ms had passed before the new settings, so this reaches 1000 ms in all. Had the 5000 ms
    // time-out applied at once, the device would still be in D0.
    plat::clock::AdvanceMs(400);  // the running period keeps its 1000 ms
    // Polling with a limit turns a missing D0 exit into a test failure, where WaitFor would block
    // for good.
    EXPECT_TRUE(plat::clock::PollUntil([] {
        std::lock_guard<std::mutex> g(gRec.lock);
        return std::find(gRec.calls.begin(), gRec.calls.end(), "D0Exit(4)") != gRec.calls.end();
    }, 3000));
    plat::pnp::WaitIdle();
    // Taking and releasing a power reference brings the device back to D0 and begins a fresh idle
    // period, the first to use the new time-out.
    ASSERT_EQ(WdfDeviceStopIdle(Device(), TRUE), STATUS_SUCCESS);
    WdfDeviceResumeIdle(Device());
    Take();
    // Changes no device setting; it only makes IdleOut advance by the 5000 ms assigned above.
    gSetup.idleMs = 5000;  // the next period is the new one's
    IdleOut();
    EXPECT_EQ(Take(), Join({{"ArmS0"}, kDown}));
}

TEST_F(PowerPolicyTest, PowerFrameworkSettingsOnlyBeforeTheStart) {
    // Both start with the opposite of the expected result, so an add callback that never ran would
    // fail the checks. The lambda refers to them by reference and runs during StartPowered, while
    // they are alive.
    NTSTATUS wrongSize = STATUS_SUCCESS;
    NTSTATUS good = STATUS_UNSUCCESSFUL;
    Driver().onAdd = [&](WDFDEVICE device) {
        WDF_POWER_FRAMEWORK_SETTINGS settings;
        WDF_POWER_FRAMEWORK_SETTINGS_INIT(&settings);
        settings.PoFxDeviceFlags = 0x10;
        // The two calls differ only in Size, so the refusal can come only from the size check.
        settings.Size = 8;
        wrongSize = WdfDeviceWdmAssignPowerFrameworkSettings(device, &settings);
        settings.Size = sizeof(settings);
        good = WdfDeviceWdmAssignPowerFrameworkSettings(device, &settings);
        return STATUS_SUCCESS;
    };
    StartPowered();
    EXPECT_EQ(wrongSize, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(good, STATUS_SUCCESS);
    // Freshly initialised and with the right size: it is refused for being late, not for its
    // contents.
    WDF_POWER_FRAMEWORK_SETTINGS late;
    WDF_POWER_FRAMEWORK_SETTINGS_INIT(&late);
    EXPECT_EQ(WdfDeviceWdmAssignPowerFrameworkSettings(Device(), &late), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PowerPolicyTest, SystemSleepStopsTheDriversRequestsArmsForSxAndResumes) {
    gSetup.sxWake = true;
    StartPowered();
    plat::pnp::Irp* irp = SendHeld();

    plat::pnp::SleepSystem(PowerSystemSleeping3);
    plat::pnp::WaitIdle();
    // The held request is stopped after self-managed I/O is suspended and before the arm, all
    // ahead of the D0 exit callbacks.
    EXPECT_EQ(Take(), Down({"IoStop(suspend)", "ArmSx"}));
    EXPECT_EQ(plat::pnp::SystemPowerState(), PowerSystemSleeping3);
    EXPECT_EQ(plat::pnp::PowerState(node_), PowerDeviceD3);

    plat::pnp::SignalWake(node_);  // the armed device wakes the system
    plat::pnp::WaitIdle();
    EXPECT_EQ(plat::pnp::SystemPowerState(), PowerSystemWorking);
    // "IoResume" shows that the request kept through the sleep is handed back to the driver, after
    // the disarm and before self-managed I/O restarts.
    EXPECT_EQ(Take(), Up({"TriggeredSx", "DisarmSx", "IoResume"}));

    plat::pnp::SleepSystem(PowerSystemHibernate);  // resumed by the user this time
    plat::pnp::WakeSystem();
    plat::pnp::WaitIdle();
    // The list was not taken between sleep and wake, so both halves are in it. "TriggeredSx" is
    // missing because the system was woken without a signal from the device.
    EXPECT_EQ(Take(), Join({Down({"IoStop(suspend)", "ArmSx"}), Up({"DisarmSx", "IoResume"})}));

    // The driver has owned this request through two sleeps. It is completed first, since an IRP
    // must not be freed while a driver still holds its request.
    WdfRequestComplete(gRec.held, STATUS_SUCCESS);
    plat::pnp::FreeIrp(irp);
}

// Starting from idle in D3, a device armed for S0 must return to D0 to be disarmed before the
// system sleeps, and then goes down again, arming for Sx if asked. An unarmed device with no Sx
// wake needs no change, so both the sleep and the resume leave its list empty.
TEST_F(PowerPolicyTest, AnIdleDeviceIsDisarmedFromS0AndArmedForSxInD0) {
    struct Case {
        const char* name;
        bool sxWake;
        WDF_POWER_POLICY_S0_IDLE_CAPABILITIES idleCaps;
        Calls sleep;   // from idle in D3
        Calls resume;
    };
    const Case cases[] = {
        {"armed from S0, Sx wake", true, IdleCanWakeFromS0, Join({Up({"DisarmS0"}), Down({"ArmSx"})}),
         Up({"DisarmSx"})},
        {"armed from S0, no Sx wake", false, IdleCanWakeFromS0, Join({Up({"DisarmS0"}), kDown}), Up({})},
        {"unarmed, no Sx wake: stays idle", false, IdleCannotWakeFromS0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSetup = {1000, c.idleCaps, c.sxWake};
        StartPowered();
        IdleOut();
        Take();
        plat::pnp::SleepSystem(PowerSystemSleeping3);
        plat::pnp::WaitIdle();
        EXPECT_EQ(Take(), c.sleep);
        plat::pnp::WakeSystem();
        plat::pnp::WaitIdle();
        EXPECT_EQ(Take(), c.resume);
        // Ends this case's device, so that the next StartPowered adds a new one that reads the new
        // gSetup.
        plat::pnp::Shutdown();
    }
}

// ------------------------------------------------------------------ a child's wait-wake
WDFDEVICE gChild = nullptr;

// Acts as the bus driver: creates one child PDO and reports it statically. gChild keeps the PDO's
// handle, through which the test later completes the child's wait-wake.
NTSTATUS AddParentWithChild(WDFDEVICE parent) {
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(parent);
    if (init == nullptr) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING id = RTL_CONSTANT_STRING(u"FXBUS\\WAKER");
    // The same string serves as device ID and hardware ID; the test registers the child's function
    // driver under it. Until WdfDeviceCreate succeeds the init structure belongs to this function,
    // so each failure path frees it.
    if (!NT_SUCCESS(WdfPdoInitAssignDeviceID(init, &id)) || !NT_SUCCESS(WdfPdoInitAddHardwareID(init, &id))) {
        WdfDeviceInitFree(init);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &gChild);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    return WdfFdoAddStaticChild(parent, gChild);
}

// The child's function driver idles with wake from S0, as the recorder does.
NTSTATUS WakerDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = ArmS0;
    policy.EvtDeviceDisarmWakeFromS0 = DisarmS0;
    policy.EvtDeviceWakeFromS0Triggered = TriggeredS0;
    // Has to precede WdfDeviceCreate, which consumes the init structure.
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    // Unlike the PDO's, this init came from the framework, which frees it when the add fails;
    // freeing it here would be wrong.
    if (!NT_SUCCESS(status)) return status;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.IdleTimeout = 1000;
    return WdfDeviceAssignS0IdleSettings(device, &idle);
}

NTSTATUS WakerDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WakerDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

TEST_F(PowerPolicyTest, TheBusDriverCompletesItsChildsWaitWake) {
    // Clears the recording callbacks that SetUp installed for the parent, so that only the child's
    // wake callbacks reach the list.
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&Driver().pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&Driver().policy);
    Driver().onAdd = AddParentWithChild;
    plat::pnp::RegisterBuiltinDriver("fxwaker", WakerDriverEntry, u"FXBUS\\WAKER");
    Start();
    plat::pnp::WaitIdle();
    plat::pnp::Node* child = plat::pnp::Children(node_).at(0);
    ASSERT_TRUE(plat::pnp::IsStarted(child));

    EXPECT_EQ(WdfDeviceIndicateWakeStatus(Device(), STATUS_SUCCESS), STATUS_INVALID_DEVICE_REQUEST);  // not a PDO
    EXPECT_EQ(WdfDeviceIndicateWakeStatus(gChild, STATUS_SUCCESS), STATUS_INVALID_DEVICE_STATE);  // none pending
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        SCOPED_TRACE(status);
        Take();
        plat::clock::AdvanceMs(1000);
        // The child records no D0 exit, so the arm is the call to wait for; WaitIdle then covers
        // the rest of its way down.
        WaitFor("ArmS0");
        plat::pnp::WaitIdle();
        EXPECT_TRUE(plat::pnp::WakeArmed(child));
        Take();
        // The result says whether a pending wait-wake was completed, not how: passing
        // STATUS_UNSUCCESSFUL also returns STATUS_SUCCESS.
        EXPECT_EQ(WdfDeviceIndicateWakeStatus(gChild, status), STATUS_SUCCESS);
        plat::pnp::WaitIdle();
        // A successful wait-wake is the wake signal; a failed one only brings the child back.
        const Calls expected = NT_SUCCESS(status) ? Calls{"TriggeredS0", "DisarmS0"} : Calls{"DisarmS0"};
        EXPECT_EQ(Take(), expected);
        EXPECT_EQ(plat::pnp::PowerState(child), PowerDeviceD0);
        // The first indication used up the pending wait-wake, so a second one finds none until the
        // child idles and arms again.
        EXPECT_EQ(WdfDeviceIndicateWakeStatus(gChild, STATUS_SUCCESS), STATUS_INVALID_DEVICE_STATE);
    }
}

}  // namespace
