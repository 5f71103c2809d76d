/*
 * Plays a Wi-Fi driver beside the simulated modem, set up from registry values, and reports what
 * passes between them. The constructor sets the serving network and attaches the driver's
 * controls, Start starts the driver and schedules the configured changes on the modem device, and
 * Inspect sums up at the end. Each record from the controls reaches the timeline through Describe.
 * When no Wi-Fi driver is described, wifi_ stays null and Start does nothing, yet Inspect still
 * reports the services' violations.
 */
#include "coexistence.h"

#include <plat/registry.h>
#include <plat/text.h>

#include <cstdio>
#include <optional>
#include <string>

namespace modemhost {
namespace {

constexpr const char* kNasKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Services\\NAS";
constexpr const char* kCoexKey = "HKEY_LOCAL_MACHINE\\SIMULATION\\Services\\COEX";
constexpr std::uint32_t kEntry = 202;

// An absent value gives nullopt, which Start takes as "do not schedule this event".
std::optional<std::uint32_t> Dword(const char* key, const char* name) {
    const auto value = plat::registry::GetValue(key, name);
    return value ? value->AsDword() : std::nullopt;
}

std::optional<std::string> Text(const char* key, const char* name) {
    const auto value = plat::registry::GetValue(key, name);
    const auto text = value ? value->AsString() : std::nullopt;
    if (!text) return std::nullopt;
    return plat::text::ToUtf8(*text);
}

// No Rat value means no serving system and is not an error; a name outside the table fails the
// summary. The match is exact, so "lte" is unknown. Mcc and Mnc may each be missing.
std::optional<sim::NasServingSystem> ReadServing(Summary& summary) {
    const auto rat = Text(kNasKey, "Rat");
    if (!rat) return std::nullopt;
    using Kind = sim::NasServingSystem::Kind;
    const std::pair<const char*, Kind> kinds[] = {{"CDMA", Kind::Cdma}, {"HDR", Kind::Hdr},
                                                  {"GSM", Kind::Gsm},   {"WCDMA", Kind::Wcdma},
                                                  {"LTE", Kind::Lte},   {"TDSCDMA", Kind::Tdscdma},
                                                  {"NR", Kind::Nr}};
    for (const auto& [name, kind] : kinds)
        if (*rat == name) return sim::NasServingSystem{{{kind, {1, Text(kNasKey, "Mcc"), Text(kNasKey, "Mnc")}}}};
    summary.Fail(std::string(kNasKey) + ": unknown Rat \"" + *rat + "\"");
    return std::nullopt;
}

std::string Hex(ULONG v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string Describe(const sim::WifiCoexControls::Record& r) {
    std::string text = std::string("Wi-Fi driver (") + sim::WifiLinkName(r.type) + "): " + Hex(r.code) + " {";
    // Byte 0 is printed as a number and the other eight as characters. Zeros are dropped, except
    // that one at index 4 becomes the slash: 1, "262", 0, "01", 0, 0 prints as {1, 262/01}.
    if (r.code == sim::kWifiIoctlServingPlmn && r.input.size() == 9) {
        text += std::to_string(r.input[0]) + ", ";
        for (int i = 1; i < 9; ++i)
            if (r.input[i] != 0) text += static_cast<char>(r.input[i]);
            else if (i == 4) text += '/';
    } else {
        for (std::size_t i = 0; i < r.input.size(); ++i) text += (i ? ", " : "") + std::to_string(r.input[i]);
    }
    text += "}";
    // A successful request gets no suffix; a failed one shows its status in hex.
    if (r.status == STATUS_PENDING) return text + " pending";
    if (r.status != STATUS_SUCCESS) return text + " ended " + Hex(static_cast<ULONG>(r.status));
    return text;
}

}  // namespace

Coexistence::Coexistence(sim::QmuxServices& qmux, Timeline& timeline, Summary& summary)
    : qmux_(qmux), timeline_(timeline) {
    sim::WifiDriverDescription description;
    if (!sim::ReadWifiDriverDescription(description).empty()) summary.Fail("Wi-Fi driver configuration");
    // Done before the check for a Wi-Fi driver, so the serving network is set even without one.
    if (const auto serving = ReadServing(summary)) qmux_.Nas().SetServing(*serving);
    if (!description.present) return;
    controls_ = std::make_shared<sim::WifiCoexControls>();
    // Set before the driver is attached, so its records are heard from the first one on.
    controls_->OnRecord([this](const sim::WifiCoexControls::Record& r) { timeline_.Say(Describe(r)); });
    wifi_ = std::make_unique<sim::WifiDriver>(description);
    wifi_->Attach(controls_);
}

Coexistence::~Coexistence() {
    // The listener captures `this` while the driver shares controls_, so it is removed before the
    // members go.
    if (controls_) controls_->OnRecord(nullptr);
}

void Coexistence::Start() {
    if (!wifi_) return;
    wifi_->Start();
    timeline_.Say(std::string("Wi-Fi driver started:") + (wifi_->Present(sim::WifiLinkType::Type1) ? " type 1" : "") +
                  (wifi_->Present(sim::WifiLinkType::Type2) ? " type 2" : "") + " interface(s)");
    sim::QmuxDevice& device = qmux_.Device();
    sim::CoexService& coex = qmux_.Coex();
    // Each delay is optional and counts from this call. The scheduled functions capture `this`, so
    // the object must still exist when they run.
    if (const auto at = Dword(kCoexKey, "Entry202AtMs"))
        device.After(*at, [this, &coex] {
            // SendList runs while the text is being built, so the line appears after the list has
            // gone out and carries the client count it returned.
            timeline_.Say("COEX: the modem's list takes entry 202 (" + std::to_string(coex.SendList(1, std::vector{kEntry})) +
                          " client(s))");
        });
    if (const auto at = Dword(kCoexKey, "WifiStateAtMs")) {
        // Read now, not when the timer fires. A missing value means 1, and only the low 8 bits are
        // kept, so 256 would become 0.
        const auto state = static_cast<std::uint8_t>(Dword(kCoexKey, "WifiState").value_or(1));
        device.After(*at, [this, state] {
            timeline_.Say("Wi-Fi driver: 5 GHz state " + std::to_string(state));
            controls_->SetState(state);
        });
    }
    if (const auto at = Dword(kCoexKey, "Entry202GoneAtMs"))
        device.After(*at, [this, &coex] {
            timeline_.Say("COEX: entry 202 leaves the modem's list (" +
                          std::to_string(coex.SendList(1, std::vector<std::uint32_t>{})) + " client(s))");
        });
}

void Coexistence::Inspect(Summary& summary) {
    for (const std::string& v : qmux_.Nas().ViolationTexts()) summary.Fail("NAS service: " + v);
    for (const std::string& v : qmux_.Coex().ViolationTexts()) summary.Fail("COEX service: " + v);
    if (!wifi_) return;
    for (sim::WifiLinkType type : {sim::WifiLinkType::Type1, sim::WifiLinkType::Type2}) {
        const auto plmn = controls_->Plmn(type);
        if (!plmn) continue;
        // A made-up successful record lets Describe print the last network in the same form as the
        // timeline.
        sim::WifiCoexControls::Record r{type, sim::kWifiIoctlServingPlmn, {plmn->begin(), plmn->end()}, STATUS_SUCCESS};
        summary.Add(Describe(r) + " (serving network, last)");
    }
    std::string reports;
    // States are joined in order, a missing entry shown as a dash: " {1, 202} {0, -}".
    for (const auto& s : qmux_.Coex().WlanStates())
        reports += " {" + std::to_string(s.state) + ", " + (s.entry ? std::to_string(*s.entry) : "-") + "}";
    if (!reports.empty()) summary.Add("COEX service: 5 GHz states" + reports);
    if (const auto setting = controls_->Setting())
        summary.Add("Wi-Fi driver: 5 GHz setting " + std::to_string(*setting) + ", " +
                    std::to_string(controls_->Pending()) + " state request(s) pending");
}

}  // namespace modemhost
