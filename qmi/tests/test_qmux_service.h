// A scripted QMI service behind the simulated QMUX device, speaking the test
// service object's messages, and a rig that registers the transport.
#pragma once

#include <gtest/gtest.h>
#include <sim/qmux_device.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "qmi/qmi_client.h"
#include "test_service.h"

namespace qmi_test {

using Bytes = std::vector<uint8_t>;

Bytes MakeSdu(uint8_t type, uint16_t txn, uint16_t msg, const Bytes& tlvs);
// A response with the given result TLV value and an optional uint32 TLV 0x10.
Bytes ResultTlvs(uint16_t result, uint16_t error);
Bytes U32Tlv(uint8_t type, uint32_t v);

struct ReceivedRequest {
    uint8_t client_id;
    uint16_t txn_id;
    uint16_t msg_id;
    Bytes tlvs;
};

class TestService : public sim::QmuxService {
public:
    // Answers a request; the default one replies success with TLV 0x10
    // holding the request's TLV byte count.
    using Handler = std::function<void(sim::QmuxDevice&, const ReceivedRequest&)>;

    uint32_t ServiceId() const override { return kServiceId; }
    uint32_t Version() const override { return version; }
    void OnRequest(sim::QmuxDevice& device, uint8_t client_id, std::span<const uint8_t> sdu) override;

    void SetHandler(uint16_t msg_id, Handler h);
    // Requests of this message are kept unanswered until Answer.
    void Hold(uint16_t msg_id);
    std::vector<ReceivedRequest> TakeHeld();
    size_t Requests() const;
    // Waits (real time, bounded) until `n` requests have arrived.
    bool WaitRequests(size_t n);

    uint32_t version = kIdlMajor;

    static void ReplyCount(sim::QmuxDevice& device, const ReceivedRequest& r);

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::map<uint16_t, Handler> handlers_;
    std::vector<uint16_t> held_ids_;
    std::vector<ReceivedRequest> held_;
    size_t requests_ = 0;
};

// Registers the transport on a fresh device with a small client-id pool.
class QmuxRig : public testing::Test {
protected:
    static constexpr unsigned kClientIds = 3;

    void SetUp() override;
    void TearDown() override;

    // Finds the service and opens a client on it.
    qmi_client_handle OpenClient(qmi_client_ind_cb ind_cb = nullptr, void* ind_data = nullptr);
    // Runs fn on a thread, waits until it (and whatever it starts) added
    // `new_waiters` platform-clock waits, jumps the clock by ms and returns
    // fn's result.
    int RunWithJump(std::function<int()> fn, int64_t ms, size_t new_waiters = 1);

    sim::QmuxDevice device{qmux::kDevicePath, kClientIds};
    std::shared_ptr<TestService> service = std::make_shared<TestService>();
    int owner = 0;
};

}  // namespace qmi_test
