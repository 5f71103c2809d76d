/*
 * Keeps a locked table of live kernel objects with their reference counts, and a second table
 * mapping handles to them. Insert enters an object with one reference; OpenHandle and the Ob
 * reference routines add more, and each handle owns one that ZwClose gives back. Every release
 * ends in ObDereferenceObject, which removes the entry at zero and then runs its destroy function.
 * Both tables share one lock, so an object cannot vanish between being looked up and being
 * referenced.
 */
#include "object.h"

#include "diag.h"
#include "irql.h"

#include <mutex>
#include <unordered_map>

namespace plat::nt::ob {

// Types are compared by address, so these two objects are the identities; the name only serves
// messages.
OBJECT_TYPE ThreadType{"Thread"};
OBJECT_TYPE CallbackType{"Callback"};

namespace {

struct Entry {
    POBJECT_TYPE type;
    long references;
    Destroy destroy;
};

struct Registry {
    std::mutex lock;
    std::unordered_map<void*, Entry> objects;
    std::unordered_map<HANDLE, void*> handles;
    ULONG_PTR nextHandle = 0x1000;
};

Registry& R() {
    static auto* r = new Registry;  // objects may be released by threads still running at exit
    return *r;
}

}  // namespace

void Insert(void* object, POBJECT_TYPE type, Destroy destroy) {
    std::lock_guard lock(R().lock);
    R().objects[object] = {type, 1, destroy};
}

bool ReferenceIf(void* object, POBJECT_TYPE type) {
    std::lock_guard lock(R().lock);
    const auto it = R().objects.find(object);
    // A null type matches any live object, which is how ObReferenceObject uses it.
    if (it == R().objects.end() || (type && it->second.type != type)) return false;
    ++it->second.references;
    return true;
}

HANDLE OpenHandle(void* object) {
    std::lock_guard lock(R().lock);
    // The object must already be registered, since at() throws for an unknown one before any
    // handle is issued.
    ++R().objects.at(object).references;
    // Handles count up in fours: the first is 0x1000, the next 0x1004.
    const HANDLE handle = reinterpret_cast<HANDLE>(R().nextHandle);
    R().nextHandle += 4;  // never reused: a stale handle stays invalid
    R().handles[handle] = object;
    return handle;
}

}  // namespace plat::nt::ob

using namespace plat::nt;

namespace {
POBJECT_TYPE threadType = &ob::ThreadType;
POBJECT_TYPE callbackType = &ob::CallbackType;
}  // namespace

POBJECT_TYPE* PsThreadType = &threadType;
POBJECT_TYPE* ExCallbackObjectType = &callbackType;

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE, PVOID* object,
                                   PVOID) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle")) return STATUS_INVALID_DEVICE_STATE;
    if (!object) {
        Fault("ObReferenceObjectByHandle without an output pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    std::lock_guard lock(ob::R().lock);
    const auto h = ob::R().handles.find(handle);
    if (h == ob::R().handles.end()) {
        Note("ObReferenceObjectByHandle: invalid handle %p", handle);
        return STATUS_INVALID_HANDLE;
    }
    // The open handle holds a reference of its own, so its object is expected to be in the table.
    ob::Entry& entry = ob::R().objects.at(h->second);
    if (type && entry.type != type) {
        Note("ObReferenceObjectByHandle: handle %p is a %s, not a %s", handle, entry.type->Name, type->Name);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ++entry.references;
    *object = h->second;
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
    if (!ob::ReferenceIf(object, nullptr)) Fault("ObReferenceObject(%p): not a live object", object);
}

void ObDereferenceObject(PVOID object) {
    // Carried out of the locked block so that destroy runs without the lock; it may then release
    // other objects, which takes the same non-recursive mutex.
    ob::Destroy destroy = nullptr;
    {
        std::unique_lock lock(ob::R().lock);
        const auto it = ob::R().objects.find(object);
        if (it == ob::R().objects.end()) {
            lock.unlock();
            Fault("ObDereferenceObject(%p): not a live object", object);
            return;
        }
        if (--it->second.references == 0) {
            destroy = it->second.destroy;
            ob::R().objects.erase(it);
        }
    }
    if (destroy) destroy(object);
}

NTSTATUS ZwClose(HANDLE handle) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "ZwClose")) return STATUS_INVALID_DEVICE_STATE;
    void* object;
    {
        std::lock_guard lock(ob::R().lock);
        const auto h = ob::R().handles.find(handle);
        if (h == ob::R().handles.end()) {
            Note("ZwClose: invalid handle %p", handle);
            return STATUS_INVALID_HANDLE;
        }
        object = h->second;
        // The handle goes first, so a second close of the same value finds nothing and cannot drop
        // a second reference. The block ends before ObDereferenceObject because that takes the
        // lock again.
        ob::R().handles.erase(h);
    }
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}
