// Rules the framework enforces as caught faults: calls allowed only at
// PASSIVE_LEVEL, WDFSPINLOCKs tracked like kernel spin locks, an MSI that
// reaches only its own interrupt object, queues that keep their execution level.
#include "framework_fixture.h"

#include <plat/pnp_device.h>

#include <atomic>
#include <mutex>

namespace {

// {1D2C3B4A-5E6F-4781-92A3-B4C5D6E7F809}
constexpr GUID kClass = {0x1D2C3B4A, 0x5E6F, 0x4781, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};

class RulesTest : public FrameworkTest {
protected:
    // Parenting the lock to the device ties its lifetime to the device's, so the tests never
    // delete it. It needs a started device, so call it after Start.
    static WDFSPINLOCK NewSpinLock() {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = Device();
        WDFSPINLOCK lock = nullptr;
        EXPECT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
        return lock;
    }

    // The faults raised so far: exactly `count`, each naming `expected`.
    static void ExpectFaults(size_t count, const std::string& expected) {
        // Taking the faults also clears them, so each check counts only those raised since the
        // last one. With a count of 0 the text is never compared.
        auto faults = plat::fault::Take();
        EXPECT_EQ(faults.size(), count) << ::testing::PrintToString(faults);
        for (auto& f : faults) EXPECT_NE(f.find(expected), std::string::npos) << f;
    }
};

void NoWork(WDFWORKITEM) {}

// Each table entry is called once with a spin lock held, which raises the thread to
// DISPATCH_LEVEL. The call must fail and raise exactly one fault naming the function. Everything
// the entries work on is created beforehand, at PASSIVE_LEVEL.
TEST_F(RulesTest, PassiveLevelCallsFaultWhileASpinLockIsHeld) {
    Start();
    WDFDEVICE device = Device();
    WDFSPINLOCK lock = NewSpinLock();
    WDF_WORKITEM_CONFIG workConfig;
    WDF_WORKITEM_CONFIG_INIT(&workConfig, NoWork);
    WDF_OBJECT_ATTRIBUTES parented;
    WDF_OBJECT_ATTRIBUTES_INIT(&parented);
    parented.ParentObject = device;
    WDFWORKITEM work = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&workConfig, &parented, &work), STATUS_SUCCESS);
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\RulesTest");
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    // Allocated up front because WdfPdoInitAllocate is itself one of the refused calls; two of the
    // entries below need a valid init structure.
    PWDFDEVICE_INIT childInit = WdfPdoInitAllocate(device);
    ASSERT_NE(childInit, nullptr);

    struct Case {
        const char* function;
        // Functions that return no status are wrapped to give one: a failure if the call had no
        // effect, where that can be observed, otherwise a fixed failure that leaves the proof to
        // the fault count.
        std::function<NTSTATUS()> call;  // made at DISPATCH_LEVEL
    };
    const Case cases[] = {
        {"WdfDeviceAssignS0IdleSettings",
         [&] {
             WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
             WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
             return WdfDeviceAssignS0IdleSettings(device, &idle);
         }},
        {"WdfDeviceAssignSxWakeSettings",
         [&] {
             WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
             WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
             return WdfDeviceAssignSxWakeSettings(device, &wake);
         }},
        {"WdfDeviceStopIdle", [&] { return WdfDeviceStopIdle(device, TRUE); }},
        {"WdfDeviceOpenRegistryKey",
         [&] {
             WDFKEY key = nullptr;
             return WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES,
                                             &key);
         }},
        {"WdfDeviceCreateDeviceInterface", [&] { return WdfDeviceCreateDeviceInterface(device, &kClass, nullptr); }},
        {"WdfDeviceCreateSymbolicLink", [&] { return WdfDeviceCreateSymbolicLink(device, &link); }},
        {"WdfFdoQueryForInterface",
         [&] {
             INTERFACE i{};
             return WdfFdoQueryForInterface(device, &kClass, &i, sizeof(i), 1, nullptr);
         }},
        {"WdfDmaEnablerCreate",
         [&] {
             WDF_DMA_ENABLER_CONFIG config;
             WDF_DMA_ENABLER_CONFIG_INIT(&config, WdfDmaProfileScatterGather64, 4096);
             WDFDMAENABLER enabler = nullptr;
             return WdfDmaEnablerCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &enabler);
         }},
        {"WdfStringCreate",
         [&] {
             WDFSTRING string = nullptr;
             return WdfStringCreate(nullptr, &parented, &string);
         }},
        {"WdfMemoryCreate",
         [&] {
             WDFMEMORY memory = nullptr;
             return WdfMemoryCreate(&parented, PagedPool, 0, 16, &memory, nullptr);
         }},
        {"WdfPdoInitAllocate",
         [&] { return WdfPdoInitAllocate(device) == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS; }},
        {"WdfWorkItemFlush",
         [&] {
             // The flush returns nothing to inspect, so the status is fixed and the fault alone
             // decides this case.
             WdfWorkItemFlush(work);
             return STATUS_INVALID_DEVICE_STATE;
         }},
        {"WdfDeviceInitFree",
         [&] {
             WdfDeviceInitFree(childInit);  // refused: freed below, at PASSIVE_LEVEL
             return STATUS_INVALID_DEVICE_STATE;
         }},
        {"WdfPdoInitAssignDeviceID", [&] { return WdfPdoInitAssignDeviceID(childInit, &link); }},
        {"WdfIoTargetCreate",
         [&] {
             WDFIOTARGET created = nullptr;
             return WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &created);
         }},
        {"WdfIoTargetClose",
         [&] {
             WdfIoTargetClose(target);
             // The target's state tells whether the close went through. It must not have, since
             // later entries and the code after the loop still use this target.
             return WdfIoTargetGetState(target) == WdfIoTargetClosed ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
         }},
        {"WdfIoTargetStop",
         [&] {
             WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
             return WdfIoTargetGetState(target) == WdfIoTargetStopped ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
         }},
        {"WdfDriverGetRegistryPath",
         [&] { return WdfDriverGetRegistryPath(WdfGetDriver()) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        WdfSpinLockAcquire(lock);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_FALSE(NT_SUCCESS(c.call()));
        // Released before the faults are examined, so each case starts again from PASSIVE_LEVEL.
        WdfSpinLockRelease(lock);
        ExpectFaults(1, c.function);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The refused call in the table left the init structure allocated, so this is the one that
    // frees it.
    WdfDeviceInitFree(childInit);
    // A stop that leaves sent requests pending waits for nothing: allowed at DISPATCH_LEVEL.
    WdfSpinLockAcquire(lock);
    WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
    WdfSpinLockRelease(lock);
    ExpectFaults(0, "");
    // Shows that this stop took effect, unlike the refused one in the table. The target is then
    // started again so that it is not left stopped.
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStopped);
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
}

