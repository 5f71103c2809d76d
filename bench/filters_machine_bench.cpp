// The channel filters end to end on the simulated machine with their
// configuration (config/machine-filters.reg, the driver modules from disk),
// through the real bus driver to the simulated modem.
// The QMI message pipe: a program's request to the modem's DMS service goes
// through the function driver's QMUX control device, down the pipe on
// channel 14, through the bus driver to the modem's QMI function and its
// service; the answer comes back on channel 15, sets DataAvailable, and the
// function driver's reader takes it out of the pipe and hands it over.
//  - PipeRoundTrip: one program, one request at a time; median and 99th
//    percentile of the request-to-answer time.
//  - PipeSixteenWriters: sixteen programs on threads of their own, each with
//    one request outstanding; messages per second both ways, and messages
//    the pipe dropped (none while the reader keeps up).
//  - PipeDropsAgainstReaderDelay: the modem sends a burst of 64 indications
//    while the reader waits the given platform microseconds after each
//    DataAvailable before it reads; messages dropped per burst (the pipe
//    keeps 16 unread).
// The MBIM/QMAP filter:
//  - QmapLoopback and BusLoopback: transfers per second 100 -> 101 through
//    the QMAP interface, against 0 -> 1 and 100 -> 101 through the bus
//    driver's own interface, at the same depth (transfers in flight) and size.
//  - MbimSendAsync: messages per second through SendAsync with all 24 send
//    descriptors in flight (the modem loops 12 to 13).
#include <ctlpipe/ctlpipe.h>
#include <mhi/mhibus.h>
#include <plat/clock.h>
#include <plat/devices.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <qmuxfunction_host.h>
#include <sim/dma_buffer.h>
#include <sim/machine.h>
#include <sim/mbim_function.h>
#include <sim/mhi_boot.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_functions.h>
#include <sim/mhi_modem.h>
#include <sim/qmi_function.h>
#include <sim/qmux_protocol.h>
#include <sim/qmux_service.h>
#include <sim/qmux_services.h>
#include <wwanfilter/znetfltr.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using plat::devices::Major;
using plat::devices::Request;

// Indications per burst; the drop count is this number less what the reader took.
constexpr unsigned kBurst = 64;
constexpr std::size_t kIndicationBytes = 12;  // QMUX header and control header, no TLV

