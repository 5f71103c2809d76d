// What the bus drivers announce on "\Callback\MhiExecEnvNotification", as
// any driver of the machine hears it: each environment (255 for a loss) goes
// to the timeline as it comes. Registered before the modems plug in.
#pragma once

#include <nt/ntddk.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace modemhost {

class Announcements {
public:
    explicit Announcements(std::function<void(std::uint32_t ee)> heard);
    ~Announcements();
    Announcements(const Announcements&) = delete;
    Announcements& operator=(const Announcements&) = delete;

    bool Registered() const { return registration_ != nullptr; }
    std::vector<std::uint32_t> Heard() const;

private:
    static void OnAnnouncement(PVOID context, PVOID argument1, PVOID argument2);

    std::function<void(std::uint32_t)> heard_;
    PCALLBACK_OBJECT object_ = nullptr;
    PVOID registration_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> values_;
};

}  // namespace modemhost
