// WDFKEY: an open registry key, a path into plat::registry.
#pragma once

#include "object.h"

#include <string>

namespace fx {

class Key : public Object {
public:
    static constexpr Kind kKind = Kind::Key;
    explicit Key(std::string path) : Object(kKind), path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Opens the key at `path` (creating it when `create`) as a WDFKEY under the
// attributes' parent, else `fallbackParent`.
NTSTATUS OpenKey(const std::string& path, bool create, PWDF_OBJECT_ATTRIBUTES attributes, Object* fallbackParent,
                 WDFKEY* key, const char* function);

}  // namespace fx