// The machine with the filters, up to the function driver's first version answer.
class FilterMachine {
public:
    FilterMachine() {
        // The factory builds the modem and all its channel functions together, and has to be
        // registered before the modem is plugged in. The members hold a single modem, which is why
        // readiness asks for exactly one.
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            modem_ = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*modem_);
            boot_ = std::make_unique<sim::MhiBoot>(*modem_, sim::MhiBootBehaviour{});
            mbim_ = std::make_shared<sim::MbimFunction>(*modem_, *channels_);
            qmi_ = std::make_shared<sim::QmiFunction>(*modem_, sim::QmiFunction::kModemServicesPath);
            channels_->SetFunction(sim::MbimFunction::kOutChannel, mbim_);
            channels_->SetFunction(sim::QmiFunction::kOutChannel, qmi_);
            // A loopback is registered under its outbound channel and is given the channel it
            // answers on, here 100 to 101.
            channels_->SetFunction(100, std::make_shared<sim::LoopbackFunction>(101));
            channels_->SetFunction(105, std::make_shared<sim::LoopbackFunction>(106));
            channels_->SetFunction(0, std::make_shared<sim::LoopbackFunction>());
            return modem_;
        });
        // The chain stops at the first failure, so nothing is plugged in without configuration and
        // drivers. In the poll, Child() is tested before Report(), which needs the child node.
        ready_ = machine_.LoadConfig(std::string(MH_CONFIG_DIR) + "/machine-filters.reg").empty() &&
                 machine_.RegisterDriverModules(MH_DRIVER_DIR) >= 4 && machine_.PlugPresentModems() == 1 &&
                 plat::clock::PollUntil([&] { return Child() != nullptr && Report().VersionAnswers > 0; });
    }
    ~FilterMachine() {
        // The modem is removed and the device tree settles first, so the drivers have let go of
        // the device before its simulated functions and engine stop. The pointers are tested
        // because they stay null if the factory never ran. Drivers and registry are process-wide
        // and are cleared for the next benchmark's machine.
        for (sim::PciFunction* modem : machine_.Modems()) machine_.RemoveModem(*modem);
        plat::pnp::WaitIdle();
        if (qmi_) qmi_->Forget();
        if (mbim_) mbim_->Stop();
        if (boot_) boot_->Stop();
        if (channels_) channels_->Stop();
        if (modem_) modem_->Stop();
        machine_.Shutdown();
        plat::pnp::ClearDrivers();
        plat::registry::Clear();
    }
    FilterMachine(const FilterMachine&) = delete;
    FilterMachine& operator=(const FilterMachine&) = delete;

    bool Ready() const { return ready_; }
    // qmi_ and channels_ are null until the factory has run, so callers check Ready() first.
    sim::QmiFunction& Qmi() { return *qmi_; }
    sim::MhiChannelEngine& Channels() { return *channels_; }
    plat::pnp::Node* Modem() { return machine_.Modems().at(0)->Node(); }

    plat::pnp::Node* Child() { return qmuxfn::QmuxChild(Modem()); }
    QMUXFN_REPORT Report() { return qmuxfn::Report(Child()); }
    void SetReaderDelay(ULONG us) { qmuxfn::SetReaderDelay(Child(), us); }
    size_t Waiting() { return qmuxfn::Waiting(Child()); }

private:
    sim::Machine machine_;
    sim::QmuxServices qmux_{sim::QmiFunction::kModemServicesPath, 16};
    std::shared_ptr<sim::MhiModem> modem_;
    std::unique_ptr<sim::MhiChannelEngine> channels_;
    std::unique_ptr<sim::MhiBoot> boot_;
    std::shared_ptr<sim::MbimFunction> mbim_;
    std::shared_ptr<sim::QmiFunction> qmi_;
    bool ready_ = false;
};

