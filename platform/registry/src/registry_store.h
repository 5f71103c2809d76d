// The registry tree behind the public functions, the .reg loader and exporter.
#pragma once

#include <plat/registry.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::registry::detail {

// ASCII case-insensitive ordering: key and value names compare as the registry does.
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct Key {
    std::map<std::string, Value, NameLess> values;  // "" is the default value
    std::map<std::string, std::unique_ptr<Key>, NameLess> subkeys;
};

// A key path split into its canonical root and the names below it.
struct KeyPath {
    std::string root;  // "HKEY_LOCAL_MACHINE", ...
    std::vector<std::string> names;

    bool IsRoot() const { return names.empty(); }
};

// Null when the text names no known root; `why` then says what is wrong.
std::optional<KeyPath> ParseKeyPath(std::string_view text, std::string* why = nullptr);

// One edit of the tree; the .reg loader collects them and applies them at once.
struct Change {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind;
    KeyPath key;
    std::string name;
    Value value;
};
void Apply(const std::vector<Change>& changes);

// Visits the key and its subtree, parents first and names in order, under the
// read lock; `path` is the key's full path with names in their stored case.
void Walk(const KeyPath& key, const std::function<void(const std::string& path, const Key& key)>& visit);

// A warning line from the registry (bad paths, load errors).
void Warn(const std::string& text);

}  // namespace plat::registry::detail
