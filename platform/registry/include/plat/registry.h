// The machine's registry: one in-memory tree of keys and typed values, loaded
// from Windows .reg text files or set by tests. Paths are case-insensitive and
// written "HKEY_LOCAL_MACHINE\\SYSTEM\\..." (HKLM\\ is accepted as a short form).
// The other roots (HKEY_CURRENT_USER / HKCU, HKEY_CLASSES_ROOT / HKCR,
// HKEY_USERS / HKU, HKEY_CURRENT_CONFIG / HKCC) and the kernel's object names
// "\\Registry\\Machine\\..." and "\\Registry\\User\\..." work too. Names compare
// case-insensitively (ASCII) and keep the case they were created with.
// Thread-safe; the framework's registry functions and the simulator read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::registry {

enum class Type : std::uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7, Qword = 11 };

struct Value {
    Type type = Type::None;
    std::vector<std::uint8_t> data;  // the raw bytes, as the registry stores them (strings UTF-16LE with NUL)

    static Value Dword(std::uint32_t v);
    static Value Qword(std::uint64_t v);
    static Value String(const std::u16string& s);
    static Value MultiString(const std::vector<std::u16string>& s);
    static Value BinaryData(std::vector<std::uint8_t> bytes);
    static Value ExpandString(const std::u16string& s);
    std::optional<std::uint32_t> AsDword() const;   // Dword, or a 4-byte value of any type
    std::optional<std::uint64_t> AsQword() const;   // Qword, or an 8-byte value of any type
    std::optional<std::u16string> AsString() const; // Sz / ExpandSz
    std::optional<std::vector<std::u16string>> AsMultiString() const;  // MultiSz

    bool operator==(const Value&) const = default;
};

void SetValue(const std::string& keyPath, const std::string& name, const Value& value);
std::optional<Value> GetValue(const std::string& keyPath, const std::string& name);
bool DeleteValue(const std::string& keyPath, const std::string& name);
void CreateKey(const std::string& keyPath);
bool KeyExists(const std::string& keyPath);
void DeleteKey(const std::string& keyPath);  // with its subkeys
std::vector<std::string> SubKeys(const std::string& keyPath);
std::vector<std::string> ValueNames(const std::string& keyPath);
void Clear();  // the whole tree (between tests)

// .reg text ("Windows Registry Editor Version 5.00"): [key], [-key],
// "name"="text", "name"=dword:xxxxxxxx, "name"=hex(b):..., "name"=hex(7):...,
// "name"=hex(2):..., "name"=hex:..., @=..., "name"=- ; line continuations
// with a trailing backslash; comments starting with ';'. Returns an error
// text naming the line, or empty on success; on error nothing is applied.
// Text is UTF-8 (a UTF-8 or UTF-16LE byte-order mark is honoured); the
// "REGEDIT4" header is accepted, its hex(1)/(2)/(7) strings being 8-bit.
std::string LoadRegText(const std::string& text);
std::string LoadRegFile(const std::string& path);
// The key and its subtree as UTF-8 .reg text; names sorted, long hex wrapped.
std::string ExportRegText(const std::string& keyPath);

// Well-known places.
// The device's instance key: ...\Enum\<instance>. Its "Service", "LowerFilters"
// and "UpperFilters" values name the drivers of the device's stack.
std::string DeviceKeyPath(const std::string& instancePath);
std::string HardwareKeyPath(const std::string& instancePath);  // ...\Enum\<instance>\Device Parameters
std::string ServiceKeyPath(const std::string& service);        // ...\Services\<service>
std::string ParametersKeyPath(const std::string& service);     // ...\Services\<service>\Parameters
// The driver ("software") key of the device: ...\Control\Class\<instance>. Real
// systems name it by class GUID and an ordinal; keying it by the instance path
// keeps it stable and unique per device without a class installer.
std::string SoftwareKeyPath(const std::string& instancePath);

}  // namespace plat::registry