// A program's DMS client on the QMUX control device.
class Program {
public:
    Program() {
        // On failure open_ stays false, which callers learn through Open(), as the constructor
        // reports nothing itself.
        if (!NT_SUCCESS(plat::devices::Open(qmux::kDevicePath, 0, 0, &file_))) return;
        const qmux::ServiceRequest in = {sim::DmsService::kServiceId, 0};
        std::vector<std::uint8_t> input(sizeof(in));
        std::memcpy(input.data(), &in, sizeof(in));
        auto allocate = std::make_shared<Request>(Major::DeviceControl, qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, input, 1);
        file_->Dispatch(allocate);
        allocate->Wait();
        // Opening the device is not enough: the program counts as open once the service has given
        // it a client ID.
        open_ = NT_SUCCESS(allocate->Status());
        // Encoded once and sent again in every round trip, which keeps the encoding out of the
        // measured time.
        request_ = sim::qmi_wire::Sdu{qmux::QMI_SDU_REQUEST, 1, sim::DmsService::kSetApVersion,
                                      {sim::qmi_wire::Text(0x10, "bench")}}
                       .Encode();
    }
    ~Program() {
        if (!file_) return;
        // Cleanup comes before Close, the order in which Windows sends the two when the last
        // handle to a file goes away.
        file_->Cleanup();
        file_->Close();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Open() const { return open_; }
    // One request and its answer.
    bool RoundTrip() {
        // The read is dispatched before the write, so it is already pending when the answer
        // arrives and the time to issue it does not follow the answer. Both requests are waited
        // for even if the write fails, and both have to succeed.
        auto read = std::make_shared<Request>(Major::Read, 0, std::vector<std::uint8_t>{}, qmux::kMaxReadLength);
        file_->Dispatch(read);
        auto write = std::make_shared<Request>(Major::Write, 0, request_, 0);
        file_->Dispatch(write);
        write->Wait();
        read->Wait();
        return NT_SUCCESS(write->Status()) && NT_SUCCESS(read->Status());
    }

private:
    std::shared_ptr<plat::devices::File> file_;
    std::vector<std::uint8_t> request_;
    bool open_ = false;
};

// Times single round trips on one client. The program is declared after the machine, so its file
// is closed before the machine is taken down, also on the early return.
void BM_PipeRoundTrip(benchmark::State& state) {
    FilterMachine machine;
    std::unique_ptr<Program> program;
    if (machine.Ready()) program = std::make_unique<Program>();
    if (!program || !program->Open()) {
        state.SkipWithError("no program client through the pipe");
        return;
    }
    // One untimed round trip first, so that the cost of first use stays out of the samples. Its
    // result is ignored; a lasting failure shows up in the loop.
    program->RoundTrip();
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!program->RoundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // Without samples there is no element to index, so no counters are set.
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // With the 2000 iterations registered below, the median is sorted element 1000 and the 99th
    // percentile element 1980.
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_PipeRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An iteration: each of sixteen programs makes `kRounds` round trips.
void BM_PipeSixteenWriters(benchmark::State& state) {
    constexpr unsigned kWriters = 16;
    // With sixteen writers an iteration makes 1600 round trips, or 3200 messages counting both
    // ways.
    constexpr unsigned kRounds = 100;
    FilterMachine machine;
    std::vector<std::unique_ptr<Program>> programs;
    // The readiness test sits in the loop condition, so an unready machine leaves the list empty
    // and fails the size check that follows.
    for (unsigned i = 0; machine.Ready() && i < kWriters; ++i) programs.push_back(std::make_unique<Program>());
    if (programs.size() != kWriters ||
        !std::all_of(programs.begin(), programs.end(), [](const auto& p) { return p->Open(); })) {
        state.SkipWithError("no sixteen program clients through the pipe");
        return;
    }
    // Both baselines are taken after the clients have opened, so the traffic of allocating their
    // IDs does not count as messages or drops.
    const QMUXFN_REPORT before = machine.Report();
    const std::uint64_t sentBefore = machine.Qmi().GetCounters().framesOut;
    std::atomic<unsigned> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> writers;
        // The threads borrow the program and the failure count by reference; joining them within
        // the iteration keeps both valid. Starting and joining the threads is part of the measured
        // time.
        for (auto& program : programs)
            writers.emplace_back([&program, &failures] {
                for (unsigned i = 0; i < kRounds; ++i)
                    if (!program->RoundTrip()) ++failures;
            });
        for (auto& writer : writers) writer.join();
    }
    const QMUXFN_REPORT after = machine.Report();
    const double requests = static_cast<double>(state.iterations()) * kWriters * kRounds;
    // Each round trip is two messages, a request and an answer. kIsRate divides the total by the
    // elapsed time.
    state.counters["messages/s"] = benchmark::Counter(2 * requests, benchmark::Counter::kIsRate);
    state.counters["failed"] = failures.load();
    // Frames the modem sent less messages the reader took, both since the baselines: 8000 sent and
    // 7990 read gives 10 dropped.
    state.counters["dropped"] = static_cast<double>(machine.Qmi().GetCounters().framesOut - sentBefore) -
                                (after.MessagesRead - before.MessagesRead);
}
BENCHMARK(BM_PipeSixteenWriters)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: the reader's delay after each DataAvailable, platform microseconds.
void BM_PipeDropsAgainstReaderDelay(benchmark::State& state) {
    FilterMachine machine;
    if (!machine.Ready()) {
        state.SkipWithError("machine not ready");
        return;
    }
    // Set once before the loop, so it applies to all the bursts of this run.
    machine.SetReaderDelay(static_cast<ULONG>(state.range(0)));
    double dropped = 0;
    for (auto _ : state) {
        // Baselines are taken before the burst, because indications may be read while Burst is
        // still sending.
        const std::uint64_t bytesBefore = machine.Channels().GetCounters().bytesIn;
        const ULONG readBefore = machine.Report().ControlIndications;
        machine.Qmi().Burst(machine.Channels(), kBurst);
        ULONG read = 0;
        plat::clock::PollUntil([&] {
            // The burst is over when the modem has delivered all of its 64 * 12 = 768 bytes.
            // Before that, an empty pipe could just mean that the next indication has not come
            // yet.
            if (machine.Channels().GetCounters().bytesIn - bytesBefore < kBurst * kIndicationBytes) return false;
            const ULONG now = machine.Report().ControlIndications - readBefore;
            // An empty pipe alone is not enough, as the reader may have taken a message without
            // having counted it. The count must also match the one from the previous poll, which
            // read holds between calls.
            const bool settled = machine.Waiting() == 0 && now == read;
            read = now;
            return settled;
        });
        // A burst of which 16 indications were read adds 48.
        dropped += kBurst - read;
    }
    state.counters["dropped_per_64"] = dropped / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PipeDropsAgainstReaderDelay)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5)->UseRealTime();

