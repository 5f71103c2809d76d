// The machine's QMUX control device with the modem's QMI services behind it,
// as user-mode drivers find it: the services are up while the last execution
// environment a modem announced is mission mode. The announcements come on
// the bus driver's callback object "\Callback\MhiExecEnvNotification"
// (Argument1: the environment), which this creates when no bus driver has
// yet: create it before the modems are plugged.
#pragma once

#include <sim/assist_services.h>
#include <sim/coex_services.h>
#include <sim/loc_service.h>
#include <sim/qmux_device.h>

#include <nt/ntddk.h>

#include <atomic>
#include <memory>
#include <string>

namespace sim {

class QmuxServices {
public:
    static constexpr ULONG kMissionMode = 2;

    // `path`: where the device is; elsewhere than the default when the
    // control device programs open is served by a driver, over the modem's
    // QMI channels. `clientIdsPerService`: each service's pool.
    explicit QmuxServices(std::string path = qmux::kDevicePath, unsigned clientIdsPerService = 8);
    ~QmuxServices();
    QmuxServices(const QmuxServices&) = delete;
    QmuxServices& operator=(const QmuxServices&) = delete;

    QmuxDevice& Device() { return device_; }
    LocService& Location() { return *location_; }
    DmsService& Dms() { return *dms_; }
    DsdService& Dsd() { return *dsd_; }
    NasService& Nas() { return *nas_; }
    CoexService& Coex() { return *coex_; }
    // How often the services came up and went away.
    unsigned Ups() const { return ups_.load(); }
    unsigned Exits() const { return exits_.load(); }

private:
    static void OnExecEnv(PVOID context, PVOID argument1, PVOID argument2);

    QmuxDevice device_;
    std::shared_ptr<LocService> location_;
    std::shared_ptr<DmsService> dms_;
    std::shared_ptr<DsdService> dsd_;
    std::shared_ptr<NasService> nas_;
    std::shared_ptr<CoexService> coex_;
    PCALLBACK_OBJECT callbackObject_ = nullptr;
    PVOID registration_ = nullptr;
    std::atomic<unsigned> ups_{0};
    std::atomic<unsigned> exits_{0};
};

}  // namespace sim
