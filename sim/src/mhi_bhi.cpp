/*
 * Plays the modem's side of an image download over the BHI registers. The host writes address and
 * size, then a doorbell; the write listener turns these into a queued transfer, and a worker
 * thread reads the image from host memory, sets the status register and raises an interrupt.
 * Transfers are served one at a time, in doorbell order. mutex_ guards the queue, the test
 * settings and the counters.
 */
#include <sim/mhi_bhi.h>

#include <sim/mhi_boot.h>

#include <plat/dma.h>

#include "sim_trace.h"

#include <pthread.h>

namespace sim {
namespace {

using namespace mhi;

// Larger sizes get the error status before any buffer is allocated.
constexpr std::uint32_t kMaxImageBytes = 64u << 20;

}  // namespace

MhiBhi::MhiBhi(MhiDevice& device, const MhiBhiBehaviour& behaviour)
    : device_(device), base_(device.BhiBase()), imageTaken_(behaviour.imageTaken) {
    device_.SetRegister(base_ + bhi::kVersionMinor, behaviour.versionMinor);
    device_.SetRegister(base_ + bhi::kVersionMajor, behaviour.versionMajor);
    device_.SetRegister(base_ + bhi::kSerialNumber, behaviour.serialNumber);
    listener_ = device_.AddHostWriteListener(Lifeline::Guard(
        lifeline_, [this](std::uint64_t offset, unsigned, std::uint64_t value) { OnHostWrite(offset, value); }));
    thread_ = std::thread([this] { Run(); });
}

MhiBhi::~MhiBhi() { Stop(); }

// Cuts off host writes first, then ends the worker: a transfer in progress is finished, queued
// ones are dropped. It must not be called from imageTaken_, which runs on the thread joined here.
void MhiBhi::Stop() {
    if (listener_ != 0) {
        device_.RemoveHostWriteListener(listener_);
        listener_ = 0;
        lifeline_->End();
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MhiBhi::SetSilent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void MhiBhi::SetFailureStatus(std::optional<std::uint32_t> status) {
    std::lock_guard lock(mutex_);
    failureStatus_ = status;
}

std::vector<std::vector<std::uint8_t>> MhiBhi::Images() const {
    std::lock_guard lock(mutex_);
    return images_;
}

std::uint64_t MhiBhi::IgnoredDoorbells() const {
    std::lock_guard lock(mutex_);
    return ignored_;
}

std::uint64_t MhiBhi::HostWrites() const {
    std::lock_guard lock(mutex_);
    return hostWrites_;
}

// Runs on the host's writing thread: only records, the transfer runs on Run.
void MhiBhi::OnHostWrite(std::uint64_t offset, std::uint64_t value) {
    if (offset < base_ || offset >= base_ + bhi::kSerialNumber + 4) return;
    const std::uint64_t reg = offset - base_;
    const std::uint32_t ee = device_.ExecEnv();
    {
        std::lock_guard lock(mutex_);
        ++hostWrites_;
        // A size write arms one doorbell: size, doorbell, doorbell gives one transfer and one
        // ignored. A doorbell in the wrong environment leaves it armed for a later one.
        if (reg == bhi::kImgSize) armed_ = true;
        if (reg != bhi::kImgTxDb) return;
        if (!armed_ || (ee != kEePbl && ee != kEeEdl)) {
            ++ignored_;
            return;
        }
        armed_ = false;
        // The registers are copied now, so the host may program the next image while this one
        // waits. Low 0x1000 and high 0x1 give 0x100001000.
        const std::uint64_t address =
            device_.Register(base_ + bhi::kImgAddrLow) | (device_.Register(base_ + bhi::kImgAddrHigh) << 32);
        pending_.push_back({address, static_cast<std::uint32_t>(device_.Register(base_ + bhi::kImgSize)),
                            static_cast<std::uint32_t>(value), static_cast<std::uint8_t>(ee)});
    }
    changed_.notify_all();
}

void MhiBhi::Run() {
    pthread_setname_np(pthread_self(), "mhi-bhi");
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        const Transfer transfer = pending_.front();
        pending_.erase(pending_.begin());
        // Complete takes mutex_ itself, and host writes must be able to queue meanwhile.
        lock.unlock();
        Complete(transfer);
        lock.lock();
    }
}

void MhiBhi::Complete(const Transfer& transfer) {
    {
        std::lock_guard lock(mutex_);
        if (silent_) return;
    }
    std::vector<std::uint8_t> image;
    bool read = transfer.size != 0 && transfer.size <= kMaxImageBytes;
    if (read) {
        image.resize(transfer.size);
        read = plat::dma::Read(transfer.address, image.data(), image.size(), "modem BHI image");
    }
    std::uint32_t status = read ? kBhiStatusDone | transfer.sequence : kBhiStatusError | transfer.sequence;
    {
        std::lock_guard lock(mutex_);
        if (read) images_.push_back(std::move(image));
        // A forced status replaces only a successful one. The image is still kept in images_, but
        // imageTaken_ is skipped unless the value equals the normal done status.
        if (read && failureStatus_) status = *failureStatus_;
    }
    if (!read)
        detail::Trace(TRACE_LEVEL_ERROR, "MHI BHI: image of %u bytes at 0x%llx unreadable", transfer.size,
                      static_cast<unsigned long long>(transfer.address));
    // The boot moves on before the host hears of the transfer.
    if (status == (kBhiStatusDone | transfer.sequence) && imageTaken_) imageTaken_(transfer.executionEnvironment);
    // Status goes first, so a host woken by the interrupt finds the result.
    device_.SetRegister(base_ + bhi::kStatus, status);
    device_.RaiseMsi(static_cast<unsigned>(device_.Register(base_ + bhi::kIntVec)));
}

}  // namespace sim
