// WDFKEY and the WdfRegistry* functions over plat::registry.
#include "regkey.h"

#include "driver.h"
#include "memory.h"
#include "strings.h"
#include "ustr.h"

#include <plat/registry.h>

#include <cstring>
#include <optional>

namespace fx {

// Everything that can fail is settled before *key is written, so a failing call leaves the
// caller's handle variable as it was.
NTSTATUS OpenKey(const std::string& path, bool create, ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes,
                 Object* fallbackParent, WDFKEY* key, const char* function) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Fault("%s at IRQL %u", function, KeGetCurrentIrql());
        return STATUS_INVALID_DEVICE_STATE;
    }
    // With create set, a key that exists already is simply opened; a missing key is an error just
    // for a plain open.
    if (create) {
        plat::registry::CreateKey(path);
    } else if (!plat::registry::KeyExists(path)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status;
    // The object keeps the path and the access mask, nothing held open in plat::registry. Later
    // reads and writes therefore look the key up by path again.
    auto* k = Create<Key>(attributes, fallbackParent, &status, function, path, access);
    if (k == nullptr) return status;
    *key = k->HandleAs<WDFKEY>();
    return STATUS_SUCCESS;
}

}  // namespace fx

namespace {

using plat::registry::Type;
using plat::registry::Value;

// The key and the value name of a query; nullptr after a trace line.
fx::Key* KeyFor(WDFKEY key, PCUNICODE_STRING valueName, std::string* name, const char* function) {
    // A nullptr stands for a bad handle, a raised IRQL or a malformed name alike, and callers turn
    // all three into STATUS_INVALID_PARAMETER. *name may have been written even then, so it counts
    // only when a key is returned.
    auto* k = fx::Get<fx::Key>(key, function);
    if (k == nullptr) return nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        fx::Fault("%s at IRQL %u", function, KeGetCurrentIrql());
        return nullptr;
    }
    bool ok = false;
    *name = plat::text::ToUtf8(fx::FromUnicode(valueName, &ok));
    if (!ok) {
        fx::Note("%s: malformed value name", function);
        return nullptr;
    }
    return k;
}

// Shared by the query functions. *value changes on success alone, and the access the key was
// opened with plays no part in reading.
NTSTATUS Read(WDFKEY key, PCUNICODE_STRING valueName, Value* value, const char* function) {
    std::string name;
    fx::Key* k = KeyFor(key, valueName, &name, function);
    if (k == nullptr) return STATUS_INVALID_PARAMETER;
    // An empty optional is reported as a missing name. A value of zero bytes is still a value and
    // passes; callers that can't use one test for it themselves.
    std::optional<Value> v = plat::registry::GetValue(k->Path(), name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = std::move(*v);
    return STATUS_SUCCESS;
}

// Shared by the assign functions. Writable() looks at the KEY_SET_VALUE bit for a user-mode
// driver's key: opened with KEY_READ (0x20019), the mask holds no 0x0002 and the write ends in
// STATUS_ACCESS_DENIED. A kernel-mode driver's key passes whatever its mask.
NTSTATUS Write(WDFKEY key, PCUNICODE_STRING valueName, const Value& value, const char* function) {
    std::string name;
    fx::Key* k = KeyFor(key, valueName, &name, function);
    if (k == nullptr) return STATUS_INVALID_PARAMETER;
    if (!k->Writable()) return STATUS_ACCESS_DENIED;
    plat::registry::SetValue(k->Path(), name, value);
    return STATUS_SUCCESS;
}

// The text of a REG_SZ / REG_EXPAND_SZ value without its terminator.
NTSTATUS ReadString(WDFKEY key, PCUNICODE_STRING valueName, std::u16string* text, const char* function) {
    Value v;
    NTSTATUS status = Read(key, valueName, &v, function);
    if (!NT_SUCCESS(status)) return status;
    std::optional<std::u16string> s = v.AsString();
    // AsString comes back empty for a value it can't read as text, which the caller sees as a type
    // mismatch, not a missing value.
    if (!s) return STATUS_OBJECT_TYPE_MISMATCH;
    *text = std::move(*s);
    return STATUS_SUCCESS;
}

// Common path of open and create: it turns the name into a full path, applies the host's access
// rule and leaves the rest to OpenKey.
NTSTATUS OpenRelative(WDFDRIVER caller, WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK access,
                      PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key, bool create, const char* function) {
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    bool ok = false;
    std::string name = plat::text::ToUtf8(fx::FromUnicode(keyName, &ok));
    // An empty name is refused as well, since joined to a parent it would give a path that ends in
    // a backslash.
    if (!ok || name.empty()) {
        fx::Note("%s: malformed key name", function);
        return STATUS_INVALID_PARAMETER;
    }
    std::string path = name;
    // Used twice: to decide whether the host's write rule applies, and as parent of the new key
    // object when the attributes name none. It may be null, hence the test before PassiveOnly().
    fx::Object* driver = fx::CallerDriver(caller);
    // A parent turns the name into a relative one: parent path "A\B" and name "C" give "A\B\C".
    // Without a parent the name is the whole path.
    if (parentKey != nullptr) {
        auto* parent = fx::Get<fx::Key>(parentKey, function);
        if (parent == nullptr) return STATUS_INVALID_HANDLE;
        path = parent->Path() + "\\" + name;
    } else if ((create || (access & fx::kKeyWriteAccess) != 0) && driver != nullptr && driver->PassiveOnly()) {
        // The user-mode host reads the machine's keys but may not change them.
        return STATUS_ACCESS_DENIED;
    }
    return fx::OpenKey(path, create, access, keyAttributes, driver, key, function);
}

}  // namespace

