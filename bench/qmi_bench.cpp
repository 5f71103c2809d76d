// The QMI client stack: encoding and decoding with the table-driven codec
// (a large message; location reports with a growing number of TLVs and a
// satellite array, whose cost per TLV must stay flat), and the synchronous
// request/response round trip through the simulated QMUX device (encode,
// write, service, read, match, decode) with its heap allocations.
#include <benchmark/benchmark.h>
#include <qmi/qmi_client.h>
#include <sim/qmux_device.h>

#include "heap_count.h"
#include "test_service.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kServiceId = 0x51;
constexpr uint16_t kMsgLarge = 0x0001;
// Stored in large_tlvs as a single byte and sent as a one-byte count (see kMaxLarge), so it cannot
// go above 255.
constexpr uint32_t kEntries = 64;
constexpr uint32_t kBlob = 4000;

struct entry {
    uint32_t id;
    int32_t kind;  // 1-byte enum on the wire
    // Room for 32 characters and the terminating zero.
    char name[33];
};

// The C form of the large message: the arrays have a fixed capacity, entries_len and blob_len say
// how much of them is in use, and blob_valid tells whether the optional blob is present. The
// tables below are built from this layout, so a changed member means checking them too.
struct large_req {
    uint32_t entries_len;
    entry entries[kEntries];
    uint8_t blob_valid;
    uint32_t blob_len;
    uint8_t blob[kBlob];
};

struct result_resp {
    int32_t result;
    int32_t error;
};

// Both macros cut their result to one byte, so they suit only offsets and distances up to 255. The
// blob lies far beyond that (entries alone takes 64 * 44 = 2816 bytes), which is why large_tlvs
// spells its offset out in two bytes.
#define OFF(s, f) static_cast<uint8_t>(offsetof(s, f))
#define DIST(s, a, b) static_cast<uint8_t>(offsetof(s, b) - offsetof(s, a))

const uint8_t entry_elements[] = {0x02, OFF(entry, id), 0x04, OFF(entry, kind), 0x56, OFF(entry, name), 32, 0x20};
const uint8_t result_elements[] = {0x05, 0x00, 0x05, 0x04, 0x20};
const qmi_idl_type_table_entry types[] = {{sizeof(entry), 0, entry_elements},
                                          {sizeof(result_resp), 0, result_elements}};
// The blob's offset and capacity are stored low byte first: 2828 (0x0B0C) becomes 0x0C, 0x0B and
// 4000 (0x0FA0) becomes 0xA0, 0x0F. The distance from blob_valid to blob, 8 here, shares a byte
// with 0xC0 and so has to stay below 64.
const uint8_t large_tlvs[] = {
    0x01, 0x57, OFF(large_req, entries), kEntries, DIST(large_req, entries_len, entries), 0x00, 0x00,
    static_cast<uint8_t>(0xC0 | DIST(large_req, blob_valid, blob)), 0x10,
    0xF0, static_cast<uint8_t>(offsetof(large_req, blob) & 0xFF), static_cast<uint8_t>(offsetof(large_req, blob) >> 8),
    static_cast<uint8_t>(kBlob & 0xFF), static_cast<uint8_t>(kBlob >> 8), DIST(large_req, blob_len, blob)};
const uint8_t result_tlvs[] = {0x82, 0x07, 0x00, 0x01, 0x00};
const qmi_idl_message_desc messages[] = {{sizeof(large_req), 0, large_tlvs}, {sizeof(result_resp), 0, result_tlvs}};
// refs points at table and table points back at refs, so one of them has to be declared before it
// is defined.
extern const qmi_idl_type_table_object table;
const qmi_idl_type_table_object* const refs[] = {&table};
const qmi_idl_type_table_object table = {2, 2, 1, types, messages, refs, nullptr};
// The longest encoded payload: the list takes a 3-byte TLV header, a count byte and 38 bytes per
// entry (id 4, kind 1, name length 1, name 32); the blob takes a 3-byte header, a 2-byte length
// and its data. That is 4 + 2432 + 5 + 4000 = 6441 bytes. The sum has to fit 16 bits, also with
// the 7 header bytes that the service object adds.
constexpr uint16_t kMaxLarge = 3 + 1 + kEntries * (4 + 1 + 1 + 32) + 3 + 2 + kBlob;
// Request and response share the message id; the second field selects the layout in messages, 0
// for large_req and 1 for result_resp.
const qmi_idl_message_table_entry requests[] = {{kMsgLarge, 0, kMaxLarge}};
const qmi_idl_message_table_entry responses[] = {{kMsgLarge, 1, 7}};
const qmi_idl_service_object service = {
    QMI_IDL_LIB_VERSION, 1, kServiceId, kMaxLarge + 7, {1, 1, 0}, {requests, responses, nullptr}, &table, 0, nullptr};

