// The bus driver on a simulated machine whose modem runs its MHI state
// machine, answers the command and transfer rings and boots through its
// execution environments when the test says so.
#pragma once

#include "MhiCoreRig.h"
#include "MhiExecEnvChange.h"
#include "bus_test_support.h"

#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>

#include <mutex>

namespace mhitest {

// Everything announced on the callback object and on the two child rows.
class Announcements {
public:
    // Opens the bus driver's callback object, creating it as the driver does
    // when no bus device was prepared yet: registered before the modem plugs.
    bool Register() {
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
        if (NT_SUCCESS(ExCreateCallback(&object_, &attributes, TRUE, TRUE)))
            registration_ = ExRegisterCallback(object_, OnObject, this);
        return registration_ != nullptr;
    }
    Announcements() = default;
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;
    ~Announcements() {
        if (registration_ != nullptr) ExUnregisterCallback(registration_);
        if (object_ != nullptr) ObDereferenceObject(object_);
    }

    static void OnRow(PVOID context, ULONG ee) {
        auto* row = static_cast<std::pair<Announcements*, int>*>(context);
        std::lock_guard lock(row->first->mutex_);
        row->first->rows_[row->second].push_back(ee);
    }
    std::pair<Announcements*, int>* RowContext(int row) { return &rowContexts_[row]; }

    std::vector<ULONG> Object() {
        std::lock_guard lock(mutex_);
        return object_ee_;
    }
    std::vector<ULONG> Row(int row) {
        std::lock_guard lock(mutex_);
        return rows_[row];
    }
    // The mission-mode flags each object announcement found, when asked to look.
    std::vector<ULONG> FlagsSeen() {
        std::lock_guard lock(mutex_);
        return flags_;
    }
    // Whether each object announcement looks up the mission-mode flags (of
    // the instance announcing: a failed device's instance is gone after it).
    bool watchFlags = false;

private:
    static void OnObject(PVOID context, PVOID argument1, PVOID) {
        auto* self = static_cast<Announcements*>(context);
        ULONG flags = 0;
        if (self->watchFlags) MhiGetMissionModeFlags(MhiGlobals.Instances[0], 0, &flags);
        std::lock_guard lock(self->mutex_);
        self->object_ee_.push_back(static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(argument1)));
        self->flags_.push_back(flags);
    }

    PCALLBACK_OBJECT object_ = nullptr;
    PVOID registration_ = nullptr;
    std::mutex mutex_;
    std::vector<ULONG> object_ee_;
    std::vector<ULONG> flags_;
    std::vector<ULONG> rows_[MHI_CHILD_COUNT];
    std::pair<Announcements*, int> rowContexts_[MHI_CHILD_COUNT] = {{this, 0}, {this, 1}};
};

// Holds the bus driver's state thread in the callback object's announcement
// of `ee` until released (or destroyed): what the thread does next waits.
class AnnouncementGate {
public:
    explicit AnnouncementGate(ULONG ee) : ee_(ee) {
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
        UNICODE_STRING name = RTL_CONSTANT_STRING(MHI_EXEC_ENV_CALLBACK_NAME);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        if (NT_SUCCESS(ExCreateCallback(&object_, &attributes, FALSE, TRUE)))
            registration_ = ExRegisterCallback(object_, OnObject, this);
    }
    AnnouncementGate(const AnnouncementGate&) = delete;
    AnnouncementGate& operator=(const AnnouncementGate&) = delete;
    ~AnnouncementGate() {
        Release();
        if (registration_ != nullptr) ExUnregisterCallback(registration_);
        if (object_ != nullptr) ObDereferenceObject(object_);
    }
    bool Registered() const { return registration_ != nullptr; }
    bool Held() const { return held_.load(); }
    void Release() { KeSetEvent(&release_, 0, FALSE); }

private:
    static void OnObject(PVOID context, PVOID ee, PVOID) {
        auto* self = static_cast<AnnouncementGate*>(context);
        if (reinterpret_cast<ULONG_PTR>(ee) != self->ee_) return;
        self->held_ = true;
        KeWaitForSingleObject(&self->release_, Executive, KernelMode, FALSE, nullptr);
    }

