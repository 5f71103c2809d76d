/*
 * Plays a modem's PCI function for the simulated host: it reports ids and resources, answers
 * configuration accesses, and routes BAR accesses to a replaceable register model. Configuration
 * state, the model, the attached node and the recorded control codes each have their own mutex,
 * and BAR accesses reach the model through a hazard guard instead of a lock. Interrupts go the
 * other way, from RaiseMsi to the plug-and-play node. That node arrives through ExpectNode and
 * then AttachNode, and Released takes it away. Link loss and all-ones windows are checked on
 * access and leave the stored state alone.
 */
#include <sim/pci_function.h>

#include "sim_trace.h"

#include <plat/clock.h>
#include <plat/hazard.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {
namespace {

constexpr UCHAR kShareDeviceExclusive = 1;
constexpr ULONG kMsiRawVector = 0x40;         // the MSI data base the OS programs
constexpr ULONG kMsiTranslatedVector = 0xB0;  // the host vector behind it
constexpr std::int64_t kHundredNsPerMs = 10000;

// Mask for an access of `width` bytes: 2 gives (1 << 16) - 1 = 0xFFFF. Widths from 8 up take the
// other branch, because shifting a 64-bit value by 64 is undefined.
std::uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }

// The descriptor keeps the length in a ULONG, so the BAR size has to fit in 32 bits.
CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryDescriptor(std::uint64_t start, std::uint64_t length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeMemory;
    d.ShareDisposition = kShareDeviceExclusive;
    d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Memory.Length = static_cast<ULONG>(length);
    return d;
}

// Holds what the raw and translated forms share. The callers fill in the Raw or the Translated
// half of the union, which overlap, so a descriptor can carry just one of them.
CM_PARTIAL_RESOURCE_DESCRIPTOR MessageInterruptDescriptor() {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = kShareDeviceExclusive;
    d.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
    return d;
}

}  // namespace

// Starts on a plain RegisterFile, so there is a model behind the BAR before SetRegisterModel is
// called. The window is claimed last, once the model and the configuration space it may lead to
// exist.
PciFunction::PciFunction(ModemDescription description, std::uint64_t barAddress)
    : description_(std::move(description)),
      barAddress_(barAddress),
      plugTime_(plat::clock::Uptime()),
      config_(description_, barAddress),
      model_(std::make_shared<RegisterFile>()),
      access_(model_.get()) {
    // Uptime counts in 100 ns units: a setting of 100 ms adds 100 * 10000 = 1000000.
    allOnesUntil_ = plugTime_ + description_.configAllOnesAfterPlugMs * kHundredNsPerMs;
    plat::mmio::Claim(barAddress_, description_.barSize, &window_);
}

// A model shared elsewhere outlives the function: its threads end first.
PciFunction::~PciFunction() {
    if (auto model = Registers()) model->Stop();
    plat::mmio::Release(barAddress_);
}

// The sim:: prefix is needed: without it the name would find this member and not the free
// function.
std::vector<std::u16string> PciFunction::HardwareIds() { return sim::HardwareIds(description_); }

// Same order as TranslatedResources, memory first and interrupt second, so that entries at the
// same index describe the same resource. The message count is given only in this raw form.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> PciFunction::RawResources() {
    auto msi = MessageInterruptDescriptor();
    msi.u.MessageInterrupt.Raw.MessageCount = static_cast<USHORT>(description_.msiMessages);
    msi.u.MessageInterrupt.Raw.Vector = kMsiRawVector;
    msi.u.MessageInterrupt.Raw.Affinity = 1;
    return {MemoryDescriptor(barAddress_, description_.barSize), msi};
}

std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> PciFunction::TranslatedResources() {
    auto msi = MessageInterruptDescriptor();
    msi.u.MessageInterrupt.Translated.Level = DEVICE_LEVEL;
    msi.u.MessageInterrupt.Translated.Vector = kMsiTranslatedVector;
    msi.u.MessageInterrupt.Translated.Affinity = 1;
    return {MemoryDescriptor(barAddress_, description_.barSize), msi};
}

// The configuration lock is dropped before the model is told. A model that raises an MSI from this
// call enters RaiseMsi, which takes configMutex_ itself.
void PciFunction::PowerStateChanged(DEVICE_POWER_STATE state) {
    {
        std::lock_guard lock(configMutex_);
        powerState_ = state;
        config_.SetPowerState(state);
    }
    if (auto model = Registers()) model->PowerStateChanged(state);
}

// Each request is refused, but its code is kept in order of arrival for ReceivedIoControls.
NTSTATUS PciFunction::DeviceControl(ULONG code, std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                    size_t* information) {
    {
        std::lock_guard lock(ioControlMutex_);
        ioControls_.push_back(code);
    }
    *information = 0;
    return STATUS_NOT_SUPPORTED;
}

