// The framework's object model: every handle is an Object. Objects live in a
// parent/child tree (deleting a parent deletes its children first), carry
// typed contexts, and are reference counted: WdfObjectDelete runs cleanup
// callbacks at once, destroy callbacks and the memory go with the last reference.
#pragma once

#include "diag.h"

#include <wdf/wdf.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace fx {

enum class Kind {
    Driver,
    Device,
    Queue,
    Request,
    Timer,
    WorkItem,
    WaitLock,
    SpinLock,
    DmaEnabler,
    CommonBuffer,
    String,
    Key,
    Memory,
    Collection,
    Interrupt,
    CmResList,
    IoTarget,
    FileObject,
    Extension
};
const char* KindName(Kind kind);

// Pool tags of the framework's own allocations.
constexpr ULONG kObjectTag = MakePoolTag("FxOb");
constexpr ULONG kContextTag = MakePoolTag("FxCx");
constexpr ULONG kBufferTag = MakePoolTag("FxBf");

class Driver;
class Device;

class Object {
public:
    // Objects come from the pool under the framework's tag; a failed
    // allocation yields nullptr (STATUS_INSUFFICIENT_RESOURCES upstream).
    static void* operator new(std::size_t bytes) noexcept;
    static void operator delete(void* p) noexcept;

    explicit Object(Kind kind) : kind_(kind) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind kind() const { return kind_; }
    WDFOBJECT Handle() { return this; }
    template <class H>
    H HandleAs() {
        return reinterpret_cast<H>(this);
    }
    Object* Parent() const { return parent_; }
    Driver* OwningDriver();
    Device* OwningDevice();
    WDF_EXECUTION_LEVEL ExecutionLevel() const { return level_; }
    // The object belongs to a user-mode driver: its callbacks run at
    // PASSIVE_LEVEL only (its execution level is passive whatever it asked).
    bool PassiveOnly() const { return passiveOnly_; }
    WDF_SYNCHRONIZATION_SCOPE SyncScope() const { return scope_; }
    // The lock automatic serialization takes for this object's callbacks, or nullptr.
    std::recursive_mutex* SerializationLock();

    // Applies the attributes (first context, callbacks, levels), links the
    // object under `parent` and makes its handle valid. On failure the
    // object is untouched and the caller Discards it.
    NTSTATUS Attach(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);
    // Frees an object that never attached (no callbacks run).
    void Discard();

    NTSTATUS AddContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);
    void* Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type);
    static Object* FromContext(void* context);  // unchecked: the caller validates the result

    // Children first (newest first), then Dispose and the cleanup callbacks,
    // then the creation reference goes.
    void Delete();
    bool Deleting() const;
    long References() const { return refs_.load(); }
    void Reference();
    void Dereference();

protected:
    virtual ~Object();
    // Before Attach: the root of a user-mode driver's objects.
    void MakePassiveOnly() { passiveOnly_ = true; }
    // Type-specific teardown at delete time, once the children are gone.
    virtual void Dispose() {}
    virtual std::recursive_mutex* OwnSyncLock() { return nullptr; }

private:
    struct ContextHeader;
    NTSTATUS AllocateContext(const WDF_OBJECT_ATTRIBUTES* attributes, ContextHeader** out);
    void Destroy();

    const Kind kind_;
    Object* parent_ = nullptr;
    std::vector<Object*> children_;  // guarded by the tree lock
    std::vector<ContextHeader*> contexts_;
    std::atomic<long> refs_{1};
    bool deleting_ = false;  // guarded by the tree lock
    WDF_EXECUTION_LEVEL level_ = WdfExecutionLevelDispatch;
    WDF_SYNCHRONIZATION_SCOPE scope_ = WdfSynchronizationScopeNone;
    bool passiveOnly_ = false;
};

// The live object behind a handle, or nullptr (for a null handle too).
Object* Lookup(const void* handle);

// The object of kind T::kKind behind `handle`; otherwise a fault naming the
// calling function and nullptr.
template <class T>
T* Get(const void* handle, const char* function) {
    Object* o = Lookup(handle);
    if (o == nullptr || o->kind() != T::kKind) {
        Fault("%s: %p is not a valid %s handle", function, handle, KindName(T::kKind));
        return nullptr;
    }
    return static_cast<T*>(o);
}

// The calling module's driver as the default parent of what it creates.
Object* CallerDriver(WDFDRIVER caller);

// Checks a caller's attributes block (nullptr is allowed).
NTSTATUS CheckAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, const char* function);
// The parent the attributes name (ParentObject), else `fallback`; nullptr
// with *status set when ParentObject is not a live object.
Object* ParentFrom(const WDF_OBJECT_ATTRIBUTES* attributes, Object* fallback, NTSTATUS* status, const char* function);

// Creates T(args...), attaches it under the parent the attributes name (or
// `fallback`) and returns it; nullptr with *status on failure.
template <class T, class... A>
T* Create(const WDF_OBJECT_ATTRIBUTES* attributes, Object* fallback, NTSTATUS* status, const char* function,
          A&&... args) {
    *status = CheckAttributes(attributes, function);
    if (!NT_SUCCESS(*status)) return nullptr;
    Object* parent = ParentFrom(attributes, fallback, status, function);
    if (!NT_SUCCESS(*status)) return nullptr;
    T* object = new T(static_cast<A&&>(args)...);
    if (object == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    *status = object->Attach(parent, attributes);
    if (!NT_SUCCESS(*status)) {
        object->Discard();
        return nullptr;
    }
    return object;
}

}  // namespace fx