// ---------------------------------------------------------- QMAP and the bus
constexpr ULONG kTransferBytes = 1500;

// Keeps `depth` transfers going round a loopback pair: a slot's receive
// buffer and message are queued again once both are back. Receives counted.
class Streams {
public:
    using Queue = std::function<bool(unsigned slot, bool send)>;
    // One counter per slot, sized here for good: atomics cannot be moved, so the vector must not
    // grow.
    explicit Streams(unsigned depth) : outstanding_(depth) {}

    // The queue function and the running flag are set before the first transfer goes out, because
    // a completion may call Back on another thread at once. Returns false as soon as one transfer
    // cannot be queued.
    bool Start(Queue queue) {
        queue_ = std::move(queue);
        running_ = true;
        for (unsigned slot = 0; slot < outstanding_.size(); ++slot)
            if (!Requeue(slot)) return false;
        return true;
    }
    // Called once for each finished half of a slot, from the completion routines. Receives are
    // counted first, so waiters progress whether or not the slot's other half is back.
    void Back(unsigned slot, bool received) {
        if (received) {
            received_.fetch_add(1);
            received_.notify_all();
        }
        // fetch_sub returns the old value: the first half back sees 2 and leaves, the second sees
        // 1 and carries on. That gives one requeue per round, whichever half finishes last. An
        // index outside the slots touches no counter.
        if (slot >= outstanding_.size() || outstanding_[slot].fetch_sub(1) != 1) return;
        if (running_.load()) {
            Requeue(slot);
            return;
        }
        // Reached once the streams are stopping: the slot is not queued again and counts as idle,
        // which is what Drain waits for.
        idle_.fetch_add(1);
        idle_.notify_all();
    }
    // The target is a running total, not a number of further receives. wait(now) returns at once
    // if the count has already moved on, so a receive between the load and the wait is not missed.
    void WaitFor(std::uint64_t target) {
        for (std::uint64_t now = received_.load(); now < target; now = received_.load()) received_.wait(now);
    }
    std::uint64_t Received() const { return received_.load(); }
    // Stops the going round and waits until every slot is back.
    void Drain() {
        // The flag is cleared first, so slots that complete from here on go idle instead of round
        // again. With 16 slots the loop ends when idle_ reaches 16.
        running_ = false;
        for (std::uint64_t idle = idle_.load(); idle < outstanding_.size(); idle = idle_.load()) idle_.wait(idle);
    }

private:
    bool Requeue(unsigned slot) {
        // The counter is set before anything is queued, since a transfer may complete before the
        // queue call returns. The receive goes first, so a buffer is waiting when the looped
        // message comes back.
        outstanding_[slot].store(2);
        return queue_(slot, false) && queue_(slot, true);
    }