NTSTATUS PlatWdfRegistryOpenKey(WDFDRIVER caller, WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                                PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key) {
    return OpenRelative(caller, parentKey, keyName, desiredAccess, keyAttributes, key, false, "WdfRegistryOpenKey");
}

// The path is worked out here as well as in OpenRelative, because the disposition depends on
// whether the key was there before OpenRelative creates it.
NTSTATUS PlatWdfRegistryCreateKey(WDFDRIVER caller, WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                                  ULONG, PULONG createDisposition, PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key) {
    bool ok = false;
    std::string name = plat::text::ToUtf8(fx::FromUnicode(keyName, &ok));
    std::string path = name;
    // A parent handle that is not a key falls through here without an error; OpenRelative looks at
    // it again and returns STATUS_INVALID_HANDLE.
    if (parentKey != nullptr)
        if (auto* parent = fx::Lookup(parentKey); parent && parent->kind() == fx::Kind::Key) {
            auto* p = static_cast<fx::Key*>(parent);
            // A subkey is a change to its parent, so the parent must have been opened for writing.
            if (!p->Writable()) return STATUS_ACCESS_DENIED;
            path = p->Path() + "\\" + name;
        }
    // Must come before OpenRelative, after which the key exists in either case. Creating the same
    // path twice gives REG_CREATED_NEW_KEY first and REG_OPENED_EXISTING_KEY the second time. A
    // malformed name is not looked up at all.
    bool existed = ok && plat::registry::KeyExists(path);
    NTSTATUS status =
        OpenRelative(caller, parentKey, keyName, desiredAccess, keyAttributes, key, true, "WdfRegistryCreateKey");
    if (NT_SUCCESS(status) && createDisposition)
        *createDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return status;
}