std::vector<ULONG> PciFunction::ReceivedIoControls() const {
    std::lock_guard lock(ioControlMutex_);
    return ioControls_;
}

DEVICE_POWER_STATE PciFunction::PowerState() const {
    std::lock_guard lock(configMutex_);
    return powerState_;
}

// Call with configMutex_ held, as it guards allOnesUntil_. The deadline itself is already outside
// the window.
bool PciFunction::ConfigAllOnes() const { return LinkDown() || plat::clock::Uptime() < allOnesUntil_; }

ULONG PciFunction::ReadConfig(void* buffer, ULONG offset, ULONG length) {
    // Counted before any check, so reads that fail or return nothing are included.
    ++configReads_;
    if (buffer == nullptr) {
        detail::Trace(TRACE_LEVEL_ERROR, "%s: configuration read without a buffer", description_.name.c_str());
        return 0;
    }
    std::lock_guard lock(configMutex_);
    if (offset >= ConfigSpace::kSize) return 0;
    ULONG n = std::min<ULONG>(length, ConfigSpace::kSize - offset);
    // A positive shortReads_ counts down to zero, a negative one shortens reads until it is
    // changed, and zero turns this off. After SetShortConfigReads(2, 3), the next three in-range
    // reads return at most 2 bytes each.
    if (shortReads_ != 0) {
        n = std::min(n, shortReadBytes_);
        if (shortReads_ > 0) --shortReads_;
    }
    // The byte count is the same in both cases, so a caller can notice an absent function only by
    // the 0xFF data.
    if (ConfigAllOnes()) std::memset(buffer, 0xFF, n);
    else config_.Read(offset, buffer, n);
    return n;
}

// Returns the clipped length even when the write is dropped, so the result does not show whether
// the function took it.
ULONG PciFunction::WriteConfig(const void* buffer, ULONG offset, ULONG length) {
    ++configWrites_;
    if (buffer == nullptr) {
        detail::Trace(TRACE_LEVEL_ERROR, "%s: configuration write without a buffer", description_.name.c_str());
        return 0;
    }
    std::lock_guard lock(configMutex_);
    if (offset >= ConfigSpace::kSize) return 0;
    const ULONG n = std::min<ULONG>(length, ConfigSpace::kSize - offset);
    if (!ConfigAllOnes()) config_.Write(offset, buffer, n);  // a function that does not answer drops it
    return n;
}

// Accesses under way finish on the model they found before it is let go.
void PciFunction::SetRegisterModel(std::shared_ptr<RegisterModel> model) {
    // Declared outside the locked block so that the old model's last reference, if this is it,
    // goes after the wait below and with modelMutex_ free.
    std::shared_ptr<RegisterModel> old;
    {
        std::lock_guard lock(modelMutex_);
        // A null argument installs a fresh RegisterFile, which keeps access_ non-null for the BAR
        // window.
        old = std::exchange(model_, model ? std::move(model) : std::make_shared<RegisterFile>());
        // The new pointer has to be published before the wait below: otherwise a new access could
        // still pick up the old model after the wait had ended.
        access_.store(model_.get(), std::memory_order_seq_cst);
    }
    plat::hazard::WaitUnprotected(old.get());
}

std::shared_ptr<RegisterModel> PciFunction::Registers() const {
    std::lock_guard lock(modelMutex_);
    return model_;
}

// With the link down a read gives all ones for its width and never reaches the model. Otherwise
// the guard keeps the model alive until Read has returned, without taking modelMutex_ on each
// access.
std::uint64_t PciFunction::BarWindow::Read(std::uint64_t offset, unsigned width) {
    if (function_.LinkDown()) return AllOnes(width);
    plat::hazard::Guard guard;
    return guard.Protect(function_.access_)->Read(offset, width) & AllOnes(width);
}

void PciFunction::BarWindow::Write(std::uint64_t offset, unsigned width, std::uint64_t value) {
    if (function_.LinkDown()) return;
    plat::hazard::Guard guard;
    guard.Protect(function_.access_)->Write(offset, width, value & AllOnes(width));
}

// Returns true only when the message was handed to the node; every other outcome counts as
// dropped. The enable bit is sampled first and its lock released, so configMutex_ and nodeMutex_
// are not nested.
bool PciFunction::RaiseMsi(ULONG message) {
    bool enabled;
    {
        std::lock_guard lock(configMutex_);
        enabled = config_.MsiEnabled();
    }
    // Message numbers start at zero: with four messages, 0 to 3 can be delivered.
    const bool deliverable = message < description_.msiMessages && enabled && !LinkDown();
    {
        // Raised with the node lock held: Released waits for it.
        std::unique_lock lock(nodeMutex_);
        // AttachedNode runs before the condition is tested, so even an undeliverable message waits
        // here while a node is expected.
        if (plat::pnp::Node* node = AttachedNode(lock); deliverable && node != nullptr) {
            ++msisRaised_;
            plat::pnp::RaiseMsi(node, message);
            return true;
        }
    }
    ++msisDropped_;
    detail::Trace(TRACE_LEVEL_VERBOSE, "%s: MSI %u dropped (count %u, enabled %d, link down %d)",
                  description_.name.c_str(), message, description_.msiMessages, enabled, LinkDown());
    return false;
}