    std::vector<std::atomic<int>> outstanding_;
    Queue queue_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> idle_{0};
};

// `out` -> `out` + 1 through the bus driver's interface, as its own clients use it.
class BusLoopback {
public:
    // Lays out buffers and requests as receives followed by messages. At depth 16 that is 32
    // requests over 48000 bytes: 0 to 15 receive, 16 to 31 send. Ready() stays false if the
    // interface, the instance or either channel cannot be had.
    BusLoopback(plat::pnp::Node* modem, ULONG out, unsigned depth)
        : streams_(depth), buffers_(2 * std::size_t{depth} * kTransferBytes), requests_(2 * depth) {
        if (!NT_SUCCESS(plat::pnp::QueryInterface(modem, GUID_MHI_BUS_INTERFACE_V6, sizeof(bus_), 6,
                                                  reinterpret_cast<INTERFACE*>(&bus_))))
            return;
        ULONG count = 0;
        MHI_INSTANCE_HANDLE instance = nullptr;
        ready_ = bus_.MhiGetInstance(&instance, &count) == MHI_STATUS_SUCCESS &&
                 bus_.MhiOpenChannel(&out_, out, instance, OnDone, this, OnReset, this) == MHI_STATUS_SUCCESS &&
                 bus_.MhiOpenChannel(&in_, out + 1, instance, OnDone, this, OnReset, this) == MHI_STATUS_SUCCESS;
        // The context is the request index plus one, so that index 0 does not become a null
        // context; OnDone takes the one off again. The requests are filled once and reused each
        // time their slot goes round.
        for (unsigned i = 0; i < 2 * depth; ++i)
            requests_[i] = {i < depth ? in_ : out_, buffers_.Bus(std::size_t{i} * kTransferBytes), kTransferBytes,
                            MHI_TRANSFER_FLAG_NOTIFY, 0, 0, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(i) + 1), nullptr};
        // Start is skipped unless both channels are open. For slot 3 at depth 16, the receive is
        // request 3 and the message request 19.
        ready_ = ready_ && streams_.Start([this, depth](unsigned slot, bool send) {
                     return bus_.MhiQueueTransfer(&requests_[send ? depth + slot : slot]) == MHI_STATUS_SUCCESS;
                 });
    }
    // Draining comes first, so no transfer still points at the buffers or this object when the
    // channels close. The interface reference is given back last, because closing goes through it.
    // Null checks cover a constructor that stopped halfway.
    ~BusLoopback() {
        if (ready_) streams_.Drain();
        for (MHI_CHANNEL_HANDLE channel : {out_, in_})
            if (channel != nullptr && bus_.MhiCloseChannel(channel) != MHI_STATUS_SUCCESS)
                std::fprintf(stderr, "bus loopback: channel not closed\n");
        if (bus_.InterfaceDereference != nullptr) bus_.InterfaceDereference(bus_.Context);
    }
    bool Ready() const { return ready_; }
    Streams& Going() { return streams_; }

private:
    static void OnDone(PMHI_COMPLETION_INFO info) {
        auto* self = static_cast<BusLoopback*>(info->CompletionContext);
        const auto i = static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(info->Context)) - 1;  // never NULL
        const auto depth = static_cast<unsigned>(self->requests_.size() / 2);
        // Undoes the layout: at depth 16, index 19 is slot 3 and a message, index 3 is slot 3 and
        // a receive.
        self->streams_.Back(i % depth, i < depth);
    }
    static void OnReset(PVOID) {}

    MHI_BUS_INTERFACE_V6 bus_ = {};
    Streams streams_;
    sim::DmaBuffer buffers_;
    std::vector<MHI_TRANSFER_REQUEST> requests_;  // receives, then messages
    MHI_CHANNEL_HANDLE out_ = nullptr;
    MHI_CHANNEL_HANDLE in_ = nullptr;
    bool ready_ = false;
};