// Builds a request with the given number of entries, at most kEntries. With 0 the blob is left out
// as well, which gives the smallest request; any other count carries the full blob.
std::unique_ptr<large_req> LargeRequest(uint32_t entries)
{
    auto r = std::make_unique<large_req>();
    std::memset(r.get(), 0, sizeof *r);
    r->entries_len = entries;
    for (uint32_t i = 0; i < entries; ++i) {
        r->entries[i].id = i;
        // Runs from -3 to 3, so that negative values also pass through the one-byte wire form.
        r->entries[i].kind = static_cast<int32_t>(i % 7) - 3;
        // Fills 32 of the 33 bytes; the last one keeps the zero from the memset above and ends the
        // string.
        std::memset(r->entries[i].name, 'a' + static_cast<char>(i % 26), 32);
    }
    r->blob_valid = entries != 0;
    r->blob_len = entries != 0 ? kBlob : 0;
    std::memset(r->blob, 0x5A, sizeof r->blob);
    return r;
}

void BM_QmiEncodeLarge(benchmark::State& state)
{
    const auto req = LargeRequest(kEntries);
    std::vector<uint8_t> out(kMaxLarge);
    uint32_t n = 0;
    for (auto _ : state) {
        if (qmi_idl_encode_message(&service, kMsgLarge, req.get(), sizeof *req, out.data(), kMaxLarge, &n) != 0) {
            state.SkipWithError("encode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Every iteration encodes the same request, so the length left by the last one holds for all
    // of them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_QmiEncodeLarge);

void BM_QmiDecodeLarge(benchmark::State& state)
{
    const auto req = LargeRequest(kEntries);
    std::vector<uint8_t> wire(kMaxLarge);
    uint32_t n = 0;
    // Encoded once, ahead of the timed loop, so that only decoding is measured.
    qmi_idl_encode_message(&service, kMsgLarge, req.get(), sizeof *req, wire.data(), kMaxLarge, &n);
    auto back = std::make_unique<large_req>();
    for (auto _ : state) {
        if (qmi_idl_decode_message(&service, QMI_MSG_REQUEST, kMsgLarge, wire.data(), n, back.get(), sizeof *back) !=
            0) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(back.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_QmiDecodeLarge);

// Wire bytes of a location report, produced by encoding it as the request
// that shares its layout.
template <typename T>
std::vector<uint8_t> WireOf(uint16_t request_id, const T& report)
{
    std::vector<uint8_t> wire(16384);
    uint32_t n = 0;
    qmi_idl_encode_message(qmi_test::service_object(), request_id, &report, sizeof report, wire.data(),
                           static_cast<uint32_t>(wire.size()), &n);
    // Cut to the encoded length, because the decoder is given the vector's size as the message
    // length.
    wire.resize(n);
    return wire;
}

// Heap allocations per operation since `allocations` was read.
void CountAllocations(benchmark::State& state, uint64_t allocations)
{
    // Needs the final iteration count, so it is called after the timing loop.
    state.counters["allocs/op"] =
        static_cast<double>(bench::HeapAllocations() - allocations) / static_cast<double>(state.iterations());
}

// Cost per TLV (or per array element) next to the cost per message.
void CountPerItem(benchmark::State& state, double items_per_message, uint64_t allocations)
{
    // The rate flag gives items per second over all iterations and kInvert turns that into seconds
    // per item: 34 items in each of 1000 iterations taking 3.4 ms in total show as 100 ns.
    state.counters["per_item"] =
        benchmark::Counter(items_per_message, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    CountAllocations(state, allocations);
}

// Decoding a report of type T, filled by fill(report, arg) and encoded as
// the request of the same layout. Items: TLVs or array elements.
template <typename T>
void DecodeReport(benchmark::State& state, uint16_t request_id, uint16_t indication_id,
                  void (*fill)(T*, uint32_t), uint32_t fixed_items)
{
    auto report = std::make_unique<T>();
    fill(report.get(), static_cast<uint32_t>(state.range(0)));
    const std::vector<uint8_t> wire = WireOf(request_id, *report);
    auto back = std::make_unique<T>();
    // Read after the report, the wire bytes and the target exist, so their allocations are not
    // counted.
    const uint64_t allocations = bench::HeapAllocations();
    for (auto _ : state) {
        if (qmi_idl_decode_message(qmi_test::service_object(), QMI_MSG_INDICATION, indication_id, wire.data(),
                                   static_cast<uint32_t>(wire.size()), back.get(), sizeof *back) != 0) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(back.get());
    }
    // The argument counts only the variable items; fixed_items adds those present in every report,
    // so a position report with argument 32 counts as 34.
    CountPerItem(state, static_cast<double>(state.range(0) + fixed_items), allocations);
}

template <typename T>
void EncodeReport(benchmark::State& state, uint16_t request_id, void (*fill)(T*, uint32_t), uint32_t fixed_items)
{
    auto request = std::make_unique<T>();
    fill(request.get(), static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> out(4096);
    uint32_t n = 0;
    const uint64_t allocations = bench::HeapAllocations();
    for (auto _ : state) {
        if (qmi_idl_encode_message(qmi_test::service_object(), request_id, request.get(), sizeof *request,
                                   out.data(), static_cast<uint32_t>(out.size()), &n) != 0) {
            state.SkipWithError("encode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    CountPerItem(state, static_cast<double>(state.range(0) + fixed_items), allocations);
}

// Position reports with 0 to 32 optional TLVs (and their two mandatory
// ones); satellite reports with 8 and 40 satellites.
const bool registered = [] {
    using namespace qmi_test;
    // The values after the function are passed on to it behind the state on each run; the final 2
    // stands for the mandatory TLVs.
    benchmark::RegisterBenchmark("BM_QmiDecodePosition", DecodeReport<position_ind>, kMsgInjectPosition,
                                 kIndPosition, fill_position, 2)
        ->Arg(0)->Arg(8)->Arg(16)->Arg(32);
    benchmark::RegisterBenchmark("BM_QmiEncodePosition", EncodeReport<position_ind>, kMsgInjectPosition,
                                 fill_position, 2)
        ->Arg(0)->Arg(8)->Arg(16)->Arg(32);
    benchmark::RegisterBenchmark("BM_QmiDecodeSatellites", DecodeReport<satellites_ind>, kMsgInjectSatellites,
                                 kIndSatellites, fill_satellites, 0)
        ->Arg(8)->Arg(40);
    benchmark::RegisterBenchmark("BM_QmiEncodeSatellites", EncodeReport<satellites_ind>, kMsgInjectSatellites,
                                 fill_satellites, 0)
        ->Arg(8)->Arg(40);
    return true;
}();

// Answers every request with a success result.
class EchoService : public sim::QmuxService {
public:
    // Has to equal the id in the service object, by which the client looks the service up.
    uint32_t ServiceId() const override { return kServiceId; }
    uint32_t Version() const override { return 1; }
    void OnRequest(sim::QmuxDevice& device, uint8_t client_id, std::span<const uint8_t> sdu) override
    {
        std::vector<uint8_t> reply = device.SduBuffer();
        // Bytes 1 to 4 of the request, its transaction and message ids, are copied back so that
        // the client can match the reply. The payload length is 7: a 3-byte TLV header and 4 zero
        // bytes for result and error.
        reply.assign({QMI_SDU_RESPONSE, sdu[1], sdu[2], sdu[3], sdu[4], 7, 0, 0x02, 4, 0, 0, 0, 0, 0});
        device.Send(kServiceId, client_id, std::move(reply));
    }
};

// Arg: entries in the request (0: only its mandatory list, empty: a 10-byte SDU).
void BM_QmiRoundTripSync(benchmark::State& state)
{
    // Declared first, so it outlives the client and the transport registration, which are both
    // ended before the function returns.
    sim::QmuxDevice device;
    device.AddService(std::make_shared<EchoService>());
    int owner = 0;
    // The transport is registered before the service lookup and unregistered on each way out,
    // since owner is a local variable.
    qmux_xport_register(&owner);
    qmi_service_info info{};
    qmi_client_handle h = 0;
    if (qmi_client_get_service_instance(&service, QMI_CLIENT_INSTANCE_ANY, &info) != QMIC_OK ||
        qmi_client_init(&info, &service, nullptr, nullptr, nullptr, &h) != QMIC_OK) {
        state.SkipWithError("no client");
        qmux_xport_unregister();
        return;
    }
    const auto req = LargeRequest(static_cast<uint32_t>(state.range(0)));
    result_resp resp{};
    const uint64_t allocations = bench::HeapAllocations();
    for (auto _ : state) {
        if (qmi_client_send_msg_sync(h, kMsgLarge, req.get(), sizeof *req, &resp, sizeof resp, 5000) != QMIC_OK) {
            state.SkipWithError("request failed");
            // Leaves only the loop, so that the client is still released and the transport
            // unregistered.
            break;
        }
    }
    CountAllocations(state, allocations);
    qmi_client_release(h);
    qmux_xport_unregister();
}
// Wall time is used because the calling thread's CPU time would leave out any time it spends
// blocked waiting for the reply.
BENCHMARK(BM_QmiRoundTripSync)->Arg(0)->Arg(kEntries)->UseRealTime();

}  // namespace
