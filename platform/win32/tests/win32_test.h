// Shared by the Win32 surface's tests: a device whose answers each test
// scripts, a real-time poll, and a fixture that freezes the platform clock and
// fails a test on any caught fault it did not take itself.
#pragma once

#include <plat/clock.h>
#include <plat/devices.h>
#include <plat/fault.h>
#include <win32/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace win32_test {

// Polls for what other threads do; on the frozen clock only the poll's hang guard bounds it.
inline bool Eventually(const std::function<bool()>& condition) { return plat::clock::PollUntil(condition); }

// Until `n` more threads than `before` block on a platform deadline.
inline bool TimedWaitersReach(std::size_t before, std::size_t n) {
    return Eventually([&] { return plat::clock::TimedWaiters() >= before + n; });
}

// Each request goes to `answer`, which completes it at once or returns
// without completing (the request then waits in `Kept()` for the test).
class ScriptedDevice : public plat::devices::Device {
public:
    using Answer = std::function<void(const plat::devices::RequestPtr&)>;

    NTSTATUS Open(const plat::devices::OpenParams& params, std::shared_ptr<plat::devices::File>* file) override {
        ++opens;
        lastRest = params.rest;
        *file = std::make_shared<FileObject>(this);
        return STATUS_SUCCESS;
    }

    void SetAnswer(Answer a) {
        std::lock_guard l(lock_);
        answer_ = std::move(a);
    }

    // Requests not completed yet, oldest first.
    std::vector<plat::devices::RequestPtr> Kept() {
        std::lock_guard l(lock_);
        std::erase_if(kept_, [](const auto& r) { return r->Completed(); });
        return kept_;
    }

    std::atomic<int> opens{0}, cancels{0}, cleanups{0}, closes{0};
    std::atomic<bool> ignoreCancel{false};  // a device that finishes what it started
    std::string lastRest;

private:
    class FileObject : public plat::devices::File {
    public:
        explicit FileObject(ScriptedDevice* d) : d_(d) {}
        void Dispatch(const plat::devices::RequestPtr& r) override {
            Answer a;
            {
                std::lock_guard l(d_->lock_);
                a = d_->answer_;
                d_->kept_.push_back(r);
            }
            if (a) a(r);
            if (!r->Completed()) r->MarkPending();
        }
        void Cancel(const plat::devices::RequestPtr& r) override {
            ++d_->cancels;
            if (!d_->ignoreCancel) File::Cancel(r);
        }
        void Cleanup() override { ++d_->cleanups; }
        void Close() override { ++d_->closes; }

    private:
        ScriptedDevice* d_;
    };

    std::mutex lock_;
    Answer answer_;
    std::vector<plat::devices::RequestPtr> kept_;
};

// Answers that fill the output with `data` and complete with `status`.
inline ScriptedDevice::Answer CompleteWith(NTSTATUS status, std::string data = {}) {
    return [=](const plat::devices::RequestPtr& r) {
        auto out = r->Output();
        const std::size_t n = std::min(out.size(), data.size());
        if (n) std::memcpy(out.data(), data.data(), n);
        r->Complete(status, r->major() == plat::devices::Major::Write ? r->Input().size() : n);
    };
}

class Win32Test : public ::testing::Test {
protected:
    void SetUp() override { plat::fault::Take(); }
    void TearDown() override { EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{}); }

    plat::clock::ScopedRate frozen_{0.0};
};

// A device registered for the test's lifetime, with an open overlapped handle.
class DeviceTest : public Win32Test {
protected:
    static constexpr const char* kPath = "\\\\.\\Win32Test\\Scripted";

    void SetUp() override {
        Win32Test::SetUp();
        device = std::make_shared<ScriptedDevice>();
        registration = plat::devices::Registration(kPath, device);
        ASSERT_EQ(registration.status(), STATUS_SUCCESS);
        file = Open(FILE_FLAG_OVERLAPPED);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ov.hEvent = event;
    }

    void TearDown() override {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        CloseHandle(event);
        Win32Test::TearDown();
    }

    static HANDLE Open(DWORD flags) {
        return CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }

    std::shared_ptr<ScriptedDevice> device;
    plat::devices::Registration registration;
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED ov{};
};

}  // namespace win32_test