// A global because the work item's callback is a plain function and can capture nothing.
WDFSPINLOCK gLeaked = nullptr;
void HoldLock(WDFWORKITEM) { WdfSpinLockAcquire(gLeaked); }

TEST_F(RulesTest, SpinLockMisuseFaultsInsteadOfDeadlocking) {
    Start();
    WDFSPINLOCK lock = NewSpinLock();
    WdfSpinLockAcquire(lock);
    // The second acquire is refused rather than nested, so the lock is held once and the single
    // release further down brings the thread back to PASSIVE_LEVEL.
    WdfSpinLockAcquire(lock);  // a second acquire on the same thread
    ExpectFaults(1, "already held by this thread");
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Ownership belongs to the thread, not just to the lock: a release from another thread is
    // refused and leaves the lock held here. The join makes sure the fault has been raised before
    // it is checked.
    std::thread([&] { WdfSpinLockRelease(lock); }).join();
    ExpectFaults(1, "not held by this thread");
    WdfSpinLockRelease(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The lock is already free, so this one faults even on the thread that used to own it.
    WdfSpinLockRelease(lock);
    ExpectFaults(1, "not held by this thread");

    // A callback that returns holding it.
    gLeaked = NewSpinLock();
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, HoldLock);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = Device();
    WDFWORKITEM item = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&config, &a, &item), STATUS_SUCCESS);
    WdfWorkItemEnqueue(item);
    // Waits for the callback to return. Both faults concern the state it returns in, so they
    // cannot be checked earlier.
    WdfWorkItemFlush(item);
    auto faults = plat::fault::Take();
    // One mistake gives two faults, in this order: the raised IRQL, 2 being DISPATCH_LEVEL, and
    // the lock still held. ASSERT guards the indexing below.
    ASSERT_EQ(faults.size(), 2u) << ::testing::PrintToString(faults);
    EXPECT_NE(faults[0].find("returned at IRQL 2"), std::string::npos) << faults[0];
    EXPECT_NE(faults[1].find("returned holding 1 spin lock"), std::string::npos) << faults[1];
}

// ------------------------------------------------------------------ MSI
struct MsiLog {
    std::mutex lock;
    std::vector<std::pair<ULONG, ULONG>> seen;  // (message number of the object, message id)
    KEVENT last;
};
// Points at a local of the running test, so it is set before the device starts and cleared at the
// end.
MsiLog* gMsi = nullptr;

ULONG MessageOf(WDFINTERRUPT interrupt) {
    WDF_INTERRUPT_INFO info;
    WDF_INTERRUPT_INFO_INIT(&info);
    WdfInterruptGetInfo(interrupt, &info);
    return info.MessageNumber;
}

