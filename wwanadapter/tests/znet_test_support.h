// The net adapter on a simulated machine: the bus driver as a module, the
// net adapter (linked into the test) on the bus driver's QMUX child, a modem
// whose MBIM function answers on channels 12/13, and the host playing MbbCx
// through the class extension's host side. Every wait is bounded on the
// platform clock.
#pragma once

#include "MbimMessage.h"
#include "ZNetDevice.h"
#include "mbim_machine.h"

#include <plat/clock.h>
#include <plat/mbbcx.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <plat/trace.h>
#include <sim/mbim_function.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace znettest {

constexpr std::int64_t kSecond = 10'000'000;
// Bound of every wait on the simulated machine (platform time): only a hang reaches it.
constexpr std::int64_t kWait = 120 * kSecond;

using Bytes = std::vector<std::uint8_t>;

inline void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &value, 4);
}
inline std::uint32_t Get32(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
inline Bytes Words(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (std::uint32_t word : words) Put32(bytes, bytes.size(), word);
    return bytes;
}

// Host messages as MbbCx sends them.
inline Bytes OpenMessage(std::uint32_t transactionId) {
    return Words({MBIM_OPEN_MSG, 16, transactionId, 4096});
}
inline Bytes CommandMessage(const sim::mbim::Uuid& service, std::uint32_t cid, std::uint32_t type,
                            std::uint32_t transactionId, const Bytes& information = {}) {
    Bytes message = Words({MBIM_COMMAND_MSG, static_cast<std::uint32_t>(48 + information.size()), transactionId, 1, 0});
    message.insert(message.end(), service.begin(), service.end());
    Put32(message, 36, cid);
    Put32(message, 40, type);
    Put32(message, 44, static_cast<std::uint32_t>(information.size()));
    message.insert(message.end(), information.begin(), information.end());
    return message;
}
// A CONNECT set: activate (1) or deactivate (0) `sessionId` with a UTF-16 access string.
inline Bytes ConnectSet(std::uint32_t sessionId, std::uint32_t command, const std::u16string& accessString,
                        std::uint32_t transactionId) {
    Bytes information(60);
    Put32(information, 0, sessionId);
    Put32(information, 4, command);
    Put32(information, 8, 60);
    Put32(information, 12, static_cast<std::uint32_t>(accessString.size() * 2));
    Put32(information, 40, 1);  // IPv4
    for (char16_t c : accessString) {
        information.push_back(static_cast<std::uint8_t>(c & 0xFF));
        information.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return CommandMessage(sim::mbim::kBasicConnect, MBIM_CID_CONNECT, MBIM_COMMAND_TYPE_SET, transactionId, information);
}

// The driver's trace lines (and its debugger lines), waited for on the platform clock.
class DriverLines {
public:
    DriverLines()
        : token_(plat::trace::Subscribe([this](const plat::trace::Line& line) {
              if (line.provider != "wwanadapter" && line.provider != "DbgPrint") return;
              {
                  std::lock_guard lock(mutex_);
                  lines_.push_back(line.text);
              }
              changed_.notify_all();
          })) {}
    ~DriverLines() { plat::trace::Unsubscribe(token_); }
    DriverLines(const DriverLines&) = delete;
    DriverLines& operator=(const DriverLines&) = delete;

    std::size_t Count(const std::string& part) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }
    // Waits until `count` lines contain `part`.
    bool WaitFor(const std::string& part, std::size_t count = 1) {
        const std::int64_t deadline = plat::clock::Now() + kWait;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto seen = std::count_if(lines_.begin(), lines_.end(),
                                            [&](const std::string& line) { return line.find(part) != std::string::npos; });
            if (static_cast<std::size_t>(seen) >= count) return true;
            const std::int64_t remaining = deadline - plat::clock::Now();
            if (remaining <= 0) return false;
            changed_.wait_for(lock, std::chrono::nanoseconds(std::min<std::int64_t>(
                                        plat::clock::ToRealNanoseconds(remaining), 50'000'000)));
        }
    }
    std::string Text() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += line + "\n";
        return text;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    int token_;
};

// One modem on the default bus, its MBIM function on channels 12/13.
inline constexpr const char* kMachine = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SIMULATION\Modem0]
"VendorId"=dword:00001fa5
"DeviceId"=dword:00000308
"SubsystemId"=dword:00011fa5
"Revision"=dword:00000001
"MsiMessages"=dword:00000008
"Present"=dword:00000001

