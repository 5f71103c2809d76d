// What woke the device while armed: the reason a modem message gives (read
// only inside the message, where its type puts the information), the wake
// patterns a packet is matched against, and the limits a stored pattern keeps.
#include "ZNetAdapter.h"
#include "ZNetWake.h"
#include "znet_test_support.h"

#include <sim/upper_edge_host.h>

namespace znettest {
namespace {

using sim::mbim::kBasicConnect;
using sim::mbim::kSms;
using sim::mbim::kUssd;
using sim::mbim::kVendor;

// Builds the layout the wake code has to parse. Type, length, transaction and two fragment words
// fill bytes 0 to 19, the service 20 to 35 and the CID 36 to 39. A command answer has a Status at
// 40, so its information length is at 44 and its information at 48; without the Status both come
// four bytes earlier, at 40 and 44.
Bytes WithService(std::uint32_t type, const sim::mbim::Uuid& service, std::uint32_t cid, bool commandDone,
                  const Bytes& information) {
    Bytes message = Words({type, 0, 0, 1, 0});
    message.insert(message.end(), service.begin(), service.end());
    Put32(message, 36, cid);
    if (commandDone) Put32(message, 40, 0);  // Status
    Put32(message, message.size(), static_cast<std::uint32_t>(information.size()));
    message.insert(message.end(), information.begin(), information.end());
    // The total length is known only now; the word at offset 4 was a zero placeholder until here.
    Put32(message, 4, static_cast<std::uint32_t>(message.size()));
    return message;
}
// By default eight zero bytes of information follow, which makes a message of 52 bytes.
Bytes Indication(const sim::mbim::Uuid& service, std::uint32_t cid, const Bytes& information = Bytes(8)) {
    return WithService(MBIM_INDICATE_STATUS_MSG, service, cid, false, information);
}
Bytes Done(const sim::mbim::Uuid& service, std::uint32_t cid, const Bytes& information) {
    return WithService(MBIM_COMMAND_DONE, service, cid, true, information);
}
// CONNECT information: SessionId, ActivationState, then the rest of its fixed fields.
Bytes Connect(std::uint32_t sessionId, std::uint32_t state) {
    // SessionId lands at offset 0 and ActivationState at 4; growing to 48 bytes fills the other
    // fields with zeros.
    Bytes information = Words({sessionId, state});
    information.resize(48);
    return information;
}
// Exactly `length` bytes, so that a read past them is caught.
Bytes Cut(const Bytes& message, std::size_t length) { return Bytes(message.begin(), message.begin() + length); }

class WakeTest : public NetAdapterTest {
protected:
    // The base fixture is torn down first, and the host that StartOpened put in place is stopped
    // after it.
    void TearDown() override {
        NetAdapterTest::TearDown();
        sim::UpperEdgeHost::Stop();
    }
    // The host takes over before the device starts. Waiting for the open state and fetching
    // adapter 0 gives the tests the adapter that stands for session 0.
    void StartOpened() {
        sim::UpperEdgeHost::TakeOver();
        Start();
        sim::UpperEdgeHost host(device_, kWait);
        ASSERT_TRUE(host.WaitOpened());
        primary_ = host.Adapter(0);
        ASSERT_NE(primary_, nullptr);
    }
    // The bitmap only points into the caller's vectors, so both must live until the call returns.
    // The result tells whether the pattern was stored.
    BOOLEAN Store(ULONG id, const Bytes& pattern, const Bytes& mask) {
        NET_WAKE_SOURCE_BITMAP_PARAMETERS bitmap;
        NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(&bitmap);
        bitmap.Id = id;
        bitmap.Pattern = pattern.data();
        bitmap.PatternSize = pattern.size();
        bitmap.Mask = mask.data();
        bitmap.MaskSize = mask.size();
        return ZNetStoreWakePattern(primary_, bitmap);
    }

