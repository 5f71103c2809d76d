// The NAS and COEX layouts against bytes written out by hand and against
// the simulated services' own encoder, and the serving kind, network and
// entry 202 read from them.
#include "coex_device.h"

#include <sim/coex_services.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::NasServingSystem;
using Kind = NasServingSystem::Kind;

qmi_idl_service_object_type Nas() {
    return qmiNas_get_service_object_v01(NAS_V01_IDL_MAJOR_VERS, NAS_V01_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION);
}
qmi_idl_service_object_type Coex() {
    return qmiCoex_get_service_object_v01(COEX_V01_IDL_MAJOR_VERS, COEX_V01_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION);
}

// Each TLV goes out as one type byte, a two-byte length with the low byte first, then the value. A
// value of 341 bytes gets the length bytes 0x55, 0x01; more than 65535 bytes would not fit the
// length field.
Bytes Wire(const std::vector<sim::qmi_wire::Tlv>& tlvs) {
    Bytes out;
    for (const auto& tlv : tlvs) {
        out.push_back(tlv.type);
        out.push_back(static_cast<std::uint8_t>(tlv.value.size()));
        out.push_back(static_cast<std::uint8_t>(tlv.value.size() >> 8));
        out.insert(out.end(), tlv.value.begin(), tlv.value.end());
    }
    return out;
}

// Encodes into a 512-byte buffer and cuts it to the length the encoder reports. EXPECT is used
// because ASSERT cannot return from a function with a result; if the encoder fails without setting
// the length, callers compare against an empty vector.
template <class T>
Bytes Encode(qmi_idl_service_object_type service, std::uint16_t id, const T& request) {
    Bytes out(512);
    std::uint32_t length = 0;
    EXPECT_EQ(qmi_idl_encode_message(service, id, &request, sizeof request, out.data(), out.size(), &length), 0);
    out.resize(length);
    return out;
}

TEST(CoexMessagesTest, ServiceObjectsAnswerOnlyTheirVersions) {
    // ASSERT rather than EXPECT, since the lines below dereference the pointer.
    ASSERT_NE(Nas(), nullptr);
    EXPECT_EQ(Nas()->service_id, 0x03u);
    EXPECT_EQ(Nas()->max_msg_len, 36643u);
    EXPECT_EQ(Nas()->n_msgs[QMI_MSG_REQUEST], 149);
    EXPECT_EQ(Nas()->n_msgs[QMI_MSG_INDICATION], 45);
    ASSERT_NE(Coex(), nullptr);
    EXPECT_EQ(Coex()->service_id, 0x22u);
    EXPECT_EQ(Coex()->max_msg_len, 8204u);
    EXPECT_EQ(Coex()->n_msgs[QMI_MSG_RESPONSE], 43);
    EXPECT_EQ(Coex()->n_msgs[QMI_MSG_INDICATION], 13);
    EXPECT_EQ(qmiNas_get_service_object_v01(1, 234, QMI_IDL_LIB_VERSION), nullptr);
    EXPECT_EQ(qmiCoex_get_service_object_v01(1, 38, 5), nullptr);
}