    ULONG ee_;
    KEVENT release_;
    std::atomic<bool> held_{false};
    PCALLBACK_OBJECT object_ = nullptr;
    PVOID registration_ = nullptr;
};

class BusModemTest : public BusMachineTest {
protected:
    void SetUp() override {
        BusMachineTest::SetUp();
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            auto device = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*device);
            boot_ = std::make_unique<sim::MhiBoot>(*device, boot);
            device_ = device;
            return device;
        });
    }
    void TearDown() override {
        for (sim::PciFunction* modem : machine_.Modems()) RemoveAndWait(modem);  // the modem still answers M3
        if (boot_) boot_->Stop();
        if (channels_) channels_->Stop();
        if (device_) device_->Stop();
        BusMachineTest::TearDown();
        boot_.reset();
        channels_.reset();
        device_.reset();
    }

    // Plugs the modem and waits for the host to bring it to M0.
    sim::PciFunction* PlugInM0(USHORT deviceId = 0x0308) {
        sim::PciFunction* modem = PlugAndWait(Modem(deviceId));
        if (!Started(modem)) return nullptr;
        PMHI_CORE core = &Instance(0)->Core;
        return WaitUntil([&] { return MhiLoad(&core->MhiState) == MHI_STATE_M0; }) ? modem : nullptr;
    }
    // Waits for the host to have the modem in M0 again (after the modem went
    // back to PBL, or a reset: READY, programming, the M0 request).
    bool WaitM0() {
        return WaitUntil([&] {
            return device_->State() == sim::mhi::kStateM0 && Instance(0) != nullptr &&
                   MhiLoad(&Instance(0)->Core.MhiState) == MHI_STATE_M0;
        });
    }
    // The modem announces `ee`; returns once the callback object heard it
    // and the modem answered the commands it caused.
    bool Announce(UCHAR ee) {
        const size_t heard = announcements.Object().size();
        boot_->Enter(ee);
        return WaitUntil([&] {
                   const auto object = announcements.Object();
                   return object.size() > heard && object.back() == ee;
               }) &&
               WaitUntil([&] { return channels_->WaitIdle(); });
    }
    // The modem announces `ee`; returns once the state thread is held in
    // that announcement by `gate`.
    bool HoldIn(AnnouncementGate& gate, UCHAR ee) {
        if (!gate.Registered()) return false;
        boot_->Enter(ee);
        return WaitUntil([&] { return gate.Held(); });
    }
    // The modem moves on to SBL; returns once the host started its channels
    // (a modem leaving SBL earlier would refuse the STARTs still on their way).
    bool ToSbl() {
        return Announce(MHI_EE_SBL) &&
               WaitUntil([&] { return channels_->Running(2) && channels_->Running(3) && channels_->Running(25); });
    }
    static std::vector<plat::pnp::Node*> PresentChildren(sim::PciFunction* modem) {
        std::vector<plat::pnp::Node*> present;
        for (plat::pnp::Node* child : plat::pnp::Children(modem->Node()))
            if (!plat::pnp::IsRemoved(child)) present.push_back(child);
        return present;
    }
    // Waits for the bus device's present children to number `count`.
    bool WaitChildren(sim::PciFunction* modem, size_t count) {
        return WaitUntil([&] {
            plat::pnp::WaitIdle();
            return PresentChildren(modem).size() == count;
        });
    }
    template <typename Record>
    static NTSTATUS Query(plat::pnp::Node* node, const GUID& guid, USHORT version, Record* record) {
        return plat::pnp::QueryInterface(node, guid, sizeof(Record), version, reinterpret_cast<INTERFACE*>(record));
    }

    Announcements announcements;  // outlives the machine: rows stay registered until it is gone
    sim::MhiBootBehaviour boot{false};
    std::shared_ptr<sim::MhiModem> device_;
    std::unique_ptr<sim::MhiChannelEngine> channels_;
    std::unique_ptr<sim::MhiBoot> boot_;
};

}  // namespace mhitest
