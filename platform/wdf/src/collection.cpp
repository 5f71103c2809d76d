// WDFCOLLECTION: a list of object handles; the collection references its items.
#include "object.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace fx {
namespace {

// The lock guards items. Each entry owns one reference on its object, and an object added twice
// has two entries and two references.
class Collection : public Object {
public:
    static constexpr Kind kKind = Kind::Collection;
    Collection() : Object(kKind) {}

    std::mutex lock;
    std::vector<Object*> items;

protected:
    void Dispose() override {
        // The entries are moved out under the lock and released outside it. Dropping a last
        // reference can run another object's cleanup, and std::mutex cannot be taken again by the
        // same thread if that cleanup comes back to this collection.
        std::vector<Object*> gone;
        {
            std::lock_guard<std::mutex> g(lock);
            gone.swap(items);
        }
        for (Object* o : gone) o->Dereference();
    }
};

// With last set, index is ignored and replaced by size - 1, which cannot wrap because an empty
// list has already returned null. The handle comes back without an extra reference, so it relies
// on the collection's own or on one the caller holds.
WDFOBJECT At(WDFCOLLECTION collection, ULONG index, bool last, const char* function) {
    auto* c = Get<Collection>(collection, function);
    if (c == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(c->lock);
    if (c->items.empty()) return nullptr;
    if (last) index = static_cast<ULONG>(c->items.size() - 1);
    return index < c->items.size() ? c->items[index]->Handle() : nullptr;
}

}  // namespace
}  // namespace fx

NTSTATUS PlatWdfCollectionCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES collectionAttributes,
                                 WDFCOLLECTION* collection) {
    if (collection == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    // On failure the status comes from Create and the caller's collection variable is left
    // untouched.
    auto* c = fx::Create<fx::Collection>(collectionAttributes, fx::CallerDriver(caller), &status, "WdfCollectionCreate");
    if (c == nullptr) return status;
    *collection = c->HandleAs<WDFCOLLECTION>();
    return STATUS_SUCCESS;
}

ULONG WdfCollectionGetCount(WDFCOLLECTION collection) {
    auto* c = fx::Get<fx::Collection>(collection, "WdfCollectionGetCount");
    if (c == nullptr) return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return static_cast<ULONG>(c->items.size());
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION collection, WDFOBJECT object) {
    auto* c = fx::Get<fx::Collection>(collection, "WdfCollectionAdd");
    fx::Object* o = fx::Lookup(object);
    if (c == nullptr) return STATUS_INVALID_HANDLE;
    if (o == nullptr) {
        fx::Fault("WdfCollectionAdd: %p is not a valid handle", object);
        return STATUS_INVALID_HANDLE;
    }
    // The reference is taken before the object enters the list, so no entry is ever visible
    // without one.
    o->Reference();
    std::lock_guard<std::mutex> g(c->lock);
    c->items.push_back(o);
    return STATUS_SUCCESS;
}

void WdfCollectionRemove(WDFCOLLECTION collection, WDFOBJECT item) {
    auto* c = fx::Get<fx::Collection>(collection, "WdfCollectionRemove");
    if (c == nullptr) return;
    fx::Object* found = nullptr;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // Only pointers are compared, and the first match goes: removing A from [A, B, A] leaves
        // [B, A] and drops one reference.
        auto it = std::find(c->items.begin(), c->items.end(), static_cast<fx::Object*>(item));
        if (it != c->items.end()) {
            found = *it;
            c->items.erase(it);
        }
    }
    if (found == nullptr) {
        fx::Fault("WdfCollectionRemove: %p is not in the collection", item);
        return;
    }
    // This gives back the reference WdfCollectionAdd took, after the lock is released for the same
    // reason as in Dispose.
    found->Dereference();
}

void WdfCollectionRemoveItem(WDFCOLLECTION collection, ULONG index) {
    WDFOBJECT item = fx::At(collection, index, false, "WdfCollectionRemoveItem");
    if (item == nullptr) {
        fx::Note("WdfCollectionRemoveItem: no item %u", index);
        return;
    }
    WdfCollectionRemove(collection, item);
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION collection, ULONG index) {
    return fx::At(collection, index, false, "WdfCollectionGetItem");
}

WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION collection) {
    return fx::At(collection, 0, false, "WdfCollectionGetFirstItem");
}

WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION collection) {
    return fx::At(collection, 0, true, "WdfCollectionGetLastItem");
}