TEST(CoexMessagesTest, RequestsEncodeAsWrittenOut) {
    // Zero initialisation leaves every switch unset, so only the three set below may reach the
    // wire. In each pair the first number marks the switch as present and the second is its value:
    // {1, 0} is still sent, as a TLV holding 0.
    QMI_NAS_INDICATION_REGISTER_REQ_MSG reg{};
    *NasRegisterSwitch(&reg, kNasRegSystemSelection) = {1, 0};
    *NasRegisterSwitch(&reg, kNasRegServingSystem) = {1, 0};
    *NasRegisterSwitch(&reg, kNasRegSysInfo) = {1, 1};
    EXPECT_EQ(Encode(Nas(), QMI_NAS_INDICATION_REGISTER, reg),
              (Bytes{0x10, 1, 0, 0, 0x13, 1, 0, 0, 0x18, 1, 0, 1}));
    EXPECT_EQ(NasRegisterSwitch(&reg, 0x11), nullptr);
    // The mask travels as eight bytes, low byte first, although 4 would fit in one.
    EXPECT_EQ(Encode(Nas(), QMI_NAS_SYS_INFO_REPORT_MASK, QMI_NAS_SYS_INFO_REPORT_MASK_REQ_MSG{4}),
              (Bytes{0x01, 8, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
    QMI_COEX_INDICATION_REGISTER_REQ_MSG coexReg{};
    coexReg.reg[kCoexRegListIndex] = {1, 1};
    EXPECT_EQ(Encode(Coex(), QMI_COEX_INDICATION_REGISTER, coexReg), (Bytes{0x19, 1, 0, 1}));
    // The initialiser is the state 0, the presence flag 1 and the entry 202. The flag itself is
    // not sent; it makes TLV 0x10 appear, with 202 as 0xCA and three zero bytes.
    EXPECT_EQ(Encode(Coex(), QMI_COEX_WLAN_5GHZ_STATE, QMI_COEX_WLAN_5GHZ_STATE_REQ_MSG{0, 1, 202}),
              (Bytes{0x01, 1, 0, 0, 0x10, 4, 0, 0xCA, 0, 0, 0}));
}

// A serving LTE network 262/01 (third MNC digit absent), as the modem writes it.
TEST(CoexMessagesTest, ServingLteIndicationAsWrittenOut) {
    Bytes wire = {0x14, 9, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x19, 45, 0};
    // These 38 zeros and the seven bytes after them make up the 45 announced for TLV 0x19: a
    // presence byte, three MCC digits and three MNC digits.
    wire.insert(wire.end(), 38, 0);
    wire.insert(wire.end(), {1, '2', '6', '2', '0', '1', 0xFF});
    QMI_NAS_SYS_INFO info;
    ASSERT_EQ(qmi_idl_decode_message(Nas(), QMI_MSG_INDICATION, QMI_NAS_SYS_INFO_IND, wire.data(), wire.size(), &info,
                                     sizeof info),
              0);
    EXPECT_EQ(CoexSelectServingRat(&info), 5u);
    const COEX_PLMN plmn = CoexPlmnFromSysInfo(&info);
    // One presence byte, then MCC and MNC as four bytes each, zero-terminated. The absent third
    // MNC digit, 0xFF on the wire, has to come out as 0.
    const std::uint8_t expected[9] = {1, '2', '6', '2', 0, '0', '1', 0, 0};
    EXPECT_EQ(std::memcmp(&plmn, expected, 9), 0);
}

// The serving kind and network, from 0x4D's response and from 0x4E.
TEST(CoexMessagesTest, ServingKindAndNetworkTable) {
    using Rat = NasServingSystem::Rat;
    struct Case {
        const char* name;
        NasServingSystem serving;
        // As the rows use it: 0 none, 1 CDMA, 2 HDR, 3 GSM, 4 WCDMA, 5 LTE, 6 TD-SCDMA, 7 LTE with
        // NR available, 8 NR.
        ULONG kind;
        const char* plmn;  // 9 bytes, or nullptr for nine zeros
    };
    const Rat lte{1, "262", "01"};
    // Where several kinds are in service the rows fix which one wins: NR over LTE, LTE over WCDMA,
    // WCDMA over TD-SCDMA, TD-SCDMA over GSM, GSM over HDR. HDR beats CDMA at equal status but
    // loses to a CDMA status of 2. LTE turns from 5 into 7 only with the first NR flag at 1 and
    // the restriction present and 0. The network strings are split because a hex or octal escape
    // would otherwise swallow the digits after it.
    const Case cases[] = {
        {"nothing", {}, 0, nullptr},
        {"CDMA only", {{{Kind::Cdma, {}}}}, 1, nullptr},
        {"CDMA 2, HDR 1", {{{Kind::Cdma, {2}}, {Kind::Hdr, {1}}}}, 1, nullptr},
        {"CDMA 1, HDR 1", {{{Kind::Cdma, {1}}, {Kind::Hdr, {1}}}}, 2, nullptr},
        {"GSM", {{{Kind::Hdr, {}}, {Kind::Gsm, {1, "262", "07"}}}}, 3, "\x01" "262\0" "07\0\0"},
        {"TD-SCDMA", {{{Kind::Gsm, {1, "262", "07"}}, {Kind::Tdscdma, {1, "460", "00"}}}}, 6, "\x01" "460\0" "00\0\0"},
        {"WCDMA over TD-SCDMA", {{{Kind::Tdscdma, {1, "460", "00"}}, {Kind::Wcdma, {1, "460", "01"}}}}, 4,
         "\x01" "460\0" "01\0\0"},
        {"LTE", {{{Kind::Wcdma, {1, "460", "01"}}, {Kind::Lte, lte}}}, 5, "\x01" "262\0" "01\0\0"},
        {"LTE without service", {{{Kind::Lte, {0, "262", "01"}}}}, 0, nullptr},
        {"LTE, NR available", {{{Kind::Lte, lte}}, 1, 0}, 7, "\x01" "262\0" "01\0\0"},
        {"LTE, NR restricted", {{{Kind::Lte, lte}}, 1, 1}, 5, "\x01" "262\0" "01\0\0"},
        {"LTE, NR flag alone", {{{Kind::Lte, lte}}, 1, std::nullopt}, 5, "\x01" "262\0" "01\0\0"},
        {"NR", {{{Kind::Lte, lte}, {Kind::Nr, {1, "310", "260"}}}}, 8, "\x01" "310\0" "260\0"},
    };
    for (const Case& c : cases) {
        for (bool indication : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (indication ? " (0x4E)" : " (0x4D)"));
            auto tlvs = sim::NasService::Encode(c.serving, indication);
            // Only a response carries the result TLV; an indication starts directly with the
            // system information.
            if (!indication) tlvs.insert(tlvs.begin(), sim::qmi_wire::Success());
            const Bytes wire = Wire(tlvs);
            QMI_NAS_GET_SYS_INFO_RESP_MSG response;
            // An indication is decoded straight into the info member, so the checks below read the
            // same place in both passes. The size has to follow the chosen target.
            void* out = indication ? static_cast<void*>(&response.info) : &response;
            const std::uint32_t size = indication ? sizeof response.info : sizeof response;
            ASSERT_EQ(qmi_idl_decode_message(Nas(), indication ? QMI_MSG_INDICATION : QMI_MSG_RESPONSE,
                                             indication ? QMI_NAS_SYS_INFO_IND : QMI_NAS_GET_SYS_INFO, wire.data(),
                                             wire.size(), out, size),
                      0);
            EXPECT_EQ(CoexSelectServingRat(&response.info), c.kind);
            const COEX_PLMN plmn = CoexPlmnFromSysInfo(&response.info);
            std::uint8_t expected[9] = {};
            if (c.plmn != nullptr) std::memcpy(expected, c.plmn, 9);
            EXPECT_EQ(std::memcmp(&plmn, expected, 9), 0);
        }
    }
}

TEST(CoexMessagesTest, CoexListIndicationAndEntry202) {
    // Active, two entries: {202, 10, 20, 30} and {7, 11, 21, 31}.
    Bytes wire = {0x10, 1, 0, 1, 0x11, 41, 0, 2};
    // An entry takes 20 bytes: three 32-bit values and one 64-bit value. Two entries and the count
    // byte give the length 41 above.
    for (std::uint32_t e : {0u, 1u}) {
        const std::uint32_t id = e == 0 ? 202 : 7;
        for (std::uint32_t v : {id, 10 + e, 20 + e}) wire.insert(wire.end(), {std::uint8_t(v), 0, 0, 0});
        wire.insert(wire.end(), {std::uint8_t(30 + e), 0, 0, 0, 0, 0, 0, 0});
    }
    QMI_COEX_LIST_IND_MSG list;
    ASSERT_EQ(qmi_idl_decode_message(Coex(), QMI_MSG_INDICATION, QMI_COEX_LIST_IND, wire.data(), wire.size(), &list,
                                     sizeof list),
              0);
    ASSERT_EQ(list.entries_len, 2u);
    EXPECT_EQ(list.entries[1].id, 7u);
    EXPECT_EQ(list.entries[1].params.third, 31u);
    EXPECT_EQ(CoexParseCoexIndication(&list), 1);

    struct Case {
        const char* name;
        std::optional<std::uint8_t> active;
        std::optional<std::vector<std::uint32_t>> ids;
        // 1 when 202 is listed, 0 when an active list lacks it, -1 when the flag is missing or 0
        // or there is no list. A flag of 2 counts as active.
        int present;
    };
    const Case cases[] = {
        {"202 listed", 1, std::vector<std::uint32_t>{5, 202}, 1},
        {"202 not listed", 1, std::vector<std::uint32_t>{5}, 0},
        {"empty list", 2, std::vector<std::uint32_t>{}, 0},
        {"inactive", 0, std::vector<std::uint32_t>{202}, -1},
        {"no list", 1, std::nullopt, -1},
        {"no flag", std::nullopt, std::vector<std::uint32_t>{202}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sim::qmi_wire::Tlv> tlvs;
        if (c.active) tlvs.push_back(sim::qmi_wire::U8(0x10, *c.active));
        if (c.ids) {
            // The value opens with the entry count, so an empty vector still sends a list TLV,
            // unlike nullopt, which sends none.
            sim::qmi_wire::Tlv t{0x11, {static_cast<std::uint8_t>(c.ids->size())}};
            for (std::uint32_t id : *c.ids) {
                // Only the low byte of the id is written, so ids in the table must stay below 256.
                t.value.insert(t.value.end(), {std::uint8_t(id), 0, 0, 0});
                t.value.insert(t.value.end(), 16, 0);
            }
            tlvs.push_back(t);
        }
        const Bytes w = Wire(tlvs);
        // The same structure serves every case, so the decoder must clear the presence of absent
        // TLVs: "no list" follows a case that had one and would otherwise see its 202.
        ASSERT_EQ(qmi_idl_decode_message(Coex(), QMI_MSG_INDICATION, QMI_COEX_LIST_IND, w.data(), w.size(), &list,
                                         sizeof list),
                  0);
        EXPECT_EQ(CoexParseCoexIndication(&list), c.present);
    }
    // Seventeen entries do not fit the structure: refused, not overrun.
    sim::qmi_wire::Tlv many{0x11, {17}};
    // All 17 entries are really there, 341 bytes with the count, so the message is refused for its
    // count and not for being cut short.
    many.value.insert(many.value.end(), 17 * 20, 0);
    const Bytes w = Wire({sim::qmi_wire::U8(0x10, 1), many});
    EXPECT_NE(qmi_idl_decode_message(Coex(), QMI_MSG_INDICATION, QMI_COEX_LIST_IND, w.data(), w.size(), &list,
                                     sizeof list),
              0);
}

}  // namespace