// Claims whatever reaches it, as a careless ISR would.
BOOLEAN GreedyIsr(WDFINTERRUPT interrupt, ULONG messageId) {
    {
        std::lock_guard<std::mutex> g(gMsi->lock);
        // Pairs the object's own message number with the one delivered. Equal halves mean the
        // message reached the right object.
        gMsi->seen.emplace_back(MessageOf(interrupt), messageId);
    }
    // Queued after the pair is stored, so by the time the DPC for message 0 sets the event, that
    // entry is already in the log.
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

void SignalDpc(WDFINTERRUPT interrupt, WDFOBJECT) {
    // Message 0 is raised last, so only its DPC ends the test's wait; the DPCs of the others do
    // nothing.
    if (MessageOf(interrupt) == 0) KeSetEvent(&gMsi->last, 0, FALSE);
}

TEST_F(RulesTest, AnMsiReachesOnlyItsOwnInterruptObject) {
    MsiLog log;
    // A notification event stays set, so the wait succeeds even if the DPC has run before it
    // begins.
    KeInitializeEvent(&log.last, NotificationEvent, FALSE);
    gMsi = &log;
    Driver().onAdd = [](WDFDEVICE device) {
        // Three interrupt objects, expected to be given messages 0, 1 and 2.
        for (int i = 0; i < 3; ++i) {
            WDF_INTERRUPT_CONFIG config;
            WDF_INTERRUPT_CONFIG_INIT(&config, GreedyIsr, SignalDpc);
            NTSTATUS status = WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    };
    Start(3);
    plat::pnp::RaiseMsi(node_, 2);
    plat::pnp::RaiseMsi(node_, 1);
    plat::pnp::RaiseMsi(node_, 7);  // no such message: nobody sees it
    plat::pnp::RaiseMsi(node_, 0);  // delivered in order: the last
    EXPECT_EQ(KeWaitForSingleObject(&log.last, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::lock_guard<std::mutex> g(log.lock);
    // Raised as 2, 1, 7, 0, and logged as three matching pairs without the 7. Because the ISR
    // claims everything, a message offered to the wrong object would show up as an unequal pair
    // such as (0, 2).
    EXPECT_EQ(log.seen, (std::vector<std::pair<ULONG, ULONG>>{{2, 2}, {1, 1}, {0, 0}}));
    gMsi = nullptr;
}

// ------------------------------------------------------------------ queues
struct QueueLog {
    // No IRQL is -1, so a handler that never ran cannot pass the final check. It is atomic because
    // the handler may run on another thread.
    std::atomic<int> irql{-1};
    KEVENT done;
};
QueueLog* gQueue = nullptr;

void RecordIrql(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    // Stored before the request is completed, since completion sets the event that lets the test
    // read it.
    gQueue->irql = KeGetCurrentIrql();
    WdfRequestComplete(request, STATUS_SUCCESS);
}

TEST_F(RulesTest, APassiveLevelQueuePresentsAtPassiveLevelWhateverTheSendersLevel) {
    QueueLog log;
    KeInitializeEvent(&log.done, NotificationEvent, FALSE);
    gQueue = &log;
    Driver().onAdd = [](WDFDEVICE device) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoDeviceControl = RecordIrql;
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        // This is the setting under test: requests have to reach the handler at PASSIVE_LEVEL, so
        // one sent at DISPATCH_LEVEL cannot be presented directly in the sender's call.
        a.ExecutionLevel = WdfExecutionLevelPassive;
        return WdfIoQueueCreate(device, &config, &a, WDF_NO_HANDLE);
    };
    Start();
    plat::pnp::DeviceObject* device = plat::pnp::DeviceObjectOf(WdfDeviceWdmGetDeviceObject(Device()));
    plat::pnp::Irp* irp = plat::pnp::AllocateIrp(plat::pnp::IrpMajor::DeviceControl, 0x220000, nullptr, 0, nullptr, 0,
                                                 KernelMode, nullptr);
    ASSERT_NE(irp, nullptr);
    // Has to be pushed before the IRP is sent, as the request may complete at any moment after
    // that. The routine only signals; the IRP stays with the test, which frees it after the wait.
    plat::pnp::PushCompletion(irp, [&](plat::pnp::Irp*) { KeSetEvent(&log.done, 0, FALSE); });
    ASSERT_TRUE(device->BeginSend());
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // a sender in a DPC
    plat::pnp::CallDriver(device, irp);
    // Lowered before the wait: a wait without a time-out may block, which is not allowed at
    // DISPATCH_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(KeWaitForSingleObject(&log.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    plat::pnp::FreeIrp(irp);
    EXPECT_EQ(log.irql, PASSIVE_LEVEL);
    gQueue = nullptr;
}

}  // namespace
