// The modem's MBIM function on its own: what it answers to each host
// message, its indications, the session it forgets at an MHI reset, the
// delays on the platform clock and the host's protocol violations.
#include <sim/host_violations.h>
#include <sim/mbim_function.h>
#include <sim/mhi_channels.h>
#include <sim/mhi_device.h>
#include <sim/pci_function.h>

#include <plat/clock.h>
#include <plat/fault.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace sim {
namespace {

using namespace mbim;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kBar = 0x0000007200000000ull;
// In units of 100 ns, 10,000,000 to the second, so 120 seconds: a limit for a stuck test, not a
// time that answers are expected to take.
constexpr std::int64_t kWait = 120 * 10'000'000LL;

// Copies the bytes because the offset need not be aligned for a 32-bit read. There is no range
// check: offset + 4 must lie within the message.
std::uint32_t Word(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}
Bytes Words(std::initializer_list<std::uint32_t> words) {
    Bytes bytes(words.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t word : words) {
        std::memcpy(bytes.data() + at, &word, 4);
        at += 4;
    }
    return bytes;
}
// Builds a command with an empty information buffer in one fragment: five words, the 16-byte
// service id and three words make the 48 bytes that the second word states. The 1 and 0 are the
// fragment count and number, the last 0 the buffer's length.
Bytes Command(const Uuid& service, std::uint32_t cid, std::uint32_t type, std::uint32_t transactionId) {
    Bytes message = Words({kCommand, 48, transactionId, 1, 0});
    message.insert(message.end(), service.begin(), service.end());
    const Bytes tail = Words({cid, type, 0});
    message.insert(message.end(), tail.begin(), tail.end());
    return message;
}

class MbimFunctionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Faults and violations are collected outside the fixture, so what an earlier test left is
        // thrown away first.
        plat::fault::Take();
        TakeHostViolations();
    }
    void TearDown() override {
        // Stops the function before the engine it sends through, and the engine before the device
        // below it.
        mbim_.Stop();
        engine_.Stop();
        device_->Stop();
        EXPECT_TRUE(plat::fault::Take().empty());
        // Each violation the function counts must also be in the shared list, as a BadMessage.
        EXPECT_EQ(CountHostViolations(TakeHostViolations(), HostViolation::BadMessage), mbim_.Violations());
    }
    // Hands the host message to the function and returns the answer it sends (empty: none).
    Bytes Exchange(const Bytes& message) {
        // The log holds both directions, so an answered message adds two entries, the host's and
        // the answer. Taking the last one as the answer needs a function with nothing else waiting
        // to be sent.
        const std::size_t before = mbim_.Messages().size();
        mbim_.OnMessage(engine_, MbimFunction::kOutChannel, message);
        if (!mbim_.WaitForMessages(before + 2, answerWait_)) return {};
        return mbim_.Messages().back().bytes;
    }

    PciFunction function_{ModemDescription{}, kBar};
    std::shared_ptr<MhiDevice> device_ = std::make_shared<MhiDevice>(function_);
    MhiChannelEngine engine_{*device_};
    MbimFunction mbim_{*device_, engine_};
    std::int64_t answerWait_ = kWait;
};

TEST_F(MbimFunctionTest, AnswersAsAnMbimFunctionDoes) {
    // A command before OPEN gets an error message that carries its transaction id, 5, not a
    // command answer.
    EXPECT_EQ(Exchange(Command(kBasicConnect, 1, kQuery, 5)), Words({kFunctionError, 16, 5, kErrorNotOpened}));
    EXPECT_EQ(Exchange(Words({kOpen, 16, 6, 4096})), Words({kOpenDone, 16, 6, 0}));
    EXPECT_TRUE(mbim_.Opened());

    const Bytes other = Exchange(Command(kBasicConnect, 1, kQuery, 7));
    ASSERT_EQ(other.size(), 48u);
    EXPECT_EQ(Word(other, 0), kCommandDone);
    EXPECT_EQ(Word(other, 40), 0u);  // Status

    const Bytes format = Exchange(Command(kVendor, kCidDataFormat, kSet, 8));
    ASSERT_EQ(format.size(), 48u);  // the proposal it got was empty
    EXPECT_EQ(Word(format, 40), 21u);
    EXPECT_EQ(mbim_.Violations(), 1u);

    EXPECT_EQ(Exchange(Words({kClose, 12, 9})), Words({kCloseDone, 16, 9, 0}));
    EXPECT_FALSE(mbim_.Opened());
}

