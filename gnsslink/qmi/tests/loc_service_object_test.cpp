// The LOC service object: header, id lists and structure sizes, and requests
// that go through the codec and come back unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "loc_client_tables.h"
#include "loc_service_v02.h"

namespace {

using Ranges = std::vector<std::pair<uint16_t, uint16_t>>;

// Both ends of a range are included: {0x1E, 0x23} gives six ids. The counter is wider than the
// ids, so a range ending at 0xFFFF would still end the loop.
std::vector<uint16_t> Expand(const Ranges& ranges)
{
    std::vector<uint16_t> ids;
    for (const auto& [low, high] : ranges)
        for (unsigned id = low; id <= high; ++id) ids.push_back(static_cast<uint16_t>(id));
    return ids;
}

// Ranges must stay in ascending order, because the expanded list is compared with the table
// position by position. These add up to 126 ids and the indication ranges to 139 + 12 + 18 = 169,
// the counts checked in HeaderAndIdLists.
const Ranges kRequestIds = {{0x1E, 0x23}, {0x32, 0x5F}, {0x63, 0x6C}, {0x6F, 0x76}, {0x79, 0x7B}, {0x7D, 0x7F},
                            {0x82, 0x85}, {0x88, 0x8B}, {0x8D, 0x8F}, {0x92, 0x92}, {0x95, 0x96}, {0x99, 0x9B},
                            {0x9D, 0xA2}, {0xA6, 0xAA}, {0xAD, 0xB2}, {0xB4, 0xB8}, {0xBA, 0xBA}, {0xBC, 0xBF},
                            {0xC1, 0xC2}, {0xC4, 0xC4}, {0xCA, 0xCC}};
const Ranges kIndicationIds = {{0x24, 0xAE}, {0xB0, 0xBB}, {0xBE, 0xCF}};

qmi_idl_service_object_type Loc() { return loc_get_service_object_v02(); }

// Keeps the table's own order, so comparing the result checks the sorting as well as the ids.
std::vector<uint16_t> TableIds(qmi_msg_type type)
{
    std::vector<uint16_t> ids;
    for (unsigned i = 0; i < Loc()->n_msgs[type]; ++i) ids.push_back(Loc()->msgid_to_msg[type][i].msg_id);
    return ids;
}

// The decoded structure size of a message: one byte less is refused first.
bool StructSizeIs(qmi_msg_type type, uint16_t id, uint32_t size)
{
    std::vector<uint8_t> buf(size + 1);
    // size must be at least 1, since size - 1 is unsigned and would wrap. The message is empty, so
    // the decode may fail for other reasons; only the too-small error counts. For a 4-byte
    // structure 3 is refused and 4 is not, which leaves 4 as the one size that passes.
    const int shorter = qmi_idl_decode_message(Loc(), type, id, nullptr, 0, buf.data(), size - 1);
    const int exact = qmi_idl_decode_message(Loc(), type, id, nullptr, 0, buf.data(), size);
    return shorter == QMI_IDL_ERR_STRUCT_TOO_SMALL && exact != QMI_IDL_ERR_STRUCT_TOO_SMALL;
}

TEST(LocServiceObject, HeaderAndIdLists)
{
    const qmi_idl_service_object* s = Loc();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->library_version, 6u);
    EXPECT_EQ(s->idl_version, 2u);
    EXPECT_EQ(s->service_id, 0x10u);
    EXPECT_EQ(s->max_msg_len, 10015u);
    EXPECT_EQ(s->idl_minor_version, 111u);
    EXPECT_EQ(s->parent_service_obj, nullptr);
    EXPECT_EQ(s->n_msgs[QMI_MSG_REQUEST], 126);
    EXPECT_EQ(s->n_msgs[QMI_MSG_RESPONSE], 126);
    EXPECT_EQ(s->n_msgs[QMI_MSG_INDICATION], 169);
    EXPECT_EQ(TableIds(QMI_MSG_REQUEST), Expand(kRequestIds));
    EXPECT_EQ(TableIds(QMI_MSG_RESPONSE), Expand(kRequestIds));
    EXPECT_EQ(TableIds(QMI_MSG_INDICATION), Expand(kIndicationIds));
}

