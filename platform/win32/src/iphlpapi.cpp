// IP Helper's interface table over plat::network.
#include "win32.h"

#include <plat/network.h>
#include <win32/iphlpapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace plat::network {
namespace {

struct Store {
    std::mutex lock;
    std::vector<Interface> interfaces;
};

Store& S() {
    static auto* store = new Store;
    return *store;
}

}  // namespace

void SetInterfaces(std::vector<Interface> interfaces) {
    std::lock_guard l(S().lock);
    S().interfaces = std::move(interfaces);
}

std::vector<Interface> Interfaces() {
    std::lock_guard l(S().lock);
    return S().interfaces;
}

}  // namespace plat::network

namespace {

NET_LUID LuidOf(const plat::network::Interface& i) {
    NET_LUID luid{};
    luid.Info.NetLuidIndex = i.index;
    luid.Info.IfType = i.ifType;
    return luid;
}

void CopyText(WCHAR (&out)[IF_MAX_STRING_SIZE + 1], const std::u16string& text) {
    const size_t n = std::min(text.size(), IF_MAX_STRING_SIZE);
    std::copy_n(text.data(), n, out);
    out[n] = u'\0';
}

void Fill(MIB_IF_ROW2& row, const plat::network::Interface& i) {
    std::memset(&row, 0, sizeof row);
    row.InterfaceLuid = LuidOf(i);
    row.InterfaceIndex = i.index;
    CopyText(row.Alias, i.alias);
    CopyText(row.Description, i.description);
    row.PhysicalAddressLength = static_cast<ULONG>(std::min(i.physicalAddress.size(), IF_MAX_PHYS_ADDRESS_LENGTH));
    std::copy_n(i.physicalAddress.data(), row.PhysicalAddressLength, row.PhysicalAddress);
    std::copy_n(i.physicalAddress.data(), row.PhysicalAddressLength, row.PermanentPhysicalAddress);
    row.Mtu = 1500;
    row.Type = i.ifType;
    row.PhysicalMediumType = static_cast<NDIS_PHYSICAL_MEDIUM>(i.physicalMedium);
    row.OperStatus = i.connected ? IfOperStatusUp : IfOperStatusDown;
    row.AdminStatus = 1;
    row.MediaConnectState = i.connected ? MediaConnectStateConnected : MediaConnectStateDisconnected;
}

}  // namespace

NETIO_STATUS WINAPI GetIfTable2(PMIB_IF_TABLE2* table) {
    if (table == nullptr) return ERROR_INVALID_PARAMETER;
    const auto interfaces = plat::network::Interfaces();
    const size_t rows = std::max<size_t>(interfaces.size(), 1);
    auto* out = static_cast<PMIB_IF_TABLE2>(std::calloc(1, offsetof(MIB_IF_TABLE2, Table) + rows * sizeof(MIB_IF_ROW2)));
    if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    out->NumEntries = static_cast<ULONG>(interfaces.size());
    for (size_t n = 0; n < interfaces.size(); ++n) Fill(out->Table[n], interfaces[n]);
    *table = out;
    return NO_ERROR;
}

NETIO_STATUS WINAPI GetIfEntry2(PMIB_IF_ROW2 row) {
    if (row == nullptr || (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0)) return ERROR_INVALID_PARAMETER;
    for (const auto& i : plat::network::Interfaces()) {
        const bool match =
            row->InterfaceLuid.Value != 0 ? LuidOf(i).Value == row->InterfaceLuid.Value : i.index == row->InterfaceIndex;
        if (!match) continue;
        Fill(*row, i);
        return NO_ERROR;
    }
    return ERROR_FILE_NOT_FOUND;
}

void WINAPI FreeMibTable(PVOID memory) { std::free(memory); }
