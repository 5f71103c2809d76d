// The machine's registry: one in-memory tree of keys and typed values, loaded
// from Windows .reg text files or set by tests. Paths are case-insensitive and
// written "HKEY_LOCAL_MACHINE\\SYSTEM\\..." (HKLM\\ is accepted as a short form).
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
    std::optional<std::uint32_t> AsDword() const;   // Dword, or a 4-byte value of any type
    std::optional<std::uint64_t> AsQword() const;   // Qword, or an 8-byte value of any type
    std::optional<std::u16string> AsString() const; // Sz / ExpandSz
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
std::string LoadRegText(const std::string& text);
std::string LoadRegFile(const std::string& path);
std::string ExportRegText(const std::string& keyPath);  // the key and its subtree

// Well-known places.
std::string HardwareKeyPath(const std::string& instancePath);  // ...\Enum\<instance>\Device Parameters
std::string ServiceKeyPath(const std::string& service);        // ...\Services\<service>
std::string ParametersKeyPath(const std::string& service);     // ...\Services\<service>\Parameters
std::string SoftwareKeyPath(const std::string& instancePath);  // the driver key of the device

}  // namespace plat::registry
