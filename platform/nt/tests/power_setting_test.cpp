// Power-setting registrations: the current value at once, every change
// after it in registration order, nothing after unregistering.
#include "kernel_test.h"

#include <nt/wdm.h>
#include <plat/power_setting.h>

#include <string>
#include <thread>

namespace {

// Registrations share one log, so the order of calls between them can be checked as well as their
// values.
struct Heard {
    std::string name;
    std::vector<std::string>* log;
};

// Logs name, sign and value, such as "a=2"; a "?" in place of "=" shows a call for some other
// setting. A value of unexpected length is not copied and is logged as 0.
NTSTATUS Record(LPCGUID setting, PVOID value, ULONG length, PVOID context) {
    auto* heard = static_cast<Heard*>(context);
    const bool presence = RtlEqualMemory(setting, &GUID_GLOBAL_USER_PRESENCE, sizeof(GUID));
    ULONG v = 0;
    if (length == sizeof(v)) RtlCopyMemory(&v, value, sizeof(v));
    heard->log->push_back(heard->name + (presence ? "=" : "?") + std::to_string(v));
    return STATUS_SUCCESS;
}

class PowerSettingTest : public nt_test::KernelTest {
protected:
    void TearDown() override {
        // Runs before the base class checks for faults, so a fault raised by the reset would fail
        // the test too.
        plat::power::Reset();
        KernelTest::TearDown();
    }
    std::vector<std::string> log_;
};

TEST_F(PowerSettingTest, RegistrationsHearTheValueNowAndEachChangeUntilUnregistered) {
    Heard a{"a", &log_};
    Heard b{"b", &log_};
    PVOID first = nullptr;
    PVOID second = nullptr;
    ASSERT_EQ(PoRegisterPowerSettingCallback(nullptr, &GUID_GLOBAL_USER_PRESENCE, Record, &a, &first), STATUS_SUCCESS);
    EXPECT_EQ(log_, std::vector<std::string>{"a=0"});  // on the registering thread, before it returns
    plat::power::SetUserPresence(plat::power::kUserInactive);
    // The second registration hears the value current at this point, not the one the first started
    // with.
    ASSERT_EQ(PoRegisterPowerSettingCallback(nullptr, &GUID_GLOBAL_USER_PRESENCE, Record, &b, &second), STATUS_SUCCESS);
    plat::power::SetUserPresence(plat::power::kUserInactive);  // unchanged: not announced
    plat::power::SetUserPresence(plat::power::kUserNotPresent);
    EXPECT_EQ(plat::power::Registrations(), 2u);
    EXPECT_EQ(PoUnregisterPowerSettingCallback(first), STATUS_SUCCESS);
    plat::power::SetUserPresence(plat::power::kUserPresent);
    EXPECT_EQ(PoUnregisterPowerSettingCallback(second), STATUS_SUCCESS);
    // The values are 0 for present, 1 for not present and 2 for inactive. Each change reaches a
    // before b, the repeated 2 adds nothing, and the last change reaches only b.
    EXPECT_EQ(log_, (std::vector<std::string>{"a=0", "a=2", "b=2", "a=1", "b=1", "b=0"}));
    EXPECT_EQ(plat::power::Registrations(), 0u);
}

TEST_F(PowerSettingTest, WhatCannotBeRegisteredIsRefused) {
    Heard a{"a", &log_};
    PVOID handle = nullptr;
    constexpr GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(PoRegisterPowerSettingCallback(nullptr, &kOther, Record, &a, &handle), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PoRegisterPowerSettingCallback(nullptr, &GUID_GLOBAL_USER_PRESENCE, nullptr, &a, &handle),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PoRegisterPowerSettingCallback(nullptr, &GUID_GLOBAL_USER_PRESENCE, Record, &a, nullptr),
              STATUS_INVALID_PARAMETER);
    // A refused registration does not call the callback even once.
    EXPECT_TRUE(log_.empty());
    // A pointer that is not a registration handle gets an error status and also a fault; the
    // refused registrations above raise none.
    EXPECT_EQ(PoUnregisterPowerSettingCallback(&a), STATUS_INVALID_PARAMETER);
    ExpectFaults(1, "unknown handle");
}

}  // namespace
