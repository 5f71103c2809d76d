// The NAS and COEX service objects the coexistence driver carries: the
// messages it uses with their layouts; every other id of the services is
// listed with an empty layout, responses with the standard result.
#include "coex_qmi_messages.h"

#include "qmi/qmi_idl_describe.h"

#include <array>
#include <iterator>

namespace {

using namespace qmi_idl_describe;

// ------------------------------------------------------------ aggregate types

enum TypeIndex : uint16_t { T_RESPONSE, T_STATUS, T_SYS_INFO, T_ENTRY_PARAMS, T_ENTRY, T_COUNT };

using Resp = QMI_COEX_RESPONSE_MSG;
// Both codes are held as 32-bit fields but described with the 16-bit enum element, so the
// structure is wider than what the descriptor names. Elements are listed in wire order and END
// closes the list.
constexpr uint8_t response_elements[] = {E_ENUM16(Resp, result), E_ENUM16(Resp, error), END};
using Status = QMI_NAS_SERVICE_STATUS;
// A radio technology's status travels as one aggregate, so its three members are present or absent
// together. The valid flag sits outside, beside the member in QMI_NAS_SYS_INFO.
constexpr uint8_t status_elements[] = {E_U32(Status, srv_status), E_U32(Status, true_srv_status),
                                       E_U8(Status, is_pref_data_path), END};
using Sys = QMI_NAS_3GPP_SYS_INFO;
// The valid bytes here are ordinary elements of the aggregate, not flags kept by the codec for a
// TLV. A received 3GPP block therefore fills each value whether its flag is 0 or 1, and a reader
// has to test the flag first. Leaving one element out would shift the decoding of those after it.
constexpr uint8_t sys_info_elements[] = {
    E_U8(Sys, srv_domain_valid),       E_U32(Sys, srv_domain),    E_U8(Sys, srv_capability_valid),
    E_U32(Sys, srv_capability),        E_U8(Sys, roam_status_valid), E_U32(Sys, roam_status),
    E_U8(Sys, is_sys_forbidden_valid), E_U8(Sys, is_sys_forbidden), E_U8(Sys, lac_valid),
    E_U16(Sys, lac),                   E_U8(Sys, cell_id_valid),  E_U32(Sys, cell_id),
    E_U8(Sys, reg_reject_valid),       E_U8(Sys, reject_srv_domain), E_U8(Sys, reject_cause),
    E_U8(Sys, tac_valid),              E_U16(Sys, tac),           E_U8(Sys, egprs_supp_valid),
    E_U8(Sys, egprs_supp),             E_U8(Sys, hs_call_status_valid), E_U32(Sys, hs_call_status),
    E_U8(Sys, network_id_valid),       E_BYTES(Sys, mcc, 3),      E_BYTES(Sys, mnc, 3),
    END};
using Params = QMI_COEX_ENTRY_PARAMS;
// The names of the three members say nothing about their use; only their widths matter to the
// codec: two 32-bit values and one 64-bit value.
constexpr uint8_t entry_params_elements[] = {E_U32(Params, first), E_U32(Params, second), E_U64(Params, third), END};
using Entry = QMI_COEX_ENTRY;
// The nested parameters are reached by type number, so T_ENTRY_PARAMS has to be the row of `types`
// that describes QMI_COEX_ENTRY_PARAMS.
constexpr uint8_t entry_elements[] = {E_U32(Entry, id), E_AGG(Entry, params, T_ENTRY_PARAMS), END};

// Rows stand in the order of TypeIndex, because E_AGG names a type by its position here.
// T_SYS_INFO is 2, for example, so the third row has to describe QMI_NAS_3GPP_SYS_INFO.
constexpr qmi_idl_type_table_entry types[] = {
    {sizeof(Resp), 0, response_elements},     {sizeof(Status), 0, status_elements},
    {sizeof(Sys), 0, sys_info_elements},      {sizeof(Params), 0, entry_params_elements},
    {sizeof(Entry), 0, entry_elements},
};
// This catches a missing or extra row, but not two rows that changed places.
static_assert(std::size(types) == T_COUNT);

// ---------------------------------------------------------- TLV descriptors

constexpr uint8_t response_tlvs[] = {MAND_LAST(0x02), E_AGG(Resp, result, T_RESPONSE)};

using NasReg = QMI_NAS_INDICATION_REGISTER_REQ_MSG;
// The TLV number is passed separately since the numbers in `low` have gaps: 0x11 and 0x16 are
// skipped, so low[1] is 0x12 and low[5] is 0x17.
#define LOW(i, t) OPT_V(NasReg, low[i].valid, low[i].value, t), E_U8(NasReg, low[i].value)
// The numbers in `high` have no gaps and follow from the index: high[0] is 0x22 and high[29] is
// 0x3F.
#define HIGH(i) OPT_V(NasReg, high[i].valid, high[i].value, 0x22 + (i)), E_U8(NasReg, high[i].value)
// The last TLV is written out instead of using HIGH(30), because it needs the marker that ends the
// list; its number is still 0x22 + 30 = 0x40. The index and number pairs of the LOW rows must
// agree with kLow in NasRegisterSwitch.
constexpr uint8_t nas_register_tlvs[] = {
    LOW(0, 0x10),  LOW(1, 0x12),  LOW(2, 0x13),  LOW(3, 0x14),  LOW(4, 0x15),  LOW(5, 0x17),  LOW(6, 0x18),
    LOW(7, 0x19),  LOW(8, 0x1A),  LOW(9, 0x1B),  LOW(10, 0x1C), LOW(11, 0x1D), LOW(12, 0x1E), LOW(13, 0x1F),
    LOW(14, 0x20), OPT(NasReg, tlv_0x21, 0x21), E_BYTES(NasReg, tlv_0x21, 2),
    HIGH(0),  HIGH(1),  HIGH(2),  HIGH(3),  HIGH(4),  HIGH(5),  HIGH(6),  HIGH(7),  HIGH(8),  HIGH(9),  HIGH(10),
    HIGH(11), HIGH(12), HIGH(13), HIGH(14), HIGH(15), HIGH(16), HIGH(17), HIGH(18), HIGH(19), HIGH(20), HIGH(21),
    HIGH(22), HIGH(23), HIGH(24), HIGH(25), HIGH(26), HIGH(27), HIGH(28), HIGH(29),
    OPT_V_LAST(NasReg, high[30].valid, high[30].value, 0x40), E_U8(NasReg, high[30].value)};
#undef LOW
#undef HIGH

using Mask = QMI_NAS_SYS_INFO_REPORT_MASK_REQ_MSG;
// A mandatory TLV has no valid flag in the structure, so the mask is sent whatever its value, zero
// included.
constexpr uint8_t nas_report_mask_tlvs[] = {MAND_LAST(0x01), E_U64(Mask, mask)};

// NAS 0x4D's response and 0x4E: one layout, their own TLV numbers.
using SysResp = QMI_NAS_GET_SYS_INFO_RESP_MSG;
// F is pasted to form the flag's name: STATUS(gsm_srv_status, 0x12) uses info.gsm_srv_status_valid
// and info.gsm_srv_status. The offsets are taken from the whole response, so they include the
// result in front of `info`.
#define STATUS(F, t) OPT_V(SysResp, info.F##_valid, info.F, t), E_AGG(SysResp, info.F, T_STATUS)
#define SYS(F, t) OPT_V(SysResp, info.F##_valid, info.F, t), E_AGG(SysResp, info.F, T_SYS_INFO)
// The numbers must stay in step with the response, not with the indication below: 0x25 here is the
// TD-SCDMA system information, while in the indication 0x25 is the TD-SCDMA service status.
constexpr uint8_t nas_sys_info_resp_tlvs[] = {
    MAND(0x02), E_AGG(SysResp, resp, T_RESPONSE),
    STATUS(cdma_srv_status, 0x10), STATUS(hdr_srv_status, 0x11), STATUS(gsm_srv_status, 0x12),
    STATUS(wcdma_srv_status, 0x13), STATUS(lte_srv_status, 0x14),
    SYS(gsm_sys_info, 0x17), SYS(wcdma_sys_info, 0x18), SYS(lte_sys_info, 0x19),
    STATUS(tdscdma_srv_status, 0x24), SYS(tdscdma_sys_info, 0x25),
    STATUS(nr5g_srv_status, 0x4A), SYS(nr5g_sys_info, 0x4B),
    OPT_V(SysResp, info.endc_available_valid, info.endc_available, 0x4E), E_U8(SysResp, info.endc_available),
    OPT_V_LAST(SysResp, info.restrict_dcnr_valid, info.restrict_dcnr, 0x4F), E_U8(SysResp, info.restrict_dcnr)};
#undef STATUS
#undef SYS

using SysInd = QMI_NAS_SYS_INFO;
// The same macro names are defined again for the indication, whose structure has no `info` member;
// this is why the first pair is undefined before.
#define STATUS(F, t) OPT(SysInd, F, t), E_AGG(SysInd, F, T_STATUS)
#define SYS(F, t) OPT(SysInd, F, t), E_AGG(SysInd, F, T_SYS_INFO)
// An indication answers no request, so there is no result TLV. It decodes into the structure that
// the response embeds as `info`, and one reader can serve both.
constexpr uint8_t nas_sys_info_ind_tlvs[] = {
    STATUS(cdma_srv_status, 0x10), STATUS(hdr_srv_status, 0x11), STATUS(gsm_srv_status, 0x12),
    STATUS(wcdma_srv_status, 0x13), STATUS(lte_srv_status, 0x14),
    SYS(gsm_sys_info, 0x17), SYS(wcdma_sys_info, 0x18), SYS(lte_sys_info, 0x19),
    STATUS(tdscdma_srv_status, 0x25), SYS(tdscdma_sys_info, 0x26),
    STATUS(nr5g_srv_status, 0x4C), SYS(nr5g_sys_info, 0x4D),
    OPT(SysInd, endc_available, 0x50), E_U8(SysInd, endc_available),
    OPT_LAST(SysInd, restrict_dcnr, 0x51), E_U8(SysInd, restrict_dcnr)};
#undef STATUS
#undef SYS

using CoexReg = QMI_COEX_INDICATION_REGISTER_REQ_MSG;
// Index and TLV number differ by 0x10, which is also how kCoexRegListIndex is derived: 0x19 - 0x10
// = 9, so reg[9] is the switch with number 0x19.
#define REG(i) OPT_V(CoexReg, reg[i].valid, reg[i].value, 0x10 + (i)), E_U8(CoexReg, reg[i].value)
constexpr uint8_t coex_register_tlvs[] = {
    REG(0), REG(1), REG(2), REG(3), REG(4), REG(5), REG(6), REG(7), REG(8), REG(9),
    OPT_V_LAST(CoexReg, reg[10].valid, reg[10].value, 0x1A), E_U8(CoexReg, reg[10].value)};
#undef REG

using StateReq = QMI_COEX_WLAN_5GHZ_STATE_REQ_MSG;
// The state is mandatory; the entry id is only sent when entry_id_valid is set.
constexpr uint8_t coex_state_req_tlvs[] = {MAND(0x01), E_U8(StateReq, state),
                                           OPT_LAST(StateReq, entry_id, 0x10), E_U32(StateReq, entry_id)};
using StateResp = QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG;
constexpr uint8_t coex_state_resp_tlvs[] = {MAND(0x02), E_AGG(StateResp, resp, T_RESPONSE),
                                            OPT_LAST(StateResp, entry_id, 0x10), E_U32(StateResp, entry_id)};

using List = QMI_COEX_LIST_IND_MSG;
// The decoded count goes to entries_len and is bounded by QMI_COEX_LIST_MAX, the size of the
// array. Only the first entries_len elements carry data.
constexpr uint8_t coex_list_ind_tlvs[] = {
    OPT(List, active, 0x10), E_U8(List, active),
    OPT_LAST(List, entries, 0x11), E_AGG_VAR8(List, entries, QMI_COEX_LIST_MAX, entries_len, T_ENTRY)};

// ------------------------------------------------------- message descriptors

enum MessageIndex : uint16_t {
    // Used for ids that the tables list without a layout.
    M_EMPTY,
    // The fallback for responses, so that even an id with no layout of its own yields its result.
    M_RESPONSE,
    M_NAS_REGISTER,
    M_NAS_REPORT_MASK,
    M_NAS_SYS_INFO_RESP,
    M_NAS_SYS_INFO_IND,
    M_COEX_REGISTER,
    M_COEX_STATE_REQ,
    M_COEX_STATE_RESP,
    M_COEX_LIST_IND,
    M_COUNT
};

// The longest encoded length is worked out from the TLV list at compile time, with `types` giving
// the size of nested aggregates. The list and the structure must belong together, since the
// offsets in the list are relative to that structure.
#define MSG(T, tlvs) Message{{sizeof(T), 0, tlvs}, MaxLen(tlvs, types)}

// Rows stand in the order of MessageIndex, and the tables below pick a layout by that number. A
// new message needs its enumerator and its row at the same position; the assertion after the array
// compares only the counts.
constexpr Message messages[] = {
    {{0, 0, nullptr}, 0},
    MSG(QMI_COEX_RESPONSE_MSG, response_tlvs),
    MSG(QMI_NAS_INDICATION_REGISTER_REQ_MSG, nas_register_tlvs),
    MSG(QMI_NAS_SYS_INFO_REPORT_MASK_REQ_MSG, nas_report_mask_tlvs),
    MSG(QMI_NAS_GET_SYS_INFO_RESP_MSG, nas_sys_info_resp_tlvs),
    MSG(QMI_NAS_SYS_INFO, nas_sys_info_ind_tlvs),
    MSG(QMI_COEX_INDICATION_REGISTER_REQ_MSG, coex_register_tlvs),
    MSG(QMI_COEX_WLAN_5GHZ_STATE_REQ_MSG, coex_state_req_tlvs),
    MSG(QMI_COEX_WLAN_5GHZ_STATE_RESP_MSG, coex_state_resp_tlvs),
    MSG(QMI_COEX_LIST_IND_MSG, coex_list_ind_tlvs),
};
static_assert(std::size(messages) == M_COUNT);
// The plain descriptors are kept in an object with static storage, because type_table holds a
// pointer to their data.
constexpr auto descriptors = Descriptors(messages);

// ------------------------------------------------------------ message tables

constexpr auto nas_requests = Table<149>(messages, {{0x00, 0x94}},
                                         {{QMI_NAS_INDICATION_REGISTER, M_NAS_REGISTER},
                                          {QMI_NAS_SYS_INFO_REPORT_MASK, M_NAS_REPORT_MASK}},
                                         M_EMPTY);
// The size is the inclusive id range: 0x94 - 0x00 + 1 = 149. Extending the range means changing
// both.
constexpr auto nas_responses =
    Table<149>(messages, {{0x00, 0x94}}, {{QMI_NAS_GET_SYS_INFO, M_NAS_SYS_INFO_RESP}}, M_RESPONSE);
// Ids 0x40 to 0x6C make 0x2C + 1 = 45 entries.
constexpr auto nas_indications = Table<45>(messages, {{0x40, 0x6C}}, {{QMI_NAS_SYS_INFO_IND, M_NAS_SYS_INFO_IND}}, M_EMPTY);

// Ids 0x20 to 0x4A make 0x2A + 1 = 43 entries, here and in the responses.
constexpr auto coex_requests = Table<43>(messages, {{0x20, 0x4A}},
                                         {{QMI_COEX_INDICATION_REGISTER, M_COEX_REGISTER},
                                          {QMI_COEX_WLAN_5GHZ_STATE, M_COEX_STATE_REQ}},
                                         M_EMPTY);
constexpr auto coex_responses =
    Table<43>(messages, {{0x20, 0x4A}}, {{QMI_COEX_WLAN_5GHZ_STATE, M_COEX_STATE_RESP}}, M_RESPONSE);
// Ids 0x40 to 0x4C make 13 entries.
constexpr auto coex_indications = Table<13>(messages, {{0x40, 0x4C}}, {{QMI_COEX_LIST_IND, M_COEX_LIST_IND}}, M_EMPTY);

// The service object announces this maximum, so no message in the tables may be longer; a layout
// that outgrows it stops the build.
static_assert(LongestMessage(nas_requests, nas_responses, nas_indications) <= NAS_V01_MAX_MSG_LEN);
static_assert(LongestMessage(coex_requests, coex_responses, coex_indications) <= COEX_V01_MAX_MSG_LEN);

// ------------------------------------------------------------ the objects

extern const qmi_idl_type_table_object type_table;
// The table refers to itself: its own aggregates are looked up through this list, at position 0.
// The two objects point at each other, hence the extern declaration first.
const qmi_idl_type_table_object* const referenced[] = {&type_table};
const qmi_idl_type_table_object type_table = {T_COUNT, M_COUNT, 1, types, descriptors.data(), referenced, nullptr};

// The counts and the table pointers are both in the order request, response, indication, and have
// to be changed together.
const qmi_idl_service_object nas_service_object = {
    QMI_IDL_LIB_VERSION,
    NAS_V01_IDL_MAJOR_VERS,
    NAS_V01_SERVICE_ID,
    NAS_V01_MAX_MSG_LEN,
    {static_cast<uint16_t>(nas_requests.size()), static_cast<uint16_t>(nas_responses.size()),
     static_cast<uint16_t>(nas_indications.size())},
    {nas_requests.data(), nas_responses.data(), nas_indications.data()},
    &type_table,
    NAS_V01_IDL_MINOR_VERS,
    nullptr,
};

// It shares type_table with the NAS object, so the message numbers of both services index one
// common list.
const qmi_idl_service_object coex_service_object = {
    QMI_IDL_LIB_VERSION,
    COEX_V01_IDL_MAJOR_VERS,
    COEX_V01_SERVICE_ID,
    COEX_V01_MAX_MSG_LEN,
    {static_cast<uint16_t>(coex_requests.size()), static_cast<uint16_t>(coex_responses.size()),
     static_cast<uint16_t>(coex_indications.size())},
    {coex_requests.data(), coex_responses.data(), coex_indications.data()},
    &type_table,
    COEX_V01_IDL_MINOR_VERS,
    nullptr,
};

}  // namespace

