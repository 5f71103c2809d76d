// Programs reaching a driver: CreateFile on its symbolic link or device
// interface, requests presented to its queue (completed inline, kept and
// completed or cancelled later, held while the device is powered down),
// removal under open handles, and a request the driver sends down its stack.
#include "fake_bus.h"
#include "user_access_abi.h"

#include <plat/clock.h>
#include <plat/devices.h>
#include <plat/fault.h>
#include <plat/pnp.h>
#include <plat/pool.h>
#include <plat/registry.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pnp = plat::pnp;

namespace {

// Drives the test driver through Win32 calls on a simulated device and checks what the caller sees
// against what the driver and the fake bus recorded. The fixture registers the driver, starts a
// node on a fake bus, and tracks handles and events so that teardown can close them before
// shutting the PnP side down. Tests steer the driver through the shared state: they set its fields
// under the lock, signal `changed`, and wait on the same condition variable for the driver's
// progress. Settings read during start, such as idleMs, must be in place before the node is
// created.
constexpr char kLink[] = "\\\\.\\UaTest";

UaDriverState& S() { return UaState(); }

// Until the driver's state meets `condition`.
template <class F>
bool WaitFor(F condition) {
    // The condition runs with the state's lock held, so it reads the fields directly and must not
    // lock again. The result is false if the guard time passes first.
    std::unique_lock<std::mutex> lock(S().lock);
    return S().changed.wait_for(lock, plat::clock::kHangGuard, condition);
}

// Polls for something another thread (a DPC, the PnP thread) does soon.
bool Eventually(const std::function<bool()>& done) { return plat::clock::PollUntil(done); }

class UserAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops faults recorded earlier, so the check in TearDown covers this test alone.
        plat::fault::Take();
        poolBefore_ = plat::pool::Total().allocations;
        std::lock_guard<std::mutex> g(S().lock);
        // The state is a process-wide static, so values left by the previous test must be reset
        // before the driver can start.
        S().kept = nullptr;
        S().cancels = S().controls = 0;
        S().idleMs = 0;
        S().holdD0Entry = S().inD0Entry = false;
        pnp::RegisterBuiltinDriver("uatest", UaDriverEntry, u"UATEST");
    }

    void TearDown() override {
        // Handles go first, then the nodes and drivers; the pool is compared only after that, when
        // whatever the device stack allocated should be back at the starting count.
        for (HANDLE h : handles_) CloseHandle(h);
        for (HANDLE e : events_) CloseHandle(e);
        pnp::Shutdown();
        pnp::ClearDrivers();
        EXPECT_EQ(plat::pool::Total().allocations, poolBefore_) << plat::pool::Report();
        EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
        plat::registry::Clear();
    }

    void Start() {
        bus_ = std::make_shared<FakeBus>(u"ROOT\\UATEST");
        node_ = pnp::CreateNode(nullptr, "ROOT\\UATEST\\0", bus_);
        pnp::WaitIdle();
        ASSERT_TRUE(pnp::IsStarted(node_));
    }

    HANDLE Open(const std::string& path, bool overlapped) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        // A failed open is not recorded, so tests can expect INVALID_HANDLE_VALUE without teardown
        // trying to close it.
        if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
        return h;
    }

    void Close(HANDLE h) {
        // Forgetting the handle before closing it keeps TearDown from closing it a second time.
        std::erase(handles_, h);
        EXPECT_TRUE(CloseHandle(h));
    }

    OVERLAPPED NewOverlapped() {
        OVERLAPPED ov{};
        // A manual-reset event stays signaled after a wait, so one test can wait on it and then
        // still ask for the result. The fixture owns it, and it outlives the file handle it is
        // used with.
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        events_.push_back(ov.hEvent);
        return ov;
    }

    // Issues an overlapped device control and expects it pending.
    void Issue(HANDLE h, ULONG code, std::string& out, OVERLAPPED* ov, const std::string& in = "") {
        // `out` and `ov` are written when the request completes, so the caller must keep both
        // alive and must not resize `out` until then.
        EXPECT_FALSE(DeviceIoControl(h, code, in.empty() ? nullptr : const_cast<char*>(in.data()),
                                     static_cast<DWORD>(in.size()), out.data(), static_cast<DWORD>(out.size()),
                                     nullptr, ov));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    // The result of a finished overlapped request: the Win32 error (ERROR_SUCCESS) and the byte count.
    static std::pair<DWORD, DWORD> Result(HANDLE h, OVERLAPPED* ov) {
        DWORD bytes = 0;
        // The final TRUE makes this block until the request finishes, so call it only once
        // something is bound to complete or cancel it.
        const BOOL ok = GetOverlappedResult(h, ov, &bytes, TRUE);
        return {ok ? ERROR_SUCCESS : GetLastError(), bytes};
    }

    static std::string InterfacePath() {
        // Returns an empty string unless exactly one interface exists. Each UTF-16 unit is
        // narrowed to a char, which suits the ASCII paths used here.
        auto links = pnp::DeviceInterfaces(GUID_UA_INTERFACE);
        return links.size() == 1 ? std::string(links[0].begin(), links[0].end()) : std::string();
    }

    std::shared_ptr<FakeBus> bus_;
    pnp::Node* node_ = nullptr;

private:
    std::vector<HANDLE> handles_;
    std::vector<HANDLE> events_;
    std::uint64_t poolBefore_ = 0;
};