    NETADAPTER primary_ = nullptr;
};

TEST_F(WakeTest, EachMessageGivesItsReasonReadOnlyInsideIt) {
    struct Case {
        const char* name;
        Bytes message;
        SHORT reason;
        bool primaryWakes;  // the wake adapter is session 0's
    };
    // Activation state 1 gives reason 3, state 3 gives 2, and state 2 gives 0. In an indication
    // the state occupies bytes 48 to 51, so a cut to 51 bytes is one short; in an answer it
    // occupies 52 to 55, so a cut to 55 is one short. Both then give reason 0 and no adapter.
    // Session 5 still gives its reason, but no adapter. At 43 bytes the part before the
    // information is itself incomplete, and the reason stays as it was.
    const Case cases[] = {
        {"CONNECT indication activated", Indication(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 1)), 3, true},
        {"CONNECT indication deactivated", Indication(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 3)), 2, true},
        {"CONNECT indication activating", Indication(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 2)), 0, true},
        {"CONNECT indication of session 5", Indication(kBasicConnect, MBIM_CID_CONNECT, Connect(5, 1)), 3, false},
        {"CONNECT indication of 51 bytes", Cut(Indication(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 1)), 51), 0,
         false},
        {"CONNECT indication of 44 bytes", Cut(Indication(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 1)), 44), 0,
         false},
        {"CONNECT answer activated", Done(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 1)), 3, true},
        {"CONNECT answer deactivated", Done(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 3)), 2, true},
        {"CONNECT answer of 55 bytes", Cut(Done(kBasicConnect, MBIM_CID_CONNECT, Connect(0, 1)), 55), 0, false},
        {"CONNECT in a FUNCTION_ERROR", WithService(MBIM_FUNCTION_ERROR_MSG, kBasicConnect, MBIM_CID_CONNECT, false,
                                                    Connect(0, 1)), 0, false},
        {"REGISTER_STATE", Indication(kBasicConnect, MBIM_CID_REGISTER_STATE), 0x2000, false},
        {"another basic-connect CID", Indication(kBasicConnect, 11), 0, false},
        {"SMS", Indication(kSms, 2), 0x2001, false},
        {"USSD", Indication(kUssd, 1), 0x2002, false},
        {"another service", Indication(kVendor, 7), 0, false},
        {"a message of 43 bytes", Cut(Indication(kSms, 2), 43), -1, false},
    };
    StartOpened();
    // Capture begins after the start-up, so the count at the end covers the messages of the table
    // only.
    DriverLines lines;
    for (const Case& c : cases) {
        // Both fields are reset for each case, so a value left by the case before cannot pass for
        // a result. The -1 also shows when a message leaves the reason untouched, as the 43-byte
        // one must.
        context_->WakeReason = -1;
        context_->WakeAdapter = nullptr;
        ZNetWakeOnMbimMessage(device_, c.message.data(), static_cast<ULONG>(c.message.size()));
        EXPECT_EQ(context_->WakeReason, c.reason) << c.name;
        EXPECT_EQ(context_->WakeAdapter, c.primaryWakes ? primary_ : nullptr) << c.name;
    }
    context_->WakeReason = -1;
    // Every message notifies the lower device, which refuses what it does not know.
    EXPECT_EQ(lines.Count("wake notification STATUS_INVALID_DEVICE_REQUEST"), std::size(cases));
}

