// The in-memory tree: path parsing, lookups and the public key/value functions.
#include "registry_store.h"

#include <plat/trace.h>
#include <wpp/trace.h>

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

namespace plat::registry::detail {
namespace {

// Either spelling is accepted on input, but name is the form used as the key in the store, so
// "HKLM\Foo" and "hkey_local_machine\Foo" reach the same root.
struct RootName {
    const char* name;
    const char* shortName;
};
constexpr RootName kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"},   {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},          {"HKEY_CURRENT_CONFIG", "HKCC"},
};

// The size check comes first because views carry no terminating NUL: it keeps strncasecmp inside
// both texts and stops "HKLM" from matching "HKLMX".
bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Empty names are dropped, so leading, trailing and doubled backslashes don't matter:
// "\Registry\Machine\" gives "Registry" and "Machine". The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> SplitNames(std::string_view text) {
    std::vector<std::string_view> names;
    while (!text.empty()) {
        const std::size_t cut = std::min(text.find('\\'), text.size());
        if (cut) names.push_back(text.substr(0, cut));
        // The last name has no backslash after it, so cut + 1 would run past the end;
        // remove_prefix is undefined there, hence the min.
        text.remove_prefix(std::min(cut + 1, text.size()));
    }
    return names;
}

// The canonical root a path starts with, and how many names it took.
std::optional<std::pair<std::string, std::size_t>> MatchRoot(const std::vector<std::string_view>& names) {
    // The "\Registry\..." form uses up two names. With any other second name it falls through to
    // the table, which has no "Registry" entry, and is rejected.
    if (names.size() >= 2 && Same(names[0], "Registry")) {
        if (Same(names[1], "Machine")) return std::pair{std::string("HKEY_LOCAL_MACHINE"), 2};
        if (Same(names[1], "User")) return std::pair{std::string("HKEY_USERS"), 2};
    }
    for (const RootName& r : kRoots)
        if (!names.empty() && (Same(names[0], r.name) || Same(names[0], r.shortName)))
            return std::pair{std::string(r.name), 1};
    return std::nullopt;
}

// The methods don't lock. Callers hold Lock() themselves, shared for Find and exclusive for
// changes, and must keep holding it while they use a returned key.
class Store {
public:
    Store() {
        // operator[] creates each root as an empty key. The at() calls below depend on this and
        // would throw for a root spelled any other way.
        for (const RootName& r : kRoots) roots_[r.name];
    }

    std::shared_mutex& Lock() { return lock_; }

    // Null when absent; storedPath gets the path with names in their stored case.
    Key* Find(const KeyPath& path, std::string* storedPath = nullptr) {
        Key* key = &roots_.at(path.root);
        if (storedPath) *storedPath = path.root;
        for (const std::string& name : path.names) {
            const auto it = key->subkeys.find(name);
            // On a miss storedPath is left holding the part that was found, so use it only when
            // the result isn't null.
            if (it == key->subkeys.end()) return nullptr;
            if (storedPath) *storedPath += "\\" + it->first;
            key = it->second.get();
        }
        return key;
    }

    // Makes the missing keys along the path and leaves existing ones as they are. A key keeps the
    // case it was first created with, since operator[] doesn't replace the name of an entry it
    // finds.
    Key& Create(const KeyPath& path) {
        Key* key = &roots_.at(path.root);
        for (const std::string& name : path.names) {
            auto& child = key->subkeys[name];
            // A new entry starts as a null pointer and has to be filled at once, as Find and
            // WalkKey dereference children without checking.
            if (!child) child = std::make_unique<Key>();
            key = child.get();
        }
        return *key;
    }

    // Roots always exist: deleting one empties it.
    void Delete(const KeyPath& path) {
        if (path.IsRoot()) {
            // Assigning an empty key, rather than erasing the entry, keeps at() working for this
            // root afterwards.
            roots_.at(path.root) = Key{};
            return;
        }
        KeyPath parent = path;
        parent.names.pop_back();
        // Erasing the entry frees the whole subtree through its unique_ptr. A missing parent or
        // name is quietly ignored.
        if (Key* key = Find(parent)) key->subkeys.erase(path.names.back());
    }

    void Clear() {
        for (auto& [name, key] : roots_) key = Key{};
    }

private:
    std::shared_mutex lock_;
    // Compared by exact case, unlike the names below, so lookups need the canonical spelling that
    // MatchRoot returns.
    std::map<std::string, Key> roots_;
};

// Never destroyed: static destructors elsewhere may still read it at exit.
Store& TheStore() {
    static Store* store = new Store;
    return *store;
}

// Recurses once per level of nesting and extends the path on the way down, so visit gets the full
// path without any parent links in Key.
void WalkKey(const std::string& path, const Key& key,
             const std::function<void(const std::string&, const Key&)>& visit) {
    visit(path, key);
    for (const auto& [name, child] : key.subkeys) WalkKey(path + "\\" + name, *child, visit);
}

// Needs the exclusive lock. SetValue creates the key when it is absent, while DeleteValue looks it
// up with Find so that a deletion never creates keys.
void ApplyLocked(Store& store, const Change& c) {
    switch (c.kind) {
    case Change::Kind::CreateKey: store.Create(c.key); break;
    case Change::Kind::DeleteKey: store.Delete(c.key); break;
    case Change::Kind::SetValue: store.Create(c.key).values[c.name] = c.value; break;
    case Change::Kind::DeleteValue:
        if (Key* key = store.Find(c.key)) key->values.erase(c.name);
        break;
    }
}

}  // namespace

// Compares the common length first and lets the shorter name win a tie, so "Run" sorts before
// "RunOnce". Names that differ only in case are equivalent and share one map entry.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
    const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
}