// Counts from now, whereas SetConfigAllOnesAfterPlug counts from the plug time. Three seconds
// after plug, a duration of 2 s opens a window here but gives one already over there.
void PciFunction::SetConfigAllOnesFor(std::chrono::milliseconds duration) {
    std::lock_guard lock(configMutex_);
    allOnesUntil_ = plat::clock::Uptime() + duration.count() * kHundredNsPerMs;
}

void PciFunction::SetConfigAllOnesAfterPlug(std::chrono::milliseconds duration) {
    std::lock_guard lock(configMutex_);
    allOnesUntil_ = plugTime_ + duration.count() * kHundredNsPerMs;
}

void PciFunction::SetShortConfigReads(ULONG bytes, int reads) {
    std::lock_guard lock(configMutex_);
    shortReadBytes_ = bytes;
    shortReads_ = reads;
}

void PciFunction::ClearShortConfigReads() { SetShortConfigReads(0, 0); }

void PciFunction::SetConfigIds(std::uint16_t vendorId, std::uint16_t deviceId) {
    std::lock_guard lock(configMutex_);
    config_.SetWord(pcicfg::kVendorId, vendorId);
    config_.SetWord(pcicfg::kDeviceId, deviceId);
}

void PciFunction::ClearConfigIds() { SetConfigIds(description_.vendorId, description_.deviceId); }

// Only the flag changes: registers and configuration bytes keep their values and show again when
// the link is back.
void PciFunction::SetLinkDown(bool down) {
    linkDown_ = down;
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s: link %s", description_.name.c_str(), down ? "lost" : "back");
}

void PciFunction::SetD3ColdCapable(bool capable) { d3ColdCapable_ = capable; }

void PciFunction::SetD3ColdSupport(bool enable) { d3ColdRequested_ = enable ? 1 : 0; }

// Three states in one atomic: negative for no request yet, 0 for disable, 1 for enable.
std::optional<bool> PciFunction::D3ColdSupportRequested() const {
    const int requested = d3ColdRequested_.load();
    if (requested < 0) return std::nullopt;
    return requested != 0;
}

// The counters are loaded one after another, so under load they need not belong to one moment.
// Their order must match the fields of Counters.
PciFunction::Counters PciFunction::GetCounters() const {
    return {configReads_.load(), configWrites_.load(), reenumerations_.load(), msisRaised_.load(),
            msisDropped_.load(), references_.load(), dereferences_.load()};
}

void PciFunction::RequestReenumeration() {
    ++reenumerations_;
    detail::Trace(TRACE_LEVEL_INFORMATION, "%s: surprise remove and re-enumerate self requested",
                  description_.name.c_str());
    std::unique_lock lock(nodeMutex_);
    if (auto* node = AttachedNode(lock)) plat::pnp::RequestReenumeration(node);  // under the lock: Released waits for it
}

// From here until AttachNode, callers of AttachedNode block, so an early interrupt waits for its
// node and is not lost.
void PciFunction::ExpectNode(std::string instancePath) {
    std::lock_guard lock(nodeMutex_);
    nodeExpected_ = true;
    instancePath_ = std::move(instancePath);
}

// Ends the wait started by ExpectNode, even if `node` is null; waiters then see that no node is
// there.
void PciFunction::AttachNode(plat::pnp::Node* node) {
    {
        std::lock_guard lock(nodeMutex_);
        node_ = node;
        nodeExpected_ = false;
    }
    nodeChanged_.notify_all();
}

// Taking the lock waits out a RaiseMsi or RequestReenumeration that is using the node. Once this
// returns, neither can reach it any more.
void PciFunction::Released() {
    std::lock_guard lock(nodeMutex_);
    node_ = nullptr;
}

// `lock` must already hold nodeMutex_. The wait lets go of it meanwhile, so AttachNode can get in,
// and it is held again on return.
plat::pnp::Node* PciFunction::AttachedNode(std::unique_lock<std::mutex>& lock) {
    nodeChanged_.wait(lock, [this] { return !nodeExpected_; });
    return node_;
}

// The pointer is returned after the lock is gone, so unlike in RaiseMsi nothing here holds off
// Released while the caller uses it.
plat::pnp::Node* PciFunction::Node() {
    std::unique_lock lock(nodeMutex_);
    return AttachedNode(lock);
}

std::string PciFunction::InstancePath() const {
    std::lock_guard lock(nodeMutex_);
    return instancePath_;
}

}  // namespace sim
