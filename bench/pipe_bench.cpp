// The QMI message pipe end to end on the simulated machine with the channel
// filters (config/machine-filters.reg, the driver modules from disk): a
// program's request to the modem's DMS service goes through the function
// driver's QMUX control device, down the pipe on channel 14, through the bus
// driver to the modem's QMI function and its service; the answer comes back
// on channel 15, sets DataAvailable, and the function driver's reader takes
// it out of the pipe and hands it to the program.
//  - RoundTrip: one program, one request at a time; median and 99th
//    percentile of the request-to-answer time.
//  - SixteenWriters: sixteen programs on threads of their own, each with one
//    request outstanding; messages per second both ways, and messages the
//    pipe dropped (none while the reader keeps up).
//  - DropsAgainstReaderDelay: the modem sends a burst of 64 indications while
//    the reader waits the given platform microseconds after each
//    DataAvailable before it reads; messages dropped per burst (the pipe
//    keeps 16 unread).
#include <ctlpipe/ctlpipe.h>
#include <plat/clock.h>
#include <plat/devices.h>
#include <plat/pnp.h>
#include <plat/registry.h>
#include <qmuxfunction_host.h>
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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using plat::devices::Major;
using plat::devices::Request;

constexpr unsigned kBurst = 64;
constexpr std::size_t kIndicationBytes = 12;  // QMUX header and control header, no TLV

// The machine with the filters, up to the function driver's first version answer.
class FilterMachine {
public:
    FilterMachine() {
        machine_.SetRegisterModelFactory([this](sim::PciFunction& function) {
            modem_ = std::make_shared<sim::MhiModem>(function);
            channels_ = std::make_unique<sim::MhiChannelEngine>(*modem_);
            boot_ = std::make_unique<sim::MhiBoot>(*modem_, sim::MhiBootBehaviour{});
            mbim_ = std::make_shared<sim::MbimFunction>(*modem_, *channels_);
            qmi_ = std::make_shared<sim::QmiFunction>(*modem_, sim::QmiFunction::kModemServicesPath);
            channels_->SetFunction(sim::MbimFunction::kOutChannel, mbim_);
            channels_->SetFunction(sim::QmiFunction::kOutChannel, qmi_);
            channels_->SetFunction(100, std::make_shared<sim::LoopbackFunction>(101));
            channels_->SetFunction(105, std::make_shared<sim::LoopbackFunction>(106));
            return modem_;
        });
        ready_ = machine_.LoadConfig(std::string(MH_CONFIG_DIR) + "/machine-filters.reg").empty() &&
                 machine_.RegisterDriverModules(MH_DRIVER_DIR) >= 4 && machine_.PlugPresentModems() == 1 &&
                 plat::clock::PollUntil([&] { return Child() != nullptr && Report().VersionAnswers > 0; });
    }
    ~FilterMachine() {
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
    sim::QmiFunction& Qmi() { return *qmi_; }
    sim::MhiChannelEngine& Channels() { return *channels_; }

    plat::pnp::Node* Child() { return qmuxfn::QmuxChild(machine_.Modems().at(0)->Node()); }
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
        if (!NT_SUCCESS(plat::devices::Open(qmux::kDevicePath, 0, 0, &file_))) return;
        const qmux::ServiceRequest in = {sim::DmsService::kServiceId, 0};
        std::vector<std::uint8_t> input(sizeof(in));
        std::memcpy(input.data(), &in, sizeof(in));
        auto allocate = std::make_shared<Request>(Major::DeviceControl, qmux::IOCTL_QMUX_ALLOCATE_CLIENT_ID, input, 1);
        file_->Dispatch(allocate);
        allocate->Wait();
        open_ = NT_SUCCESS(allocate->Status());
        request_ = sim::qmi_wire::Sdu{qmux::QMI_SDU_REQUEST, 1, sim::DmsService::kSetApVersion,
                                      {sim::qmi_wire::Text(0x10, "bench")}}
                       .Encode();
    }
    ~Program() {
        if (!file_) return;
        file_->Cleanup();
        file_->Close();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Open() const { return open_; }
    // One request and its answer.
    bool RoundTrip() {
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

void BM_PipeRoundTrip(benchmark::State& state) {
    FilterMachine machine;
    std::unique_ptr<Program> program;
    if (machine.Ready()) program = std::make_unique<Program>();
    if (!program || !program->Open()) {
        state.SkipWithError("no program client through the pipe");
        return;
    }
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
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_PipeRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An iteration: each of sixteen programs makes `kRounds` round trips.
void BM_PipeSixteenWriters(benchmark::State& state) {
    constexpr unsigned kWriters = 16;
    constexpr unsigned kRounds = 100;
    FilterMachine machine;
    std::vector<std::unique_ptr<Program>> programs;
    for (unsigned i = 0; machine.Ready() && i < kWriters; ++i) programs.push_back(std::make_unique<Program>());
    if (programs.size() != kWriters ||
        !std::all_of(programs.begin(), programs.end(), [](const auto& p) { return p->Open(); })) {
        state.SkipWithError("no sixteen program clients through the pipe");
        return;
    }
    const QMUXFN_REPORT before = machine.Report();
    const std::uint64_t sentBefore = machine.Qmi().GetCounters().framesOut;
    std::atomic<unsigned> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> writers;
        for (auto& program : programs)
            writers.emplace_back([&program, &failures] {
                for (unsigned i = 0; i < kRounds; ++i)
                    if (!program->RoundTrip()) ++failures;
            });
        for (auto& writer : writers) writer.join();
    }
    const QMUXFN_REPORT after = machine.Report();
    const double requests = static_cast<double>(state.iterations()) * kWriters * kRounds;
    state.counters["messages/s"] = benchmark::Counter(2 * requests, benchmark::Counter::kIsRate);
    state.counters["failed"] = failures.load();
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
    machine.SetReaderDelay(static_cast<ULONG>(state.range(0)));
    double dropped = 0;
    for (auto _ : state) {
        const std::uint64_t bytesBefore = machine.Channels().GetCounters().bytesIn;
        const ULONG readBefore = machine.Report().ControlIndications;
        machine.Qmi().Burst(machine.Channels(), kBurst);
        ULONG read = 0;
        plat::clock::PollUntil([&] {
            if (machine.Channels().GetCounters().bytesIn - bytesBefore < kBurst * kIndicationBytes) return false;
            const ULONG now = machine.Report().ControlIndications - readBefore;
            const bool settled = machine.Waiting() == 0 && now == read;
            read = now;
            return settled;
        });
        dropped += kBurst - read;
    }
    state.counters["dropped_per_64"] = dropped / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PipeDropsAgainstReaderDelay)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5)->UseRealTime();

}  // namespace
