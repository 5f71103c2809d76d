/*
 * Maps NTSTATUS and HRESULT codes to their symbolic names through two constant tables and one
 * shared linear search. The formatter's %!STATUS! and %!HRESULT! conversions use the lookups that
 * return null for an unlisted code, and then print the bare number. PlatStatusName wraps the
 * status lookup for callers that need a string in every case. The names are string literals, so
 * returned pointers stay valid and must not be freed.
 */
#include "format.h"

#include <wpp/trace.h>

#include <algorithm>
#include <iterator>

namespace plat::trace {
namespace {

struct Named {
    // LONG is signed, and brace initialisation rejects a narrowing constant, so table entries from
    // 0x80000000 upwards need the explicit cast.
    LONG code;
    const char* name;
};

// The # operator takes the argument's spelling before macro expansion, so the name comes out as
// written even if the constant is itself a macro. Code and name therefore cannot drift apart.
#define NAMED(s) \
    Named { s, #s }
// Every STATUS_* of nt/types.h (a test holds the two in step); aliases of the
// same value (STATUS_WAIT_0) print as the first name.
constexpr Named kStatusNames[] = {
    NAMED(STATUS_SUCCESS),
    NAMED(STATUS_ALERTED),
    NAMED(STATUS_TIMEOUT),
    NAMED(STATUS_PENDING),
    NAMED(STATUS_USER_APC),
    NAMED(STATUS_MORE_ENTRIES),
    NAMED(STATUS_BUFFER_OVERFLOW),
    NAMED(STATUS_NO_MORE_ENTRIES),
    NAMED(STATUS_UNSUCCESSFUL),
    NAMED(STATUS_NOT_IMPLEMENTED),
    NAMED(STATUS_INVALID_HANDLE),
    NAMED(STATUS_INVALID_PARAMETER),
    NAMED(STATUS_NO_SUCH_DEVICE),
    NAMED(STATUS_INVALID_DEVICE_REQUEST),
    NAMED(STATUS_NO_MEMORY),
    NAMED(STATUS_ACCESS_DENIED),
    NAMED(STATUS_BUFFER_TOO_SMALL),
    NAMED(STATUS_OBJECT_TYPE_MISMATCH),
    NAMED(STATUS_OBJECT_NAME_INVALID),
    NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
    NAMED(STATUS_OBJECT_NAME_COLLISION),
    NAMED(STATUS_SHARING_VIOLATION),
    NAMED(STATUS_DELETE_PENDING),
    NAMED(STATUS_MUTANT_NOT_OWNED),
    NAMED(STATUS_INSUFFICIENT_RESOURCES),
    NAMED(STATUS_DEVICE_NOT_READY),
    NAMED(STATUS_IO_TIMEOUT),
    NAMED(STATUS_NOT_SUPPORTED),
    NAMED(STATUS_INTERNAL_ERROR),
    NAMED(STATUS_CANCELLED),
    NAMED(STATUS_OPEN_FAILED),
    NAMED(STATUS_DEVICE_OFF_LINE),
    NAMED(STATUS_NOT_FOUND),
    NAMED(STATUS_INVALID_DEVICE_STATE),
    NAMED(STATUS_DEVICE_REMOVED),
    NAMED(STATUS_INVALID_BUFFER_SIZE),
    NAMED(STATUS_INTEGER_OVERFLOW),
    NAMED(STATUS_DATA_ERROR),
    // Codes the kernel surface does not define yet but drivers may pass through.
    {0x00000080, "STATUS_ABANDONED"},
    {0x00000104, "STATUS_REPARSE"},
    {0x40000000, "STATUS_OBJECT_NAME_EXISTS"},
    {static_cast<LONG>(0x80000011), "STATUS_DEVICE_BUSY"},
    {static_cast<LONG>(0xC0000004), "STATUS_INFO_LENGTH_MISMATCH"},
    {static_cast<LONG>(0xC0000005), "STATUS_ACCESS_VIOLATION"},
    {static_cast<LONG>(0xC0000011), "STATUS_END_OF_FILE"},
    {static_cast<LONG>(0xC0000056), "STATUS_DELETE_PENDING"},
    {static_cast<LONG>(0xC000009C), "STATUS_DEVICE_DATA_ERROR"},
    {static_cast<LONG>(0xC000009D), "STATUS_DEVICE_NOT_CONNECTED"},
    {static_cast<LONG>(0xC00000C0), "STATUS_DEVICE_DOES_NOT_EXIST"},
    {static_cast<LONG>(0xC00000C2), "STATUS_ADAPTER_HARDWARE_ERROR"},
    {static_cast<LONG>(0xC00000D0), "STATUS_REQUEST_NOT_ACCEPTED"},
    {static_cast<LONG>(0xC00000E8), "STATUS_INVALID_USER_BUFFER"},
    {static_cast<LONG>(0xC0000128), "STATUS_FILE_CLOSED"},
    {static_cast<LONG>(0xC000016E), "STATUS_DEVICE_POWER_FAILURE"},
    {static_cast<LONG>(0xC0000185), "STATUS_IO_DEVICE_ERROR"},
    {static_cast<LONG>(0xC000022D), "STATUS_RETRY"},
    {static_cast<LONG>(0xC0000240), "STATUS_REQUEST_ABORTED"},
    {static_cast<LONG>(0xC00002D3), "STATUS_POWER_STATE_INVALID"},
    {static_cast<LONG>(0xC0000483), "STATUS_DEVICE_HARDWARE_ERROR"},
};
#undef NAMED

// Kept apart from the status table because the same number means different things in each: 0 is
// S_OK here and STATUS_SUCCESS there.
constexpr Named kHresultNames[] = {
    {0x00000000, "S_OK"},
    {0x00000001, "S_FALSE"},
    {static_cast<LONG>(0x80004001), "E_NOTIMPL"},
    {static_cast<LONG>(0x80004002), "E_NOINTERFACE"},
    {static_cast<LONG>(0x80004003), "E_POINTER"},
    {static_cast<LONG>(0x80004004), "E_ABORT"},
    {static_cast<LONG>(0x80004005), "E_FAIL"},
    {static_cast<LONG>(0x8000FFFF), "E_UNEXPECTED"},
    {static_cast<LONG>(0x80070005), "E_ACCESSDENIED"},
    {static_cast<LONG>(0x80070006), "E_HANDLE"},
    {static_cast<LONG>(0x8007000E), "E_OUTOFMEMORY"},
    {static_cast<LONG>(0x80070057), "E_INVALIDARG"},
};

// N is deduced from the array, so a new entry needs no count to be updated. The scan returns the
// first match, which makes table order decide between entries with equal codes; a miss returns
// null.
template <std::size_t N>
const char* Find(const Named (&table)[N], LONG code) {
    const auto it = std::find_if(std::begin(table), std::end(table), [code](const Named& n) { return n.code == code; });
    return it == std::end(table) ? nullptr : it->name;
}

}  // namespace

const char* FindStatusName(NTSTATUS status) { return Find(kStatusNames, status); }
const char* FindHresultName(LONG hr) { return Find(kHresultNames, hr); }

}  // namespace plat::trace

// Unlike FindStatusName, this never returns null, so the result can go straight to a %s.
const char* PlatStatusName(NTSTATUS status) {
    const char* name = plat::trace::FindStatusName(status);
    return name ? name : "UNKNOWN_STATUS";
}