// The minor version must match exactly, not just be high enough: 236 is refused like 234. The
// object returned has static storage and needs no release.
qmi_idl_service_object_type qmiNas_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                          uint32_t library_version) {
    if (idl_major != NAS_V01_IDL_MAJOR_VERS || idl_minor != NAS_V01_IDL_MINOR_VERS ||
        library_version != QMI_IDL_LIB_VERSION)
        return nullptr;
    return &nas_service_object;
}

qmi_idl_service_object_type qmiCoex_get_service_object_v01(uint32_t idl_major, uint32_t idl_minor,
                                                           uint32_t library_version) {
    if (idl_major != COEX_V01_IDL_MAJOR_VERS || idl_minor != COEX_V01_IDL_MINOR_VERS ||
        library_version != QMI_IDL_LIB_VERSION)
        return nullptr;
    return &coex_service_object;
}

// Finds the position of the number in kLow and returns the address inside the caller's request,
// which the caller then fills in: 0x18 is at position 6 and gives low[6]. Numbers held elsewhere,
// such as 0x21 or 0x22, and the gaps 0x11 and 0x16 give NULL.
QMI_REG_BYTE* NasRegisterSwitch(QMI_NAS_INDICATION_REGISTER_REQ_MSG* request, uint8_t tlv) {
    static constexpr uint8_t kLow[15] = {0x10, 0x12, 0x13, 0x14, 0x15, 0x17, 0x18, 0x19,
                                         0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20};
    for (size_t i = 0; i < std::size(kLow); ++i)
        if (kLow[i] == tlv) return &request->low[i];
    return nullptr;
}