// Ends the handle object alone; the key and its values stay in plat::registry, as the object holds
// no more than a path.
void WdfRegistryClose(WDFKEY key) {
    if (auto* k = fx::Get<fx::Key>(key, "WdfRegistryClose")) k->Delete();
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value) {
    if (value == nullptr) return STATUS_INVALID_PARAMETER;
    Value v;
    NTSTATUS status = Read(key, valueName, &v, "WdfRegistryQueryULong");
    if (!NT_SUCCESS(status)) return status;
    // Both tests are needed before AsDword() is dereferenced. Four bytes of another type are
    // refused, and so is a Dword whose data is 2 bytes long, which WdfRegistryAssignValue can
    // store.
    if (v.type != Type::Dword || v.data.size() != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    *value = *v.AsDword();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueLength, PVOID value,
                               PULONG valueLengthQueried, PULONG valueType) {
    Value v;
    NTSTATUS status = Read(key, valueName, &v, "WdfRegistryQueryValue");
    if (!NT_SUCCESS(status)) return status;
    ULONG size = static_cast<ULONG>(v.data.size());
    // Size and type are reported before the buffer is judged, so a caller can ask with no buffer
    // and come back with one that fits. A 10-byte value and valueLength 4 give *valueLengthQueried
    // = 10 and STATUS_BUFFER_OVERFLOW, with nothing copied.
    if (valueLengthQueried) *valueLengthQueried = size;
    if (valueType) *valueType = static_cast<ULONG>(v.type);
    if (value == nullptr || valueLength < size) return STATUS_BUFFER_OVERFLOW;
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(value, v.data.data(), size);
    return STATUS_SUCCESS;
}

NTSTATUS PlatWdfRegistryQueryMemory(WDFDRIVER caller, WDFKEY key, PCUNICODE_STRING valueName, POOL_TYPE,
                                    PWDF_OBJECT_ATTRIBUTES memoryAttributes, WDFMEMORY* memory, PULONG valueType) {
    if (memory == nullptr) return STATUS_INVALID_PARAMETER;
    Value v;
    NTSTATUS status = Read(key, valueName, &v, "WdfRegistryQueryMemory");
    if (!NT_SUCCESS(status)) return status;
    // A value without bytes can't become a memory object here and is refused before anything is
    // created.
    if (v.data.empty()) return STATUS_OBJECT_TYPE_MISMATCH;
    fx::Memory* m = nullptr;
    status = fx::CreateMemory(memoryAttributes, fx::CallerDriver(caller), fx::kBufferTag, v.data.size(), &m,
                              "WdfRegistryQueryMemory");
    if (!NT_SUCCESS(status)) return status;
    // The object was created with exactly the value's size, so the copy fills it. The type and the
    // handle are written after this point, thus not on failure.
    std::memcpy(m->Buffer(), v.data.data(), v.data.size());
    if (valueType) *valueType = static_cast<ULONG>(v.type);
    *memory = m->H();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY key, PCUNICODE_STRING valueName, PUSHORT valueByteLength,
                                       PUNICODE_STRING value) {
    std::u16string text;
    NTSTATUS status = ReadString(key, valueName, &text, "WdfRegistryQueryUnicodeString");
    if (!NT_SUCCESS(status)) return status;
    size_t bytes = text.size() * sizeof(WCHAR);
    // 0xFFFE is the largest even number a USHORT holds. 32767 characters make 65534 bytes and
    // pass; 32768 make 65536, which would be cut to 0 in Length.
    if (bytes > 0xFFFE) return STATUS_INTEGER_OVERFLOW;
    // The length needed is given before the buffer is tested, so that a too small buffer still
    // tells the caller what to allocate. It leaves out a terminator: "abc" counts 6 bytes.
    if (valueByteLength) *valueByteLength = static_cast<USHORT>(bytes);
    // MaximumLength has to hold the text alone. For "abc" 6 is enough, and no terminator is
    // written after it.
    if (value == nullptr || value->Buffer == nullptr || value->MaximumLength < bytes) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(value->Buffer, text.data(), bytes);
    value->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// The string handle is checked before the registry is read, and the string keeps its old text
// unless the read succeeds.
NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string) {
    auto* s = fx::Get<fx::String>(string, "WdfRegistryQueryString");
    if (s == nullptr) return STATUS_INVALID_HANDLE;
    std::u16string text;
    NTSTATUS status = ReadString(key, valueName, &text, "WdfRegistryQueryString");
    if (!NT_SUCCESS(status)) return status;
    return s->Assign(std::move(text)) ? STATUS_SUCCESS : STATUS_INTEGER_OVERFLOW;
}

NTSTATUS WdfRegistryQueryMultiString(WDFKEY key, PCUNICODE_STRING valueName,
                                     PWDF_OBJECT_ATTRIBUTES stringsAttributes, WDFCOLLECTION collection) {
    fx::Object* c = fx::Lookup(collection);
    if (c == nullptr || c->kind() != fx::Kind::Collection) {
        fx::Fault("WdfRegistryQueryMultiString: %p is not a valid WDFCOLLECTION", static_cast<void*>(collection));
        return STATUS_INVALID_HANDLE;
    }
    Value v;
    NTSTATUS status = Read(key, valueName, &v, "WdfRegistryQueryMultiString");
    if (!NT_SUCCESS(status)) return status;
    auto strings = v.AsMultiString();
    if (!strings) return STATUS_OBJECT_TYPE_MISMATCH;
    for (std::u16string& text : *strings) {
        // The collection is passed as the parent for strings whose attributes name none. When a
        // later string fails, those already added stay in the collection.
        auto* s = fx::Create<fx::String>(stringsAttributes, c, &status, "WdfRegistryQueryMultiString");
        if (s == nullptr) return status;
        s->Assign(std::move(text));
        status = WdfCollectionAdd(collection, s->Handle());
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value) {
    return Write(key, valueName, Value::Dword(value), "WdfRegistryAssignULong");
}

NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType, ULONG valueLength,
                                PVOID value) {
    // Null with length 0 is allowed and stores an empty value of the given type.
    if (value == nullptr && valueLength != 0) return STATUS_INVALID_PARAMETER;
    Value v;
    v.type = static_cast<Type>(valueType);
    const auto* bytes = static_cast<const UCHAR*>(value);
    // The bytes are copied, so the caller's buffer is free again after the call. For null and
    // length 0 both ends of the range are null, which is a valid empty range.
    v.data.assign(bytes, bytes + valueLength);
    return Write(key, valueName, v, "WdfRegistryAssignValue");
}

NTSTATUS WdfRegistryAssignString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string) {
    auto* s = fx::Get<fx::String>(string, "WdfRegistryAssignString");
    if (s == nullptr) return STATUS_INVALID_HANDLE;
    return Write(key, valueName, Value::String(s->Value()), "WdfRegistryAssignString");
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY key, PCUNICODE_STRING valueName, PCUNICODE_STRING value) {
    bool ok = false;
    std::u16string text = fx::FromUnicode(value, &ok);
    // A malformed text is turned away before the key is looked at, so nothing is stored in part.
    if (!ok) return STATUS_INVALID_PARAMETER;
    return Write(key, valueName, Value::String(text), "WdfRegistryAssignUnicodeString");
}

// Goes to KeyFor directly, as it needs the same checks as Write but no value. A value that isn't
// there gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS WdfRegistryRemoveValue(WDFKEY key, PCUNICODE_STRING valueName) {
    std::string name;
    fx::Key* k = KeyFor(key, valueName, &name, "WdfRegistryRemoveValue");
    if (k == nullptr) return STATUS_INVALID_PARAMETER;
    if (!k->Writable()) return STATUS_ACCESS_DENIED;
    return plat::registry::DeleteValue(k->Path(), name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