[HKEY_LOCAL_MACHINE\SIMULATION\Modem0\Device Parameters]
"ModemBusMemBase"=hex(b):00,00,00,00,00,00,00,00
"ModemBusMemSize"=hex(b):00,00,00,00,20,00,00,00
"BurstMode"=dword:00000001
"BusPdoGuid"="{DA07590B-4C4C-47A2-A04C-933F00E7FD54}"
"UdePdo"="NV_UDE"
"BusPdoQmuxGuid"="{DA07590B-4C4C-47A2-A04C-933F00E7FD54}"
"QmuxPdo"="QMUX"
)";

class NetAdapterTest : public MbimMachineTest {
protected:
    void SetUp() override {
        MbimMachineTest::SetUp();
        ASSERT_EQ(machine_.LoadConfigText(kMachine), "");
        machine_.RegisterDriverModule({"ModemBus", u"PCI\\VEN_1FA5&DEV_"}, MH_DRIVER_DIR "/ModemBus.sys.so");
        // The device idles only when a test moves the clock on for it.
        SetParameter("IdleTimeoutLow", kIdleTimeoutMs);
        SetParameter("IdleTimeoutHigh", kIdleTimeoutMs);
    }
    static constexpr std::uint32_t kIdleTimeoutMs = 60000;

    static void SetParameter(const char* name, std::uint32_t value) {
        plat::registry::SetValue(plat::registry::ParametersKeyPath("wwanadapter"), name,
                                 plat::registry::Value::Dword(value));
    }

    // Binds the net adapter to the child whose hardware id ends in `child`, plugs
    // the modem and waits until the net adapter runs there.
    void Start(const std::u16string& child = u"\\QMUX") {
        plat::pnp::RegisterBuiltinDriver("wwanadapter", DriverEntry, child);
        ASSERT_EQ(machine_.PlugPresentModems(), 1u);
        device_ = plat::mbbcx::WaitForDevice(nullptr, kWait);
        ASSERT_NE(device_, nullptr);
        plat::pnp::WaitIdle();
        context_ = ZNetGetDeviceContext(device_);
    }

    // The adapter configuration's "*RSS" keyword (the device's software key).
    void SetRssKeyword(const std::u16string& value) {
        const auto* node = static_cast<const plat::pnp::Node*>(WdfDeviceWdmGetDeviceObject(device_)->DeviceNode);
        plat::registry::SetValue(plat::registry::SoftwareKeyPath(plat::pnp::InstancePath(node)), "*RSS",
                                 plat::registry::Value::String(value));
    }

    NTSTATUS Send(const Bytes& message) { return plat::mbbcx::SendFragment(device_, message, kWait); }
    plat::mbbcx::Received Receive(std::size_t room = 4096) {
        return plat::mbbcx::ReceiveFragment(device_, room, kWait);
    }
    std::uint64_t Announced() { return plat::mbbcx::ResponsesAvailable(device_); }
    bool WaitAnnounced(std::uint64_t count) { return plat::mbbcx::WaitResponsesAvailable(device_, count, kWait); }

    // Sends OPEN and fetches the one answer it gets: the OPEN_DONE's Status, or ~0u.
    std::uint32_t Open(std::uint32_t transactionId) {
        const std::uint64_t before = Announced();
        if (Send(OpenMessage(transactionId)) != STATUS_SUCCESS || !WaitAnnounced(before + 1)) return ~0u;
        const auto answer = Receive();
        if (answer.status != STATUS_SUCCESS || answer.bytes.size() != 16 || Get32(answer.bytes, 0) != MBIM_OPEN_DONE ||
            Get32(answer.bytes, 8) != transactionId)
            return ~0u;
        return Get32(answer.bytes, 12);
    }
    // The host's messages the modem received, in order.
    std::vector<Bytes> HostMessages() {
        std::vector<Bytes> host;
        for (const auto& record : mbim_->Messages())
            if (record.direction == sim::MbimFunction::Direction::HostToModem) host.push_back(record.bytes);
        return host;
    }
    bool WaitRecords(std::size_t count) { return mbim_->WaitForMessages(count, kWait); }

    WDFDEVICE device_ = nullptr;
    PDEVICE_CONTEXT context_ = nullptr;
};

}  // namespace znettest
