// WDFKEY: an open registry key, a path into plat::registry.
#pragma once

#include "object.h"

#include <string>

namespace fx {

// A user-mode driver's key holds to the access it was opened with (the
// host's handle would); a kernel-mode driver's key does not check it.
class Key : public Object {
public:
    static constexpr Kind kKind = Kind::Key;
    Key(std::string path, ACCESS_MASK access) : Object(kKind), path_(std::move(path)), access_(access) {}
    const std::string& Path() const { return path_; }
    bool Writable() const { return !PassiveOnly() || (access_ & KEY_SET_VALUE) != 0; }

private:
    std::string path_;
    ACCESS_MASK access_;
};

// Access that changes a key: a user-mode driver gets it only where the host
// lets it write (the hardware key's driver subkey, the driver key).
constexpr ACCESS_MASK kKeyWriteAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | GENERIC_WRITE | GENERIC_ALL;

// Opens the key at `path` (creating it when `create`) as a WDFKEY under the
// attributes' parent, else `fallbackParent`.
NTSTATUS OpenKey(const std::string& path, bool create, ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes,
                 Object* fallbackParent, WDFKEY* key, const char* function);

}  // namespace fx