// 100 -> 101 through the filter's QMAP interface, which the function driver
// above hands over for it.
class QmapLoopback {
public:
    // The function driver has to release the QMAP interface before this object can open it, so the
    // release comes first in the chain. Later steps return early on failure, and open_ and ready_
    // record how far it got for the destructor.
    QmapLoopback(plat::pnp::Node* child, unsigned depth)
        : streams_(depth), depth_(depth), logical_(2 * depth), virtual_(2 * depth) {
        size_t information = 0;
        if (!NT_SUCCESS(plat::pnp::SendIoControl(child, IOCTL_QMUXFN_RELEASE_QMAP, nullptr, 0, nullptr, 0,
                                                 &information)) ||
            !NT_SUCCESS(plat::pnp::QueryInterface(child, GUID_ZNET_FLTR_QMAP_INTERFACE, sizeof(qmap_), 1,
                                                  reinterpret_cast<INTERFACE*>(&qmap_))) ||
            !NT_SUCCESS(qmap_.Open(OnState, nullptr, &handle_)))
            return;
        // Set before the channels open, since a completion finds the object through this pointer
        // alone. There can therefore be only one QmapLoopback at a time.
        current_ = this;
        for (unsigned i = 0; i < 2 * depth; ++i) {
            qmap_.AllocateCommonBuffer(handle_, nullptr, kTransferBytes, &logical_[i], &virtual_[i]);
            // A null virtual address is how a failed allocation shows. The remaining entries are
            // null from construction, so the destructor frees just the buffers that were obtained.
            if (virtual_[i] == nullptr) return;
        }
        ZNET_FLTR_QMAP_CHANNELS channels = {};
        channels.Handle = handle_;
        channels.Count = static_cast<USHORT>(depth);
        // All entries are marked empty before the two in use are filled in, so none is left
        // zeroed, which would read as index 0. Index 0 carries the messages out and index 1 the
        // receives.
        for (auto& desc : channels.Channels) desc.Index = ZNET_FLTR_QMAP_INDEX_EMPTY;
        channels.Channels[0] = {0, OnDone, nullptr};
        channels.Channels[1] = {1, OnDone, nullptr};
        if (!NT_SUCCESS(qmap_.OpenChannels(&channels))) return;
        open_ = true;
        ready_ = streams_.Start([this](unsigned slot, bool send) {
            const unsigned buffer = send ? depth_ + slot : slot;
            // The buffer number travels as the cookie and comes back in the completion. At depth
            // 16, slot 5 receives into buffer 5 and sends from buffer 21.
            ZNET_FLTR_QMAP_TRANSFER transfer = {send ? 0u : 1u, static_cast<ULONG64>(logical_[buffer].QuadPart),
                                                kTransferBytes, buffer, static_cast<USHORT>(slot)};
            return NT_SUCCESS(qmap_.SubmitTransfer(handle_, &transfer));
        });
    }
    // Undone in reverse: transfers drain, channels close, buffers are freed, and then the handle
    // goes, which freeing still needs. current_ is cleared last, so completions that arrive during
    // the teardown still find the object.
    ~QmapLoopback() {
        if (ready_) streams_.Drain();
        if (open_) {
            ZNET_FLTR_QMAP_CHANNELS channels = {};
            channels.Handle = handle_;
            if (!NT_SUCCESS(qmap_.CloseChannels(&channels))) std::fprintf(stderr, "QMAP loopback: channels not closed\n");
        }
        for (unsigned i = 0; i < 2 * depth_; ++i)
            if (virtual_[i] != nullptr) qmap_.FreeCommonBuffer(handle_, nullptr, kTransferBytes, logical_[i], virtual_[i]);
        if (handle_ != nullptr) qmap_.Close(handle_);
        current_ = nullptr;
    }
    bool Ready() const { return ready_; }
    Streams& Going() { return streams_; }

private:
    static void OnState(ULONG, PVOID) {}
    // The cookie is the buffer: receives first, then messages.
    static void OnDone(ZNET_FLTR_QMAP_COMPLETION* completion) {
        QmapLoopback* self = current_;
        // Without an object there is no slot to hand back, so the completion is dropped.
        if (self == nullptr) return;
        const auto buffer = static_cast<unsigned>(completion->Cookie);
        self->streams_.Back(buffer % self->depth_, buffer < self->depth_);
    }
    static inline QmapLoopback* current_ = nullptr;  // the completion routine carries no context

