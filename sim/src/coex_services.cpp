// The NAS and COEX services: requests checked against each service's table
// (TLV numbers and value sizes, hand-written from the wire format), the
// serving system and the coexistence list encoded by hand.
#include <sim/coex_services.h>

#include <set>

namespace sim {

using qmi_wire::Sdu;
using qmi_wire::Tlv;

namespace {

// Every TLV a request may carry, with its value size; `mandatory` lists
// those it must.
struct RequestRules {
    std::map<std::uint8_t, std::size_t> sizes;
    std::set<std::uint8_t> mandatory;
};

// Returns an empty text for a good request, otherwise the first problem found: an unknown message,
// then a bad TLV, then a missing mandatory one.
std::string CheckRequest(const Sdu& request, const std::map<std::uint16_t, RequestRules>& table) {
    const auto it = table.find(request.msgId);
    if (it == table.end()) return "message " + std::to_string(request.msgId) + " is not served";
    std::set<std::uint8_t> seen;
    for (const Tlv& tlv : request.tlvs) {
        const auto size = it->second.sizes.find(tlv.type);
        // The insert both records the type and detects a repeat, so it has to come first in the
        // condition. The size lookup is compared with end() before it is read.
        if (!seen.insert(tlv.type).second || size == it->second.sizes.end() || size->second != tlv.value.size())
            return "TLV " + std::to_string(tlv.type) + " repeated, unexpected or of a wrong size";
    }
    for (std::uint8_t type : it->second.mandatory)
        if (!seen.contains(type)) return "mandatory TLV " + std::to_string(type) + " missing";
    return {};
}

void Put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    // Lowest byte first: the value 0x0102 with width 4 appends 02 01 00 00.
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Up to three ASCII digits, 0xFF for each one missing.
void PutDigits(std::vector<std::uint8_t>& out, const std::string& digits) {
    // The digits "26" become '2', '6', 0xFF, which keeps the field three bytes wide. Digits past
    // the third are left out.
    for (std::size_t i = 0; i < 3; ++i) out.push_back(i < digits.size() ? static_cast<std::uint8_t>(digits[i]) : 0xFF);
}

// Service status: u32 status, u32 true status, u8 preferred data path.
Tlv Status(std::uint8_t type, std::uint32_t status) {
    Tlv tlv{type, {}};
    Put(tlv.value, status, 4);
    Put(tlv.value, status, 4);
    Put(tlv.value, 0, 1);
    return tlv;
}

// System information: 38 bytes of fields this driver does not read, then
// the network id: valid, MCC (3), MNC (3).
Tlv SysInfo(std::uint8_t type, const std::string& mcc, const std::string& mnc) {
    // The finished value is 38 + 1 + 3 + 3 = 45 bytes long.
    Tlv tlv{type, std::vector<std::uint8_t>(38, 0)};
    tlv.value.push_back(1);
    PutDigits(tlv.value, mcc);
    PutDigits(tlv.value, mnc);
    return tlv;
}

struct KindTlvs {
    NasServingSystem::Kind kind;
    std::uint8_t status[2];   // response, indication
    std::uint8_t sysInfo[2];  // 0: none
};
// The same number can mean different things in the two columns: 0x25 is the Tdscdma system
// information in a response but its status in an indication. Both arrays must therefore be read
// with the same index.
constexpr KindTlvs kKindTlvs[] = {
    {NasServingSystem::Kind::Cdma, {0x10, 0x10}, {0, 0}},
    {NasServingSystem::Kind::Hdr, {0x11, 0x11}, {0, 0}},
    {NasServingSystem::Kind::Gsm, {0x12, 0x12}, {0x17, 0x17}},
    {NasServingSystem::Kind::Wcdma, {0x13, 0x13}, {0x18, 0x18}},
    {NasServingSystem::Kind::Lte, {0x14, 0x14}, {0x19, 0x19}},
    {NasServingSystem::Kind::Tdscdma, {0x24, 0x25}, {0x25, 0x26}},
    {NasServingSystem::Kind::Nr, {0x4A, 0x4C}, {0x4B, 0x4D}},
};

const std::map<std::uint16_t, RequestRules>& NasRules() {
    // Built once, on the first call; later calls share the same table.
    static const std::map<std::uint16_t, RequestRules> rules = [] {
        RequestRules reg;
        // Accepts 0x10 to 0x40 without 0x11 and 0x16, all optional. Each value is one byte, except
        // 0x21 with two.
        for (unsigned t = 0x10; t <= 0x40; ++t)
            if (t != 0x11 && t != 0x16) reg.sizes[static_cast<std::uint8_t>(t)] = t == 0x21 ? 2 : 1;
        return std::map<std::uint16_t, RequestRules>{
            {NasService::kIndicationRegister, reg},
            {NasService::kGetSysInfo, {}},
            {NasService::kReportMask, {{{0x01, 8}}, {0x01}}},
        };
    }();
    return rules;
}

const std::map<std::uint16_t, RequestRules>& CoexRules() {
    static const std::map<std::uint16_t, RequestRules> rules = [] {
        RequestRules reg;
        for (std::uint8_t t = 0x10; t <= 0x1A; ++t) reg.sizes[t] = 1;
        return std::map<std::uint16_t, RequestRules>{
            {CoexService::kIndicationRegister, reg},
            {CoexService::kWlanState, {{{0x01, 1}, {0x10, 4}}, {0x01}}},
        };
    }();
    return rules;
}

}  // namespace

std::vector<Tlv> NasService::Encode(const NasServingSystem& serving, bool indication) {
    // Selects the column of kKindTlvs: 0 for a response, 1 for an indication.
    const int n = indication ? 1 : 0;
    std::vector<Tlv> tlvs;
    for (const KindTlvs& k : kKindTlvs) {
        const auto it = serving.rats.find(k.kind);
        if (it == serving.rats.end()) continue;
        tlvs.push_back(Status(k.status[n], it->second.status));
        // A kind whose network id is incomplete still reports its status, but without system
        // information.
        if (k.sysInfo[n] != 0 && it->second.mcc && it->second.mnc)
            tlvs.push_back(SysInfo(k.sysInfo[n], *it->second.mcc, *it->second.mnc));
    }
    if (serving.endcAvailable) tlvs.push_back(qmi_wire::U8(indication ? 0x50 : 0x4E, *serving.endcAvailable));
    if (serving.restrictDcnr) tlvs.push_back(qmi_wire::U8(indication ? 0x51 : 0x4F, *serving.restrictDcnr));
    return tlvs;
}

void NasService::SetServing(NasServingSystem serving) {
    std::lock_guard l(servingLock_);
    serving_ = std::move(serving);
}

// Sends the state passed in and leaves serving_ alone, so a later kGetSysInfo is still answered
// from what SetServing stored.
unsigned NasService::SendSysInfo(const NasServingSystem& serving) { return IndicateAll(kSysInfoInd, Encode(serving, true)); }

std::string NasService::Check(const Sdu& request) const { return CheckRequest(request, NasRules()); }

std::vector<Tlv> NasService::Answer(const Sdu& request) {
    if (request.msgId != kGetSysInfo) return {};
    // Held during the encoding, so an answer never mixes two serving states.
    std::lock_guard l(servingLock_);
    return Encode(serving_, false);
}

std::string CoexService::Check(const Sdu& request) const { return CheckRequest(request, CoexRules()); }

std::vector<Tlv> CoexService::Answer(const Sdu& request) {
    if (request.msgId != kWlanState) return {};
    const Tlv* entry = request.Find(0x10);
    // Reading Find(0x01) without a null test depends on Check having accepted the request:
    // CoexRules makes that TLV mandatory and one byte long. The four bytes read from 0x10 below
    // rest on the same table.
    WlanState state{static_cast<std::uint8_t>(request.Find(0x01)->value[0]), std::nullopt};
    if (entry != nullptr) state.entry = static_cast<std::uint32_t>(*qmi_wire::ReadLe(*entry, 0, 4));
    {
        std::lock_guard l(statesLock_);
        states_.push_back(state);
    }
    // Only a request that carried the optional entry gets it echoed back in the answer.
    if (!state.entry) return {};
    return {qmi_wire::U32(0x10, *state.entry)};
}

std::vector<CoexService::WlanState> CoexService::WlanStates() const {
    std::lock_guard l(statesLock_);
    return states_;
}

unsigned CoexService::SendList(std::optional<std::uint8_t> active, std::optional<std::vector<std::uint32_t>> ids) {
    std::vector<Tlv> tlvs;
    if (active) tlvs.push_back(qmi_wire::U8(0x10, *active));
    // An absent list leaves the TLV out, whereas an empty one is sent with a count of 0.
    if (ids) {
        // A count byte, then 4 + 4 + 4 + 8 = 20 bytes for each id, so two ids make 41 bytes. The
        // fields after the id are filler that differs by field and position: the second entry
        // carries 11, 21 and 31.
        Tlv list{0x11, {static_cast<std::uint8_t>(ids->size())}};
        for (std::size_t i = 0; i < ids->size(); ++i) {
            Put(list.value, (*ids)[i], 4);
            Put(list.value, 10 + i, 4);
            Put(list.value, 20 + i, 4);
            Put(list.value, 30 + i, 8);
        }
        tlvs.push_back(std::move(list));
    }
    return IndicateAll(kListInd, std::move(tlvs));
}

}  // namespace sim
