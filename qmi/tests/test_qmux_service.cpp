/*
 * Builds little-endian QMI messages by hand and answers a client's requests from a scripted
 * service, so that a test decides what a request gets. A request enters at OnRequest, which counts
 * it and then either parks it for TakeHeld or passes it to a handler. One mutex guards the count,
 * the handlers and the held requests, because the test may wait on another thread. The rig
 * registers the transport around a test and can jump the platform clock while a call waits.
 */
#include "test_qmux_service.h"

#include <plat/clock.h>
#include <plat/fault.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qmi_test {

Bytes MakeSdu(uint8_t type, uint16_t txn, uint16_t msg, const Bytes& tlvs)
{
    // The header is seven bytes: type, then transaction, message and TLV length, low byte first.
    // Fourteen TLV bytes give 0E 00 as the length, which can express at most 65535.
    Bytes sdu = {type,
                 static_cast<uint8_t>(txn),
                 static_cast<uint8_t>(txn >> 8),
                 static_cast<uint8_t>(msg),
                 static_cast<uint8_t>(msg >> 8),
                 static_cast<uint8_t>(tlvs.size()),
                 static_cast<uint8_t>(tlvs.size() >> 8)};
    sdu.insert(sdu.end(), tlvs.begin(), tlvs.end());
    return sdu;
}

Bytes ResultTlvs(uint16_t result, uint16_t error)
{
    return {0x02, 4, 0, static_cast<uint8_t>(result), static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(error),
            static_cast<uint8_t>(error >> 8)};
}

Bytes U32Tlv(uint8_t type, uint32_t v)
{
    return {type, 4, 0, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

void TestService::ReplyCount(sim::QmuxDevice& device, const ReceivedRequest& r)
{
    Bytes tlvs = ResultTlvs(0, 0);
    // The response to kMsgBig has its count as mandatory TLV 0x01; the other responses carry an
    // optional value at 0x10.
    const Bytes count = U32Tlv(r.msg_id == kMsgBig ? 0x01 : 0x10, static_cast<uint32_t>(r.tlvs.size()));
    tlvs.insert(tlvs.end(), count.begin(), count.end());
    device.Send(kServiceId, r.client_id, MakeSdu(QMI_SDU_RESPONSE, r.txn_id, r.msg_id, tlvs));
}

void TestService::OnRequest(sim::QmuxDevice& device, uint8_t client_id, std::span<const uint8_t> sdu)
{
    ReceivedRequest r{client_id, static_cast<uint16_t>(sdu[1] | (sdu[2] << 8)),
                      static_cast<uint16_t>(sdu[3] | (sdu[4] << 8)), Bytes(sdu.begin() + 7, sdu.end())};
    Handler handler = ReplyCount;
    {
        // Counting and parking share one lock, so once WaitRequests sees a held request, TakeHeld
        // can already return it. The handler is copied out and runs unlocked, so it may call
        // SetHandler or Hold without deadlock.
        std::lock_guard l(lock_);
        ++requests_;
        arrived_.notify_all();
        // Holding wins over a handler set for the same id.
        if (std::find(held_ids_.begin(), held_ids_.end(), r.msg_id) != held_ids_.end()) {
            held_.push_back(r);
            return;
        }
        if (const auto it = handlers_.find(r.msg_id); it != handlers_.end()) {
            handler = it->second;
        }
    }
    handler(device, r);
}

void TestService::SetHandler(uint16_t msg_id, Handler h)
{
    std::lock_guard l(lock_);
    handlers_[msg_id] = std::move(h);
}

void TestService::Hold(uint16_t msg_id)
{
    std::lock_guard l(lock_);
    held_ids_.push_back(msg_id);
}

std::vector<ReceivedRequest> TestService::TakeHeld()
{
    std::lock_guard l(lock_);
    return std::exchange(held_, {});
}

size_t TestService::Requests() const
{
    std::lock_guard l(lock_);
    return requests_;
}

bool TestService::WaitRequests(size_t n)
{
    // n is the total since construction, held requests included, not the number still to come.
    std::unique_lock l(lock_);
    return arrived_.wait_for(l, plat::clock::kHangGuard, [&] { return requests_ >= n; });
}

void QmuxRig::SetUp()
{
    plat::fault::Take();
    ASSERT_EQ(device.RegistrationStatus(), STATUS_SUCCESS);
    device.AddService(service);
    qmux_xport_register(&owner);
}

void QmuxRig::TearDown()
{
    qmux_xport_unregister();
    EXPECT_EQ(plat::fault::Take(), std::vector<std::string>{});
}

qmi_client_handle QmuxRig::OpenClient(qmi_client_ind_cb ind_cb, void* ind_data)
{
    qmi_service_info info{};
    EXPECT_EQ(qmi_client_get_service_instance(service_object(), QMI_CLIENT_INSTANCE_ANY, &info), QMIC_OK);
    qmi_client_handle h = 0;
    EXPECT_EQ(qmi_client_init(&info, service_object(), ind_cb, ind_data, nullptr, &h), QMIC_OK);
    return h;
}

int QmuxRig::RunWithJump(std::function<int()> fn, int64_t ms, size_t new_waiters)
{
    // Taken before the thread starts, so that its waits count as new. The jump must come after
    // they exist, or fn would set its deadline from the time already advanced.
    const size_t base = plat::clock::TimedWaiters();
    std::atomic<int> rc{0};
    std::thread t([&] { rc = fn(); });
    EXPECT_TRUE(plat::clock::PollUntil([&] { return plat::clock::TimedWaiters() >= base + new_waiters; }));
    plat::clock::AdvanceMs(ms);
    t.join();
    return rc;
}

}  // namespace qmi_test
