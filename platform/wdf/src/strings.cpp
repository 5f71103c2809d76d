/*
 * Holds a UTF-16 string behind a framework handle: create checks and copies the caller's text into
 * a locked object, and the getter lends out a view of that copy.
 */
#include "strings.h"

#include "ustr.h"

namespace fx {

bool String::Assign(std::u16string value) {
    // Keeps View's USHORT fields from wrapping: 32766 characters are 0xFFFC bytes, and with the
    // terminator MaximumLength is 0xFFFE.
    if (value.size() * sizeof(WCHAR) > 0xFFFC) return false;
    std::lock_guard<std::mutex> g(lock_);
    value_ = std::move(value);
    return true;
}

std::u16string String::Value() {
    std::lock_guard<std::mutex> g(lock_);
    return value_;
}

// Lends the object's own buffer, not a copy. The lock covers only filling `out`, so the pointer is
// good until the next Assign or the object's destruction.
void String::View(PUNICODE_STRING out) {
    std::lock_guard<std::mutex> g(lock_);
    out->Length = static_cast<USHORT>(value_.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(out->Length + sizeof(WCHAR));
    out->Buffer = value_.data();
}

}  // namespace fx

NTSTATUS PlatWdfStringCreate(WDFDRIVER caller, PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string) {
    if (!fx::AtPassive("WdfStringCreate")) return STATUS_INVALID_DEVICE_STATE;
    if (string == nullptr) return STATUS_INVALID_PARAMETER;
    bool ok = true;
    // A null source is valid and gives an empty string, as `ok` stays true.
    std::u16string value = unicodeString ? fx::FromUnicode(unicodeString, &ok) : std::u16string();
    if (!ok) {
        fx::Note("WdfStringCreate: malformed UNICODE_STRING");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    auto* s = fx::Create<fx::String>(stringAttributes, fx::CallerDriver(caller), &status, "WdfStringCreate");
    if (s == nullptr) return status;
    s->Assign(std::move(value));
    *string = s->H();
    return STATUS_SUCCESS;
}

void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString) {
    auto* s = fx::Get<fx::String>(string, "WdfStringGetUnicodeString");
    if (s == nullptr || unicodeString == nullptr) return;
    s->View(unicodeString);
}