TEST_F(MbimFunctionTest, SendsIndicationsOnDemand) {
    struct Case {
        MbimFunction::Indication what;
        Uuid service;
        std::uint32_t cid;
    };
    const Case cases[] = {{MbimFunction::Indication::RegisterState, kBasicConnect, kCidRegisterState},
                          {MbimFunction::Indication::Connect, kBasicConnect, kCidConnect},
                          {MbimFunction::Indication::Sms, kSms, kCidSmsRead},
                          {MbimFunction::Indication::Ussd, kUssd, kCidUssd}};
    std::size_t count = 0;
    for (const Case& c : cases) {
        mbim_.Indicate(c.what, 3, 1);
        // The host sends nothing here, so the log grows by one entry per indication.
        ASSERT_TRUE(mbim_.WaitForMessages(++count, kWait));
        const Bytes indication = mbim_.Messages().back().bytes;
        EXPECT_EQ(Word(indication, 0), kIndicateStatus);
        EXPECT_EQ(Word(indication, 4), indication.size());
        EXPECT_EQ(0, std::memcmp(indication.data() + 20, c.service.data(), c.service.size()));
        EXPECT_EQ(Word(indication, 36), c.cid);
        // Offset 40 holds the length of the payload alone, offset 4 that of the whole message.
        EXPECT_EQ(Word(indication, 40), indication.size() - kIndicateHeader);
    }
    // Entry 1 is the second case, Connect; its payload starts with the 3 and 1 passed to Indicate.
    const Bytes connect = mbim_.Messages()[1].bytes;
    EXPECT_EQ(Word(connect, kIndicateHeader), 3u);       // SessionId
    EXPECT_EQ(Word(connect, kIndicateHeader + 4), 1u);  // ActivationState
}

TEST_F(MbimFunctionTest, TheModemsRestartsForgetTheSessionAndWhatWasStillToBeSent) {
    const std::function<void()> restarts[] = {
        [&] { device_->SetMhiState(mhi::kStateSysErr); },
        [&] { device_->Write(mhi::kMhiCtrl, 4, mhi::kCtrlReset); },  // the host's reset
        [&] { device_->Reboot(); },
    };
    std::uint32_t transactionId = 0;
    for (const auto& restart : restarts) {
        ++transactionId;
        ASSERT_EQ(Exchange(Words({kOpen, 16, transactionId, 4096})), Words({kOpenDone, 16, transactionId, 0}));
        // Holds the two indications of the burst back for a second of platform time, so the
        // restart finds them still queued.
        mbim_.SetDelay(1000);
        mbim_.Burst(2);
        const std::size_t recorded = mbim_.Messages().size();
        restart();
        EXPECT_FALSE(mbim_.Opened()) << transactionId;
        mbim_.SetDelay(0);
        ++transactionId;
        // Adds two entries, the query and its error. An indication that outlived the restart would
        // push the count past recorded + 2.
        EXPECT_EQ(Exchange(Command(kBasicConnect, 1, kQuery, transactionId)),
                  Words({kFunctionError, 16, transactionId, kErrorNotOpened}));
        EXPECT_EQ(mbim_.Messages().size(), recorded + 2);  // the delayed indications never went
    }
}

TEST_F(MbimFunctionTest, AnswersWaitForTheirDelayOnThePlatformClock) {
    mbim_.SetDelay(60'000);
    mbim_.OnMessage(engine_, MbimFunction::kOutChannel, Words({kOpen, 16, 1, 4096}));
    // Entry 1 is the OPEN itself, so waiting for two means waiting for its answer.
    EXPECT_FALSE(mbim_.WaitForMessages(2, 10'000));  // one platform millisecond: not yet
    plat::clock::AdvanceMs(60'000);
    EXPECT_TRUE(mbim_.WaitForMessages(2, kWait));
}

TEST_F(MbimFunctionTest, CountsTheHostsProtocolViolations) {
    // Apart from the first two, the stated length matches the bytes sent, so the length check
    // can't be what catches them: the last is 12 words, 48 bytes, and fails on its fragment count
    // of 2.
    const Bytes violations[] = {
        Bytes(11, 0),                            // no header
        Words({kOpen, 20, 1, 4096}),             // MessageLength differs from the transfer
        Words({kOpen, 12, 1}),                   // an OPEN without MaxControlTransfer
        Words({0x55, 12, 1}),                    // not a host message type
        Words({kCommand, 48, 1, 2, 0, 0, 0, 0, 0, 1, 0, 0}),  // in fragments
    };
    for (const Bytes& message : violations) mbim_.OnMessage(engine_, MbimFunction::kOutChannel, message);
    // Read without waiting, so OnMessage has to count a violation before it returns. The two bad
    // OPENs must not open a session either.
    EXPECT_EQ(mbim_.Violations(), std::size(violations));
    EXPECT_FALSE(mbim_.Opened());
}

}  // namespace
}  // namespace sim