TEST_F(UserAccessTest, LinkAndInterfaceOpenTheStartedDevice) {
    {
        std::lock_guard<std::mutex> g(S().lock);
        // Set before the node exists, so the first power-up stops inside D0 entry: add-device has
        // created the link by then, but the device has not started.
        S().holdD0Entry = true;
    }
    bus_ = std::make_shared<FakeBus>(u"ROOT\\UATEST");
    node_ = pnp::CreateNode(nullptr, "ROOT\\UATEST\\0", bus_);
    ASSERT_TRUE(WaitFor([] { return S().inD0Entry; }));
    std::shared_ptr<plat::devices::File> file;
    EXPECT_EQ(plat::devices::Open(kLink, GENERIC_READ, 0, &file), STATUS_NO_SUCH_DEVICE);  // linked, not started
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().holdD0Entry = false;
    }
    S().changed.notify_all();
    pnp::WaitIdle();
    ASSERT_TRUE(pnp::IsStarted(node_));

    const std::string interfacePath = InterfacePath();
    // The backslashes of the instance path ROOT\UATEST\0 appear as '#' in the interface path;
    // rfind with position 0 tests for a prefix.
    ASSERT_EQ(interfacePath.rfind("\\??\\ROOT#UATEST#0#{3F2A9C41", 0), 0u) << interfacePath;
    // The Win32 form, the object name in another letter case and the interface path must all reach
    // the same device.
    for (const std::string& path : {std::string(kLink), std::string("\\??\\uatest"), interfacePath}) {
        SCOPED_TRACE(path);
        HANDLE h = Open(path, false);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char in[] = "abcd";
        char out[8] = {};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_UA_REVERSE, in, 4, out, sizeof(out), &bytes, nullptr));
        EXPECT_EQ(std::string(out, bytes), "dcba");
        // Four bytes in with room for two out: the driver's output-buffer retrieval fails and the
        // error reaches the caller.
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_UA_REVERSE, in, 4, out, 2, &bytes, nullptr) == FALSE &&
                    GetLastError() == ERROR_INSUFFICIENT_BUFFER);
        ASSERT_TRUE(ReadFile(h, out, 3, &bytes, nullptr));
        EXPECT_EQ(std::string(out, bytes), "rrr");
        ASSERT_TRUE(WriteFile(h, in, 4, &bytes, nullptr));
        EXPECT_EQ(bytes, 4u);
        Close(h);
    }
    // A name that merely begins with the link's name must not match it.
    EXPECT_EQ(Open("\\\\.\\UaTestOther", false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(UserAccessTest, KeptRequestEndsByTheDriverByCancelOrByClose) {
    enum class End { DriverCompletes, CancelIoEx, CloseHandle };
    struct Case {
        End end;
        NTSTATUS status;
        std::string output;
    };
    const Case cases[] = {{End::DriverCompletes, STATUS_SUCCESS, "xyz"},
                          {End::CancelIoEx, STATUS_CANCELLED, ""},
                          {End::CloseHandle, STATUS_CANCELLED, ""}};
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        HANDLE h = Open(kLink, true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        OVERLAPPED ov = NewOverlapped();
        std::string out(8, '\0');
        Issue(h, IOCTL_UA_KEEP, out, &ov);
        // The driver must hold the request before the case ends it, or UaCompleteKept would find
        // nothing to complete.
        ASSERT_TRUE(WaitFor([] { return S().kept != nullptr; }));
        DWORD bytes = 0;
        EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

        // The counter runs on across the cases, so each one compares against its own starting
        // value.
        const int cancelsBefore = S().cancels;
        switch (c.end) {
        case End::DriverCompletes: ASSERT_TRUE(UaCompleteKept(c.output)); break;
        case End::CancelIoEx: EXPECT_TRUE(CancelIoEx(h, &ov)); break;
        case End::CloseHandle: Close(h); break;
        }
        // The OVERLAPPED tells, even once the handle is closed.
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
        // Internal holds the final NTSTATUS and InternalHigh the byte count: 3 for "xyz", leaving
        // the rest of the 8-byte buffer out of the comparison, and 0 after a cancel.
        EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), c.status);
        EXPECT_EQ(out.substr(0, ov.InternalHigh), c.output);
        EXPECT_EQ(S().cancels - cancelsBefore, c.end == End::DriverCompletes ? 0 : 1);
        if (c.end != End::CloseHandle) Close(h);
    }
}

