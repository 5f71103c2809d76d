// The bus driver's control device on a simulated modem that boots only when
// the test says so (it waits in its primary boot loader) and takes images
// through its boot host interface; requests go through the PnP stack.
#pragma once

#include "bus_modem_support.h"

#include <mhi/mhiioctl.h>
#include <sim/mhi_bhi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace mhitest {

// What a request gave back.
struct IoctlResult {
    NTSTATUS status;
    size_t information;
};

class IoctlTest : public BusModemTest {
protected:
    static constexpr std::uint32_t kSerial = 0x5E71A1ED;

    void SetUp() override {
        BusModemTest::SetUp();
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            auto device = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*device);
            boot_ = std::make_unique<sim::MhiBoot>(*device, boot);
            bhi_ = std::make_unique<sim::MhiBhi>(
                *device, sim::MhiBhiBehaviour{.serialNumber = kSerial,
                                              .imageTaken = [this](std::uint8_t ee) { boot_->ImageTaken(ee); }});
            device_ = device;
            return device;
        });
    }
    void TearDown() override {
        if (bhi_) bhi_->Stop();  // before the modem it listens to goes
        BusModemTest::TearDown();
        bhi_.reset();
    }

    // Plugs a modem of `deviceId` and waits for M0 (the modem in its primary boot loader).
    // Announcements are heard from before the plug on.
    bool Plug(USHORT deviceId) {
        if (!announcing_ && !(announcing_ = announcements.Register())) return false;
        modem_ = PlugInM0(deviceId);
        return modem_ != nullptr;
    }
    // Mission mode with both children present and every START the host sent
    // answered: a test that then moves the clock far must not find one still
    // on its way and trip the command watchdog.
    bool ToMissionMode() {
        return ToSbl() && Announce(MHI_EE_AMSS) && WaitChildren(modem_, 2) &&
               WaitUntil([&] { return NoCommandPending(); });
    }
    bool NoCommandPending() {
        for (ULONG slot = 0; slot < MHI_CHANNEL_SLOTS; ++slot)
            if (MhiLoad(&Core()->PendingCommands[slot].Pending)) return false;
        return true;
    }

    IoctlResult Send(ULONG code, const void* in, size_t inLen, void* out, size_t outLen,
                     plat::pnp::Node* node = nullptr) {
        IoctlResult result{};
        result.status = plat::pnp::SendIoControl(node != nullptr ? node : modem_->Node(), code, in, inLen, out, outLen,
                                                 &result.information);
        return result;
    }
    IoctlResult Send(ULONG code) { return Send(code, nullptr, 0, nullptr, 0); }
    template <typename Record>
    IoctlResult Get(ULONG code, Record* record) {
        return Send(code, nullptr, 0, record, sizeof(Record));
    }
    // A number as the control device takes it: decimal text padded with NUL to `bytes`.
    static std::vector<char> Text(const std::string& digits, size_t bytes) {
        std::vector<char> text(bytes, '\0');
        std::memcpy(text.data(), digits.data(), std::min(digits.size(), bytes));
        return text;
    }
    template <typename Record>
    IoctlResult GetFor(ULONG code, const std::string& digits, size_t textBytes, Record* record) {
        const std::vector<char> text = Text(digits, textBytes);
        return Send(code, text.data(), text.size(), record, sizeof(Record));
    }
    IoctlResult Poke(ULONG code, const std::string& digits) {
        const std::vector<char> text = Text(digits, 4);
        return Send(code, text.data(), text.size(), nullptr, 0);
    }

    PMHI_INSTANCE Mhi() { return Instance(0); }
    PMHI_CORE Core() { return &Instance(0)->Core; }

    sim::PciFunction* modem_ = nullptr;
    std::unique_ptr<sim::MhiBhi> bhi_;
    bool announcing_ = false;
};

}  // namespace mhitest