    ZNET_FLTR_QMAP_INTERFACE qmap_ = {};
    ZNET_FLTR_QMAP_HANDLE handle_ = nullptr;
    Streams streams_;
    const unsigned depth_;
    std::vector<PHYSICAL_ADDRESS> logical_;
    std::vector<PVOID> virtual_;
    bool open_ = false;
    bool ready_ = false;
};

// An iteration: `depth` more transfers back.
template <typename Open>
void StreamLoopback(benchmark::State& state, unsigned depth, Open open) {
    // Declared before the loopback so that it is destroyed after it: the transfers drain and the
    // channels close while the modem is still there to serve them.
    FilterMachine machine;
    // The loopback is made only on a ready machine, because open asks for its modem or child node.
    auto loopback = machine.Ready() ? open(machine) : nullptr;
    if (!loopback || !loopback->Ready()) {
        state.SkipWithError("loopback not going");
        return;
    }
    // One untimed round of depth receives comes first, so the measurement starts with the streams
    // already going.
    std::uint64_t target = loopback->Going().Received() + depth;
    loopback->Going().WaitFor(target);
    // Read again rather than taken from target, because more receives may have come in while the
    // waiter woke. The rate below is counted from this value.
    const std::uint64_t first = loopback->Going().Received();
    for (auto _ : state) {
        // The target moves on by a fixed step, so receives that came early count towards the next
        // iteration. At depth 16 with none received at the start, the warm-up ends at 16 and the
        // iterations at 32, 48 and so on.
        target += depth;
        loopback->Going().WaitFor(target);
    }
    state.counters["transfers/s"] =
        benchmark::Counter(static_cast<double>(loopback->Going().Received() - first), benchmark::Counter::kIsRate);
}

// Args: the outbound channel (0, or 100 once the function driver let go of
// it), depth.
void BM_BusLoopback(benchmark::State& state) {
    const auto out = static_cast<ULONG>(state.range(0));
    const auto depth = static_cast<unsigned>(state.range(1));
    StreamLoopback(state, depth, [&](FilterMachine& machine) {
        size_t information = 0;
        // The function driver holds channel 100 and must release it first; channel 0 needs no such
        // step.
        if (out == 100)
            plat::pnp::SendIoControl(machine.Child(), IOCTL_QMUXFN_RELEASE_QMAP, nullptr, 0, nullptr, 0, &information);
        return std::make_unique<BusLoopback>(machine.Modem(), out, depth);
    });
}
// Arg: depth.
void BM_QmapLoopback(benchmark::State& state) {
    const auto depth = static_cast<unsigned>(state.range(0));
    StreamLoopback(state, depth,
                   [&](FilterMachine& machine) { return std::make_unique<QmapLoopback>(machine.Child(), depth); });
}
// Runs four combinations: channels 0 and 100, each at depths 16 and 64.
BENCHMARK(BM_BusLoopback)->ArgsProduct({{0, 100}, {16, 64}})->UseRealTime();
BENCHMARK(BM_QmapLoopback)->Arg(16)->Arg(64)->UseRealTime();