TEST(LocServiceObject, GetterWantsExactVersions)
{
    // Each row but the first changes one number. Minor and library version are tried one below and
    // one above, so a newer version is refused just like an older one.
    const struct {
        uint32_t major, minor, library;
        bool found;
    } cases[] = {{2, 111, 6, true}, {1, 111, 6, false}, {2, 110, 6, false}, {2, 112, 6, false}, {2, 111, 5, false},
                 {2, 111, 7, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(qmiLoc_get_service_object_v02(c.major, c.minor, c.library) != nullptr, c.found)
            << c.major << "." << c.minor << " library " << c.library;
    }
}

// The client tables and the service object state the same sizes separately. A structure changed on
// one side only shows up here with its id.
TEST(LocServiceObject, StructureSizesMatchTheClientTables)
{
    for (const auto& e : locClientEventIndTable) {
        EXPECT_TRUE(StructSizeIs(QMI_MSG_INDICATION, static_cast<uint16_t>(e.id), static_cast<uint32_t>(e.size)))
            << "event 0x" << std::hex << e.id;
    }
    for (const auto& e : locClientRespIndTable) {
        EXPECT_TRUE(StructSizeIs(QMI_MSG_INDICATION, static_cast<uint16_t>(e.id), static_cast<uint32_t>(e.size)))
            << "response indication 0x" << std::hex << e.id;
    }
    for (const uint16_t id : Expand(kRequestIds)) {
        EXPECT_TRUE(StructSizeIs(QMI_MSG_RESPONSE, id, sizeof(QMI_LOC_GENERIC_RESP_MSG))) << "response 0x" << std::hex
                                                                                        << id;
        uint32_t length = 0;
        // Returns false for ids it gives no payload length for, and those are left out of the
        // comparison. For the rest, the length the client uses must equal the size the codec
        // expects.
        if (locClientGetReqPayloadLength(id, &length)) {
            uint32_t size = 0;
            ASSERT_EQ(qmi_idl_request_struct_len(Loc(), id, &size), QMI_IDL_LIB_NO_ERR);
            EXPECT_EQ(size, length) << "request 0x" << std::hex << id;
        }
    }
}

// Every request: its zeroed structure encodes within the table's maximum
// and decodes back to the same bytes.
TEST(LocServiceObject, EveryRequestRoundTripsEmpty)
{
    for (const uint16_t id : Expand(kRequestIds)) {
        uint32_t size = 0;
        uint32_t max = 0;
        ASSERT_EQ(qmi_idl_request_struct_len(Loc(), id, &size), QMI_IDL_LIB_NO_ERR);
        ASSERT_EQ(qmi_idl_max_request_len(Loc(), id, &max), QMI_IDL_LIB_NO_ERR);
        // The 0xEE fill makes any byte the decoder leaves unwritten differ from the zeroed input.
        // The spare byte gives out and wire real storage even when the size or the maximum is 0.
        std::vector<uint8_t> in(size), out(size + 1, 0xEE), wire(max + 1);
        uint32_t len = 0;
        ASSERT_EQ(qmi_idl_encode_message(Loc(), id, in.data(), size, wire.data(), max, &len), QMI_IDL_LIB_NO_ERR)
            << std::hex << id;
        ASSERT_EQ(qmi_idl_decode_message(Loc(), QMI_MSG_REQUEST, id, wire.data(), len, out.data(), size),
                  QMI_IDL_LIB_NO_ERR)
            << std::hex << id;
        // A request without fields has size 0 and an empty vector, whose data() may be null, so
        // memcmp is skipped for it.
        EXPECT_TRUE(size == 0 || std::memcmp(in.data(), out.data(), size) == 0) << std::hex << id;
    }
}

// The buffer is exactly the table's maximum, so a maximum set too low makes the encode fail here.
// The result is cut to the bytes written. EXPECT is used because ASSERT cannot stand in a function
// that returns a value.
template <class T>
std::vector<uint8_t> Encode(uint16_t id, const T& req)
{
    uint32_t max = 0;
    EXPECT_EQ(qmi_idl_max_request_len(Loc(), id, &max), QMI_IDL_LIB_NO_ERR);
    std::vector<uint8_t> wire(max);
    uint32_t len = 0;
    EXPECT_EQ(qmi_idl_encode_message(Loc(), id, &req, sizeof req, wire.data(), max, &len), QMI_IDL_LIB_NO_ERR);
    wire.resize(len);
    return wire;
}

// Compares the whole structure, padding and unset optional fields included, so callers have to
// zero theirs before filling it. A failed ASSERT leaves only this helper; the calling test goes
// on. The copy is on the heap because some requests are large.
template <class T>
void ExpectRoundTrip(uint16_t id, const T& req)
{
    const auto wire = Encode(id, req);
    auto back = std::make_unique<T>();
    std::memset(back.get(), 0xEE, sizeof(T));
    ASSERT_EQ(qmi_idl_decode_message(Loc(), QMI_MSG_REQUEST, id, wire.data(), static_cast<uint32_t>(wire.size()),
                                     back.get(), sizeof(T)),
              QMI_IDL_LIB_NO_ERR);
    EXPECT_EQ(0, std::memcmp(&req, back.get(), sizeof(T))) << "request 0x" << std::hex << id;
}

TEST(LocServiceObject, RegEventsOnTheWire)
{
    QMI_LOC_REG_EVENTS_REQ_MSG req{};
    req.event_reg_mask = 0x80082133;
    req.client_str_id_valid = 1;
    // Copies the terminator too, but the wire carries just the four characters, with length 4.
    std::memcpy(req.client_str_id, "ROZA", 5);
    req.client_type_valid = 1;
    req.client_type = 1;
    // The mask is little-endian over eight bytes: 0x80082133 becomes 33 21 08 80 and four zeros.
    // With 3-byte headers the message is 11 + 7 + 7 = 25 bytes.
    const std::vector<uint8_t> expected = {0x01, 8, 0, 0x33, 0x21, 0x08, 0x80, 0, 0, 0, 0,  // mask
                                           0x10, 4, 0, 'R', 'O', 'Z', 'A',                  // client string
                                           0x11, 4, 0, 1, 0, 0, 0};                          // client type
    EXPECT_EQ(Encode(QMI_LOC_REG_EVENTS, req), expected);
    ExpectRoundTrip(QMI_LOC_REG_EVENTS, req);
}

TEST(LocServiceObject, PremiumServicesConfigOnTheWire)
{
    // Neither field has a valid flag, so the zero in the second is sent as well: two TLVs of 7
    // bytes, 14 in all.
    const QMI_LOC_SET_PREMIUM_SERVICES_CONFIG_REQ_MSG req{1, 0};
    const std::vector<uint8_t> expected = {0x01, 4, 0, 1, 0, 0, 0, 0x02, 4, 0, 0, 0, 0, 0};
    EXPECT_EQ(Encode(QMI_LOC_SET_PREMIUM_SERVICES_CONFIG, req), expected);
}

// The largest requests, filled to their limits, fit their table entries.
TEST(LocServiceObject, FullRequestsRoundTrip)
{
    QMI_LOC_START_REQ_MSG start{};
    start.session_id = 3;
    // An optional field is encoded only with its flag set. If a flag were missing, the value would
    // come back as zero and the comparison would fail.
    start.fix_recurrence_valid = start.horizontal_accuracy_level_valid = start.min_interval_valid = 1;
    start.fix_recurrence = 1;
    start.horizontal_accuracy_level = 3;
    start.min_interval = 1000;
    start.application_id_valid = 1;
    // The strings are 24, 32 and 8 characters long; strcpy adds a terminator, so the arrays need
    // room for 25, 33 and 9 bytes.
    std::strcpy(start.application_id.provider, "provider-of-24-chars-abc");
    std::strcpy(start.application_id.name, "an application name of 32 chars!");
    start.application_id.version_valid = 1;
    std::strcpy(start.application_id.version, "1.2.3.45");
    start.position_report_timeout_valid = 1;
    start.position_report_timeout = 40000;
    ExpectRoundTrip(QMI_LOC_START, start);

    auto ap = std::make_unique<QMI_LOC_INJECT_WIFI_AP_DATA_REQ_MSG>();
    std::memset(ap.get(), 0, sizeof *ap);
    ap->wifi_ap_info_len = QMI_LOC_WIFI_AP_MAX;
    ap->wifi_ap_info_ext_valid = 1;
    ap->wifi_ap_info_ext_len = QMI_LOC_WIFI_AP_MAX;
    // Address, signal strength and channel vary with i, so entries that swap places or repeat are
    // noticed. The channel runs from 1 to 13 and is 1 again at i = 13. The negative strengths
    // check that signs survive.
    for (unsigned i = 0; i < QMI_LOC_WIFI_AP_MAX; ++i) {
        ap->wifi_ap_info[i].wifi_ap_data_mask = 0x6430;
        ap->wifi_ap_info[i].mac_addr[5] = static_cast<uint8_t>(i);
        ap->wifi_ap_info[i].rssi = -40 - static_cast<int32_t>(i);
        ap->wifi_ap_info[i].channel = static_cast<uint16_t>(1 + i % 13);
        ap->wifi_ap_info_ext[i].host_timestamp = 1000 + i;
        ap->wifi_ap_info_ext[i].frequency = 2412;
        std::memset(ap->wifi_ap_info_ext[i].ssid, 's', QMI_LOC_SSID_MAX);
        ap->wifi_ap_info_ext[i].rssi_x10 = -400;
    }
    ap->on_demand_scan_valid = 1;
    ap->on_demand_scan = 1;
    ExpectRoundTrip(QMI_LOC_INJECT_WIFI_AP_DATA, *ap);

    auto wifi = std::make_unique<QMI_LOC_INJECT_WIFI_POSITION_REQ_MSG>();
    std::memset(wifi.get(), 0, sizeof *wifi);
    wifi->ap_info_valid = wifi->ssid_list_valid = 1;
    wifi->ap_info_len = wifi->ssid_list_len = QMI_LOC_WIFI_AP_MAX;
    for (unsigned i = 0; i < QMI_LOC_WIFI_AP_MAX; ++i) {
        wifi->ap_info[i].rssi = -50;
        wifi->ap_info[i].ap_qualifier = 8;
        std::memset(wifi->ssid_list[i].ssid, 'n', QMI_LOC_SSID_MAX);
    }
    ExpectRoundTrip(QMI_LOC_INJECT_WIFI_POSITION, *wifi);

    auto cert = std::make_unique<QMI_LOC_INJECT_SUPL_CERTIFICATE_REQ_MSG>();
    std::memset(cert.get(), 0, sizeof *cert);
    cert->supl_cert_id = 9;
    cert->supl_cert_data_len = sizeof cert->supl_cert_data;
    std::memset(cert->supl_cert_data, 0xC3, sizeof cert->supl_cert_data);
    ExpectRoundTrip(QMI_LOC_INJECT_SUPL_CERTIFICATE, *cert);

    auto orbits = std::make_unique<QMI_LOC_INJECT_ORBITS_DATA_REQ_MSG>();
    std::memset(orbits.get(), 0, sizeof *orbits);
    // 102400 bytes in 100 parts makes 1024 a part, and part_num equals total_parts, as for the
    // last one.
    orbits->total_size = 102400;
    orbits->total_parts = 100;
    orbits->part_num = 100;
    orbits->part_data_len = QMI_LOC_ORBITS_PART_MAX;
    std::memset(orbits->part_data, 0x5A, QMI_LOC_ORBITS_PART_MAX);
    ExpectRoundTrip(QMI_LOC_INJECT_ORBITS_DATA, *orbits);
    // Both ids take the same structure, so one filled request covers the two table entries.
    ExpectRoundTrip(QMI_LOC_INJECT_PREDICTED_ORBITS_DATA, *orbits);

    auto ni = std::make_unique<QMI_LOC_NI_USER_RESPONSE_REQ_MSG>();
    std::memset(ni.get(), 0, sizeof *ni);
    ni->user_resp = 1;
    ni->notification_type = 3;
    // Valid flags also sit inside the payload, one for each nested block. The requestor string is
    // counted by its length member, unlike the terminated URLs.
    ni->payload.supl_request_valid = 1;
    ni->payload.supl_request.value_mask = 0x61;
    std::strcpy(ni->payload.supl_request.supl_server_info.url, "supl.example.net:7275");
    ni->payload.supl_request.requestor_id.formatted_string_len = 64;
    std::memset(ni->payload.supl_request.requestor_id.formatted_string, 'r', 64);
    ni->payload.emergency_notification_valid = 1;
    std::strcpy(ni->payload.emergency_notification.eslp_url, "eslp.example.net");
    ExpectRoundTrip(QMI_LOC_NI_USER_RESPONSE, *ni);

    QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS_REQ_MSG protocol{};
    protocol.wifi_scan_inject_timeout_valid = 1;
    protocol.wifi_scan_inject_timeout = 5;
    protocol.lppe_cp_config_valid = 1;
    protocol.lppe_cp_config = 0x1234;
    // Only the two flagged fields appear. The first is a single byte; the second takes eight, with
    // 0x1234 as 34 12 and six zeros, which makes 4 + 11 = 15 bytes.
    const std::vector<uint8_t> expected = {0x17, 1, 0, 5, 0x1A, 8, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Encode(QMI_LOC_SET_PROTOCOL_CONFIG_PARAMETERS, protocol), expected);
}

}  // namespace