TEST_F(WakeTest, APacketMatchesTheFirstPatternWhoseMaskedBytesAllAgree) {
    // Frame positions count the 14 zero bytes put before the IP packet.
    Bytes ipv4(15);
    // With 14 bytes in front, index 14 of the pattern is the first byte of the IP packet. Mask
    // bits count from the lowest bit of each byte: 0x40 in mask byte 1 is bit 6, so it selects
    // position 8 + 6 = 14.
    ipv4[14] = 0x45;
    const Bytes bit14 = {0x00, 0x40};
    struct Entry {
        ULONG id;
        Bytes pattern;
        Bytes mask;
    };
    struct Case {
        const char* name;
        std::vector<Entry> table;
        std::size_t packetBytes;
        std::uint8_t firstByte;
        bool matched;
        ULONG id;
    };
    // A set mask bit needs both a pattern byte and a frame byte at its position, otherwise the
    // entry fails. A 14-byte pattern ends at position 13, so bit 14 fails even though the packet
    // byte is zero. A 20-byte packet makes a frame of 34 bytes, so a bit beyond that fails too. In
    // the two-entry case 0xC0 also selects position 15, just past the 15-byte pattern, so the
    // first entry fails and id 2 wins. An empty mask compares nothing and matches.
    const Case cases[] = {
        {"the masked byte agrees", {{7, ipv4, bit14}}, 20, 0x45, true, 7},
        {"the masked byte differs", {{7, ipv4, bit14}}, 20, 0x60, false, 0},
        {"a mask bit at the pattern's size", {{7, Bytes(14), bit14}}, 20, 0x00, false, 0},
        {"a mask of no bytes", {{9, Bytes(), Bytes()}}, 20, 0x60, true, 9},
        {"a mask bit past the frame", {{7, Bytes(128), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}}}, 20, 0, false, 0},
        {"the second entry", {{1, ipv4, {0x00, 0xC0}}, {2, ipv4, bit14}}, 20, 0x45, true, 2},
        {"a packet of 2000 bytes", {{7, ipv4, bit14}}, 2000, 0x45, true, 7},
    };
    StartOpened();
    PADAPTER_CONTEXT adapter = ZNetGetAdapterContext(primary_);
    for (const Case& c : cases) {
        // Setting the count to zero empties the table for the next case; the entries are then
        // stored in the order in which they are to be tried.
        adapter->WakePatternCount = 0;
        for (const Entry& e : c.table) ASSERT_TRUE(Store(e.id, e.pattern, e.mask)) << c.name;
        Bytes packet(c.packetBytes, 0);
        packet[0] = c.firstByte;
        // The value 99 belongs to no entry. Since a miss is expected to give 0, this also checks
        // that the function writes the id when nothing matches.
        ULONG id = 99;
        EXPECT_EQ(ZNetMatchWakePattern(primary_, packet.data(), static_cast<ULONG>(packet.size()), &id), c.matched)
            << c.name;
        EXPECT_EQ(id, c.id) << c.name;
    }
    adapter->WakePatternCount = 0;
}

// The two size limits belong together: 16 mask bytes hold 16 * 8 = 128 bits, one for each byte of
// a pattern of the greatest length.
TEST_F(WakeTest, APatternBeyondTheDeclaredLimitsIsNotStored) {
    struct Case {
        ULONG storedBefore;
        std::size_t maskBytes;
        std::size_t patternBytes;
        bool stored;
    };
    const Case cases[] = {
        {31, 16, 128, true},   // the 32nd, at both limits
        {32, 1, 8, false},     // a 33rd
        {0, 17, 128, false},   // a mask above 16 bytes
        {0, 16, 129, false},   // a pattern above 128 bytes
    };
    StartOpened();
    PADAPTER_CONTEXT adapter = ZNetGetAdapterContext(primary_);
    for (const Case& c : cases) {
        DriverLines lines;
        // The count is set directly to stand for a table already filled that far, so the 32nd and
        // 33rd store can be tried without making the earlier ones.
        adapter->WakePatternCount = c.storedBefore;
        EXPECT_EQ(Store(3, Bytes(c.patternBytes, 0x11), Bytes(c.maskBytes, 0xFF)), c.stored) << c.storedBefore;
        EXPECT_EQ(adapter->WakePatternCount, c.storedBefore + (c.stored ? 1 : 0));
        // A refusal must leave one trace line and a successful store none. The capture is new in
        // each round, so lines from earlier cases are not counted.
        EXPECT_EQ(lines.Count("beyond the limits, not stored"), c.stored ? 0u : 1u);
    }
    ZNetClearWakePatterns(device_);
    EXPECT_EQ(adapter->WakePatternCount, 0u);
}

}  // namespace
}  // namespace znettest