std::optional<KeyPath> ParseKeyPath(std::string_view text, std::string* why) {
    const std::vector<std::string_view> names = SplitNames(text);
    const auto root = MatchRoot(names);
    if (!root) {
        if (why) *why = "'" + std::string(text) + "' does not start with a known root key";
        return std::nullopt;
    }
    KeyPath path{root->first, {}};
    // Starts after the one or two names the root took and copies the rest, because the views die
    // with the caller's text. "HKLM\Software\Vendor" leaves "Software" and "Vendor".
    for (std::size_t i = root->second; i < names.size(); ++i) path.names.emplace_back(names[i]);
    return path;
}

void Apply(const std::vector<Change>& changes) {
    Store& store = TheStore();
    // One exclusive lock covers the whole batch, so readers see none or all of it. Changes run in
    // order, and a later one acts on the result of the earlier ones.
    std::unique_lock g(store.Lock());
    for (const Change& c : changes) ApplyLocked(store, c);
}

void Walk(const KeyPath& path, const std::function<void(const std::string&, const Key&)>& visit) {
    Store& store = TheStore();
    // Held while visit runs, so the callback must not call back into functions that take this
    // lock; the thread would be locking a mutex it already owns.
    std::shared_lock g(store.Lock());
    std::string text;
    if (const Key* key = store.Find(path, &text)) WalkKey(text, *key, visit);
}

void Warn(const std::string& text) { plat::trace::Write("registry", TRACE_LEVEL_WARNING, 0, text); }

}  // namespace plat::registry::detail

namespace plat::registry {
namespace {

using detail::Change;
using detail::Key;
using detail::KeyPath;

// Parses a caller's path; a bad one is traced and yields null.
std::optional<KeyPath> Path(const char* function, const std::string& keyPath) {
    std::string why;
    auto path = detail::ParseKeyPath(keyPath, &why);
    if (!path) detail::Warn(std::string(function) + ": " + why);
    return path;
}

// Runs fn on the key under the read lock; `otherwise` when the path or key is missing.
template <typename T, typename Fn>
T Read(const char* function, const std::string& keyPath, T otherwise, Fn fn) {
    // Parsed before the lock is taken, so the warning for a bad path is written without holding up
    // writers.
    const auto path = Path(function, keyPath);
    if (!path) return otherwise;
    detail::Store& store = detail::TheStore();
    std::shared_lock g(store.Lock());
    const Key* key = store.Find(*path);
    // The lock ends with this return, so fn must return copies and not pointers or references into
    // the key.
    return key ? fn(*key) : otherwise;
}

// A bad path drops the edit after the warning, and the caller gets no result to tell. A good one
// goes to Apply as a batch of one.
void Edit(const char* function, const std::string& keyPath, Change::Kind kind, const std::string& name = {},
          const Value& value = {}) {
    if (auto path = Path(function, keyPath)) detail::Apply({Change{kind, std::move(*path), name, value}});
}

template <typename Map>
std::vector<std::string> Names(const Map& map) {
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first);
    return names;
}

}  // namespace

void SetValue(const std::string& keyPath, const std::string& name, const Value& value) {
    Edit("SetValue", keyPath, Change::Kind::SetValue, name, value);
}

std::optional<Value> GetValue(const std::string& keyPath, const std::string& name) {
    // The result type is spelled out twice: T would otherwise be deduced as nullopt_t, and the
    // lambda's two returns have different types.
    return Read<std::optional<Value>>("GetValue", keyPath, std::nullopt, [&](const Key& key) -> std::optional<Value> {
        const auto it = key.values.find(name);
        if (it == key.values.end()) return std::nullopt;
        return it->second;
    });
}

bool DeleteValue(const std::string& keyPath, const std::string& name) {
    const auto path = Path("DeleteValue", keyPath);
    if (!path) return false;
    detail::Store& store = detail::TheStore();
    // Doesn't go through Edit because it reports whether something was erased; the lookup and the
    // erase must share one exclusive lock for that answer to hold.
    std::unique_lock g(store.Lock());
    Key* key = store.Find(*path);
    return key && key->values.erase(name) != 0;
}

void CreateKey(const std::string& keyPath) { Edit("CreateKey", keyPath, Change::Kind::CreateKey); }

bool KeyExists(const std::string& keyPath) {
    return Read("KeyExists", keyPath, false, [](const Key&) { return true; });
}

void DeleteKey(const std::string& keyPath) { Edit("DeleteKey", keyPath, Change::Kind::DeleteKey); }

std::vector<std::string> SubKeys(const std::string& keyPath) {
    return Read("SubKeys", keyPath, std::vector<std::string>{}, [](const Key& key) { return Names(key.subkeys); });
}

std::vector<std::string> ValueNames(const std::string& keyPath) {
    return Read("ValueNames", keyPath, std::vector<std::string>{}, [](const Key& key) { return Names(key.values); });
}

void Clear() {
    detail::Store& store = detail::TheStore();
    std::unique_lock g(store.Lock());
    store.Clear();
}

// Builds text only and doesn't touch the store. Backslashes in instancePath become further key
// levels when the path is parsed.
std::string DeviceKeyPath(const std::string& instancePath) {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instancePath;
}

std::string HardwareKeyPath(const std::string& instancePath) { return DeviceKeyPath(instancePath) + "\\Device Parameters"; }

std::string ServiceKeyPath(const std::string& service) {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + service;
}

std::string ParametersKeyPath(const std::string& service) { return ServiceKeyPath(service) + "\\Parameters"; }

std::string SoftwareKeyPath(const std::string& instancePath) {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + instancePath;
}

}  // namespace plat::registry