TEST_F(UserAccessTest, PoweredDownQueueHoldsTheRequestUntilD0OrCancel) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while held" : "presented in D0");
        // Each round starts a new device, and add-device reads the time-out, so it is set before
        // Start.
        S().idleMs = 60000;
        Start();
        HANDLE h = Open(kLink, true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Moves the simulated clock by the full idle time-out, so the power-down needs no real
        // minute of waiting.
        plat::clock::AdvanceMs(60000);
        ASSERT_TRUE(Eventually([&] { return pnp::PowerState(node_) == PowerDeviceD3; }));
        pnp::WaitIdle();
        {
            std::lock_guard<std::mutex> g(S().lock);
            // The hold is set only after the device has reached D3; set earlier, it would have
            // blocked Start. Clearing `controls` makes the later count cover this request alone.
            S().holdD0Entry = true;
            S().controls = 0;
        }
        OVERLAPPED ov = NewOverlapped();
        std::string out(4, '\0');
        Issue(h, IOCTL_UA_REVERSE, out, &ov, "1234");
        ASSERT_TRUE(WaitFor([] { return S().inD0Entry; }));  // the request woke the device
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);
        if (cancel) {
            EXPECT_TRUE(CancelIoEx(h, &ov));
            // The cancel has to finish while D0 entry is still held, which shows that it does not
            // depend on the device powering up.
            EXPECT_EQ(Result(h, &ov), std::make_pair(DWORD{ERROR_OPERATION_ABORTED}, DWORD{0}));
        }
        {
            std::lock_guard<std::mutex> g(S().lock);
            S().holdD0Entry = false;
        }
        S().changed.notify_all();
        if (!cancel) {
            EXPECT_EQ(Result(h, &ov), std::make_pair(DWORD{ERROR_SUCCESS}, DWORD{4}));
            EXPECT_EQ(out, "4321");
        }
        pnp::WaitIdle();
        // A request cancelled in the queue is never presented to the driver, so the count stays 0;
        // otherwise it is presented once, after D0 entry returns.
        EXPECT_EQ(S().controls, cancel ? 0 : 1);
        Close(h);
        // The next round creates a node with the same instance path, so this one must be gone
        // first.
        pnp::RemoveNode(node_);
        pnp::WaitIdle();
    }
}

TEST_F(UserAccessTest, HandleStaysWithTheStackItWasOpenedOn) {
    // Plain removal comes first because it leaves no node behind, and the second round can then
    // create the same instance again.
    for (bool reenumerate : {false, true}) {
        SCOPED_TRACE(reenumerate ? "re-enumerated" : "removed");
        Start();
        HANDLE h = Open(kLink, true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        OVERLAPPED ov = NewOverlapped();
        std::string out(4, '\0');
        Issue(h, IOCTL_UA_KEEP, out, &ov);
        ASSERT_TRUE(WaitFor([] { return S().kept != nullptr; }));

        const int cancelsBefore = S().cancels;
        if (reenumerate) pnp::RequestReenumeration(node_);
        else pnp::RemoveNode(node_);
        pnp::WaitIdle();
        EXPECT_EQ(Result(h, &ov).first, DWORD{ERROR_OPERATION_ABORTED});  // the removal purged the queue
        EXPECT_EQ(S().cancels - cancelsBefore, 1);

        char in[] = "ab";
        // The old handle fails even after re-enumeration, when the link already leads to a new
        // device: it stays bound to the removed stack.
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_UA_REVERSE, in, 2, out.data(), 4, nullptr, &ov));
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        HANDLE again = Open(kLink, false);
        // A fresh open succeeds only in the re-enumerated round, where a new device has created
        // the link again.
        EXPECT_EQ(again != INVALID_HANDLE_VALUE, reenumerate);
        if (again != INVALID_HANDLE_VALUE) Close(again);
        Close(h);
    }
}

TEST_F(UserAccessTest, SentDownTheStackReachesTheBusSide) {
    struct Case {
        SendMode mode;
        DWORD error;
        bool reachesBus;
    };
    // Formatted requests reach the bus, whose refusal comes back as ERROR_NOT_SUPPORTED. The
    // unformatted one fails at the send, so the driver completes it and the bus sees nothing.
    const Case cases[] = {{SendAndForget, ERROR_NOT_SUPPORTED, true},
                          {SendUnformatted, ERROR_INVALID_FUNCTION, false},
                          {SendSynchronously, ERROR_NOT_SUPPORTED, true}};
    Start();
    HANDLE h = Open(kLink, false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        UCHAR mode = c.mode;
        char out[4];
        // Starts nonzero so that the later check proves the failed call wrote 0.
        DWORD bytes = 7;
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_UA_DOWN, &mode, 1, out, sizeof(out), &bytes, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(bus_->IoControls(), c.reachesBus ? std::vector<ULONG>{IOCTL_UA_DOWN} : std::vector<ULONG>{});
        bus_->ClearIoControls();
    }
    // The synchronous in-kernel path goes the same way.
    UCHAR mode = SendAndForget;
    size_t information = 1;
    EXPECT_EQ(pnp::SendIoControl(node_, IOCTL_UA_DOWN, &mode, 1, nullptr, 0, &information), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(bus_->IoControls(), std::vector<ULONG>{IOCTL_UA_DOWN});
}

}  // namespace