// ---------------------------------------------------------------- MBIM
// A thread keeps every send descriptor busy: a new send as soon as one is back.
void BM_MbimSendAsync(benchmark::State& state) {
    // Sends the thread keeps outstanding, and also the number of completions that make up one
    // iteration.
    constexpr int kInFlight = 24;
    constexpr USHORT kBytes = 64;
    FilterMachine machine;
    ZNET_FLTR_MBIM_INTERFACE mbim = {};
    if (!machine.Ready() ||
        !NT_SUCCESS(plat::pnp::QueryInterface(machine.Child(), GUID_ZNET_FLTR_MBIM_INTERFACE, sizeof(mbim), 1,
                                              reinterpret_cast<INTERFACE*>(&mbim)))) {
        state.SkipWithError("no MBIM interface");
        return;
    }
    // Replaced only now, so that the machine came up with the modem functions it installed itself.
    machine.Channels().SetFunction(12, std::make_shared<sim::LoopbackFunction>(13));
    // Shared by the sender thread, the completion routine and the measuring thread, hence the
    // atomics. failed counts sends that completed with an error, not calls that SendAsync refused.
    struct Sending {
        std::atomic<int> inFlight{0};
        std::atomic<std::uint64_t> done{0};
        std::atomic<std::uint64_t> failed{0};
        static void OnSent(PVOID context, NTSTATUS status) {
            auto* self = static_cast<Sending*>(context);
            if (!NT_SUCCESS(status)) self->failed.fetch_add(1);
            // done is raised before inFlight is lowered, so once inFlight is down to zero every
            // completed send has been counted.
            self->done.fetch_add(1);
            self->done.notify_all();
            self->inFlight.fetch_sub(1);
            self->inFlight.notify_all();
        }
    } sending;
    std::atomic<bool> running{true};
    // All sends share this one buffer. It is never written again, and it stays in scope until the
    // last send is back.
    std::vector<std::uint8_t> message(kBytes, 0x5A);
    WDFDEVICE filter = static_cast<WDFDEVICE>(mbim.Context);
    std::thread sender([&] {
        while (running.load()) {
            const int now = sending.inFlight.load();
            if (now >= kInFlight) {
                // Sleeps until a completion changes the count from the value just read, and
                // returns at once if that has already happened.
                sending.inFlight.wait(now);
                continue;
            }
            // Counted before the call, as the completion may run before SendAsync returns and
            // would otherwise lower the count first. A refused send takes its count back, since no
            // completion follows it.
            sending.inFlight.fetch_add(1);
            if (!NT_SUCCESS(mbim.SendAsync(filter, message.data(), kBytes, Sending::OnSent, &sending))) {
                sending.inFlight.fetch_sub(1);  // a descriptor not back yet: its routine runs before it returns
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t target = kInFlight;
    const auto wait = [&](std::uint64_t until) {
        for (std::uint64_t now = sending.done.load(); now < until; now = sending.done.load()) sending.done.wait(now);
    };
    // The first 24 completions are a warm-up and stay out of the rate.
    wait(target);
    const std::uint64_t first = sending.done.load();
    for (auto _ : state) {
        target += kInFlight;
        wait(target);
    }
    // Taken before the sender is told to stop, so sends that finish during the drain do not count
    // towards a time that has already ended.
    const std::uint64_t sent = sending.done.load() - first;
    // Stop, join, then drain: after the join nobody starts a new send, so inFlight can only fall.
    // The wait is needed because outstanding completions still write to sending, a local of this
    // function. A sender asleep at the limit is woken by the next completion and then sees the
    // flag.
    running = false;
    sender.join();
    for (int now = sending.inFlight.load(); now > 0; now = sending.inFlight.load()) sending.inFlight.wait(now);
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    state.counters["failed"] = static_cast<double>(sending.failed.load());
}
BENCHMARK(BM_MbimSendAsync)->UseRealTime();

}  // namespace
