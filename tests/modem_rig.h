// What the end-to-end scenarios share: the modem's side of each modem the
// machine plugs (the MHI modem, its channel engine, its boot, held as its
// description says, and its boot host interface, whose images move the boot
// on), and a wait for what the machine brings about, bounded on the platform clock.
#pragma once

#include <sim/machine.h>
#include <sim/mhi_bhi.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_modem.h>
#include <sim/platform_wait.h>

#include <functional>
#include <memory>

namespace e2e {

inline bool WaitUntil(const std::function<bool()>& condition) { return sim::PollOnPlatformClock(condition); }

struct ModemRig {
    std::shared_ptr<sim::MhiModem> modem;
    std::unique_ptr<sim::MhiChannelEngine> channels;
    std::unique_ptr<sim::MhiBoot> boot;
    std::unique_ptr<sim::MhiBhi> bhi;

    // Builds the side of the next modem the machine plugs.
    void Attach(sim::Machine& machine) {
        machine.SetRegisterModelFactory([this](sim::PciFunction& function) {
            modem = std::make_shared<sim::MhiModem>(function);
            channels = std::make_unique<sim::MhiChannelEngine>(*modem);
            boot = std::make_unique<sim::MhiBoot>(*modem, sim::MhiBootBehaviour{.hold = function.Description().bootHold});
            bhi = std::make_unique<sim::MhiBhi>(
                *modem, sim::MhiBhiBehaviour{.imageTaken = [this](std::uint8_t ee) { boot->ImageTaken(ee); }});
            return modem;
        });
    }

    // After the modems were removed.
    void Stop() {
        bhi.reset();
        if (boot) boot->Stop();
        if (channels) channels->Stop();
        if (modem) modem->Stop();
    }
};

}  // namespace e2e
