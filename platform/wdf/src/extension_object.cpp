// Objects class extensions make for their clients: plain framework objects
// whose teardown the extension hears of.
#include "object.h"

namespace fx {
namespace {

class ExtensionObject : public Object {
public:
    static constexpr Kind kKind = Kind::Extension;
    ExtensionObject(PFN_PLAT_WDF_CX_DISPOSE dispose, PVOID cookie) : Object(kKind), dispose_(dispose), cookie_(cookie) {}
    PVOID Cookie() const { return cookie_; }

protected:
    // Hands the extension its own cookie together with the object's handle. The callback is
    // optional: with null the object goes away without notice.
    void Dispose() override {
        if (dispose_ != nullptr) dispose_(Handle(), cookie_);
    }

private:
    PFN_PLAT_WDF_CX_DISPOSE dispose_;
    PVOID cookie_;
};

}  // namespace
}  // namespace fx

NTSTATUS PlatWdfCxObjectCreate(WDFOBJECT parent, PWDF_OBJECT_ATTRIBUTES attributes, PFN_PLAT_WDF_CX_DISPOSE dispose,
                               PVOID cookie, WDFOBJECT* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    fx::Object* owner = fx::Lookup(parent);
    // A parent is mandatory, since it becomes the owner of the new object.
    if (owner == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    WDF_OBJECT_ATTRIBUTES local;
    if (attributes != nullptr) {  // the extension, not the client, chooses the parent
        // The change is made on a copy, so the caller's attributes stay untouched and can be used
        // for further objects.
        local = *attributes;
        local.ParentObject = nullptr;
        attributes = &local;
    }
    auto* created = fx::Create<fx::ExtensionObject>(attributes, owner, &status, "PlatWdfCxObjectCreate", dispose, cookie);
    if (created == nullptr) return status;
    *object = created->Handle();
    return STATUS_SUCCESS;
}

// The kind test has to precede the cast, as only an ExtensionObject has a cookie to read.
// Comparing cookies then rejects objects created with a different one, and an object already being
// deleted counts as invalid.
BOOLEAN PlatWdfCxObjectIsValid(WDFOBJECT object, PVOID cookie) {
    fx::Object* found = fx::Lookup(object);
    return found != nullptr && found->kind() == fx::Kind::Extension && !found->Deleting() &&
           static_cast<fx::ExtensionObject*>(found)->Cookie() == cookie;
}
