/*
 * Implements the object tree behind the framework's handles. A handle is the object's address and
 * is valid while that address is in the live set. Attach allocates the context, settles execution
 * level and scope from the parent, links the object and makes its handle valid. Delete unlinks it,
 * deletes its children, runs the cleanup callbacks and gives up one reference; Destroy frees the
 * memory when the last reference goes. A child holds a reference on its parent, so the parent's
 * memory outlasts it. One lock guards the tree and another the live set.
 */
#include "object.h"

#include "device.h"

#include <algorithm>
#include <unordered_set>

namespace fx {
namespace {

// Guards every parent/child link and deleting flag.
std::mutex& TreeLock() {
    // One lock for the whole tree, and not a recursive one: driver callbacks, Dispose and nested
    // Delete calls must run without it.
    static std::mutex m;
    return m;
}

struct Handles {
    std::mutex lock;
    std::unordered_set<const void*> live;
};
Handles& H() {
    static Handles* h = new Handles;  // outlives every static destructor that may still delete objects
    return *h;
}

}  // namespace

// Sits in front of each context's memory so that a context pointer leads back
// to its object; padded to keep the context 16-byte aligned.
struct alignas(16) Object::ContextHeader {
    Object* owner;
    // Null in a slot that carries only callbacks, so Context never matches it.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    // The context begins right behind the header; FromContext steps back one header to undo this.
    void* Data() { return this + 1; }
};

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Driver: return "WDFDRIVER";
    case Kind::Device: return "WDFDEVICE";
    case Kind::Queue: return "WDFQUEUE";
    case Kind::Request: return "WDFREQUEST";
    case Kind::Timer: return "WDFTIMER";
    case Kind::WorkItem: return "WDFWORKITEM";
    case Kind::WaitLock: return "WDFWAITLOCK";
    case Kind::SpinLock: return "WDFSPINLOCK";
    case Kind::DmaEnabler: return "WDFDMAENABLER";
    case Kind::CommonBuffer: return "WDFCOMMONBUFFER";
    case Kind::String: return "WDFSTRING";
    case Kind::Key: return "WDFKEY";
    case Kind::Memory: return "WDFMEMORY";
    case Kind::Collection: return "WDFCOLLECTION";
    case Kind::Interrupt: return "WDFINTERRUPT";
    case Kind::CmResList: return "WDFCMRESLIST";
    case Kind::IoTarget: return "WDFIOTARGET";
    case Kind::FileObject: return "WDFFILEOBJECT";
    case Kind::Extension: return "class extension object";
    }
    return "object";
}

void* Object::operator new(std::size_t bytes) noexcept {
    // Since this operator is noexcept, a null result makes the new expression yield null without
    // running the constructor.
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kObjectTag);
}

void Object::operator delete(void* p) noexcept {
    if (p != nullptr) ExFreePoolWithTag(p, kObjectTag);
}

Object::~Object() {
    for (ContextHeader* c : contexts_) ExFreePoolWithTag(c, kContextTag);
}

Object* Lookup(const void* handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(H().lock);
    // The address is compared, not dereferenced, so the handle of a freed object can be tested. No
    // reference is taken: the caller depends on something else keeping the object alive.
    return H().live.count(handle) ? static_cast<Object*>(const_cast<void*>(handle)) : nullptr;
}

NTSTATUS CheckAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, const char* function) {
    if (attributes == nullptr) return STATUS_SUCCESS;
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        Note("%s: WDF_OBJECT_ATTRIBUTES.Size %u, expected %zu", function, attributes->Size,
             sizeof(WDF_OBJECT_ATTRIBUTES));
        return STATUS_INVALID_PARAMETER;
    }
    if (attributes->ContextSizeOverride != 0 && attributes->ContextTypeInfo == nullptr) {
        Note("%s: ContextSizeOverride without ContextTypeInfo", function);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

Object* ParentFrom(const WDF_OBJECT_ATTRIBUTES* attributes, Object* fallback, NTSTATUS* status,
                   const char* function) {
    *status = STATUS_SUCCESS;
    // If fallback is null too, the result is null with STATUS_SUCCESS, so callers must judge by
    // *status and not by the pointer.
    if (attributes == nullptr || attributes->ParentObject == nullptr) return fallback;
    Object* parent = Lookup(attributes->ParentObject);
    if (parent == nullptr) {
        Fault("%s: ParentObject %p is not a valid handle", function, attributes->ParentObject);
        *status = STATUS_INVALID_HANDLE;
    } else if (parent->Deleting()) {
        // An early answer only: deletion can still begin after this test, so Attach checks the
        // flag again under TreeLock.
        Note("%s: ParentObject %p is being deleted", function, attributes->ParentObject);
        *status = STATUS_INVALID_DEVICE_STATE;
        parent = nullptr;
    }
    return parent;
}

NTSTATUS Object::AllocateContext(const WDF_OBJECT_ATTRIBUTES* a, ContextHeader** out) {
    *out = nullptr;
    // Success with a null *out means that no context was asked for.
    if (a == nullptr || a->ContextTypeInfo == nullptr) return STATUS_SUCCESS;
    // Types are compared by address, so UniqueType, where set, stands for the type both here and
    // in Context.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = a->ContextTypeInfo->UniqueType ? a->ContextTypeInfo->UniqueType
                                                                          : a->ContextTypeInfo;
    // The override can enlarge a context but not shrink it: with a ContextSize of 64, an override
    // of 32 still gives 64 and one of 128 gives 128.
    std::size_t size = std::max(a->ContextSizeOverride, type->ContextSize);
    auto* c = static_cast<ContextHeader*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ContextHeader) + size, kContextTag));
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *c = ContextHeader{this, type, a->EvtCleanupCallback, a->EvtDestroyCallback};
    *out = c;
    return STATUS_SUCCESS;
}

NTSTATUS Object::Attach(Object* parent, const WDF_OBJECT_ATTRIBUTES* a) {
    ContextHeader* first = nullptr;
    NTSTATUS status = AllocateContext(a, &first);
    if (!NT_SUCCESS(status)) return status;
    if (first != nullptr) {
        contexts_.push_back(first);
    } else if (a != nullptr && (a->EvtCleanupCallback || a->EvtDestroyCallback)) {
        // Callbacks without a context still need a slot to live in.
        auto* c = static_cast<ContextHeader*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ContextHeader), kContextTag));
        if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *c = ContextHeader{this, nullptr, a->EvtCleanupCallback, a->EvtDestroyCallback};
        contexts_.push_back(c);
    }

    WDF_EXECUTION_LEVEL level = a ? a->ExecutionLevel : WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE scope = a ? a->SynchronizationScope : WdfSynchronizationScopeInheritFromParent;
    if (level == WdfExecutionLevelInvalid || level == WdfExecutionLevelInheritFromParent)
        level = parent ? parent->level_ : WdfExecutionLevelDispatch;
    if (scope == WdfSynchronizationScopeInvalid || scope == WdfSynchronizationScopeInheritFromParent)
        scope = parent ? parent->scope_ : WdfSynchronizationScopeNone;
    // The user-mode restriction passes from parent to child and overrides the level chosen above.
    if (parent != nullptr && parent->passiveOnly_) passiveOnly_ = true;
    if (passiveOnly_) {
        // An inherited dispatch level is changed quietly; only an explicit request for it earns
        // the Note.
        if (level == WdfExecutionLevelDispatch && a != nullptr && a->ExecutionLevel == WdfExecutionLevelDispatch)
            Note("a user-mode driver's objects run at PASSIVE_LEVEL; WdfExecutionLevelDispatch is not available");
        level = WdfExecutionLevelPassive;
    }
    level_ = level;
    scope_ = scope;

    if (parent != nullptr) {
        std::lock_guard<std::mutex> g(TreeLock());
        // Tested under the same lock that Delete sets the flag under, so no child can join once
        // the parent has started deleting its children.
        if (parent->deleting_) {
            for (ContextHeader* c : contexts_) ExFreePoolWithTag(c, kContextTag);
            // Emptied so that the destructor does not free the same headers again.
            contexts_.clear();
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Balanced by the parent's Dereference at the end of Destroy.
        parent->Reference();
        parent_ = parent;
        parent->children_.push_back(this);
    }
    // The handle starts to resolve only here, after the contexts, level, scope and parent are in
    // place.
    std::lock_guard<std::mutex> g(H().lock);
    H().live.insert(this);
    return STATUS_SUCCESS;
}

// Runs no callbacks and touches neither the live set nor the parent's reference, so it suits only
// an object that Attach has not linked.
void Object::Discard() { delete this; }

NTSTATUS Object::AddContext(const WDF_OBJECT_ATTRIBUTES* a, void** context) {
    if (a == nullptr || a->ContextTypeInfo == nullptr) return STATUS_INVALID_PARAMETER;
    // Context returns the first match, so a second context of one type could not be reached. It
    // takes TreeLock itself and must be called before the lock below.
    if (Context(a->ContextTypeInfo) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    ContextHeader* c = nullptr;
    NTSTATUS status = AllocateContext(a, &c);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> g(TreeLock());
        contexts_.push_back(c);
    }
    if (context) *context = c->Data();
    return STATUS_SUCCESS;
}

Object* Object::FromContext(void* context) {
    // Plain pointer arithmetic: the pointer must be one that Data() gave out, because the owner is
    // read from the bytes before it.
    return context ? (static_cast<ContextHeader*>(context) - 1)->owner : nullptr;
}

void* Object::Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
    if (type == nullptr) return nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = type->UniqueType ? type->UniqueType : type;
    std::lock_guard<std::mutex> g(TreeLock());
    for (ContextHeader* c : contexts_)
        if (c->type == unique) return c->Data();
    return nullptr;
}

// Finds the lock that callbacks of this object share by walking up from the object itself. For a
// timer under a queue under a device, queue scope yields the queue's lock, or the device's if the
// queue has none, while device scope passes over the queue. Null means no serialization. The walk
// reads parent_ without TreeLock, relying on the reference a child holds on its parent.
std::recursive_mutex* Object::SerializationLock() {
    if (scope_ != WdfSynchronizationScopeDevice && scope_ != WdfSynchronizationScopeQueue) return nullptr;
    for (Object* o = this; o != nullptr; o = o->parent_) {
        bool match = o->kind_ == Kind::Device || (scope_ == WdfSynchronizationScopeQueue && o->kind_ == Kind::Queue);
        if (match && o->OwnSyncLock() != nullptr) return o->OwnSyncLock();
    }
    return nullptr;
}

// Takes TreeLock, so code already holding it must read deleting_ directly, as Attach does.
bool Object::Deleting() const {
    std::lock_guard<std::mutex> g(TreeLock());
    return deleting_;
}

void Object::Delete() {
    {
        std::lock_guard<std::mutex> g(TreeLock());
        // The first caller wins, so cleanup runs once. Flag and unlinking change under one lock,
        // which means a child still in its parent's list has not begun deleting.
        if (deleting_) return;
        deleting_ = true;
        if (parent_ != nullptr) {
            auto& siblings = parent_->children_;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        }
    }
    // The lock is dropped before each child's Delete, which takes it again and removes the child
    // from children_; hence the list is read anew on every pass. The newest child goes first: A,
    // B, C are deleted as C, B, A.
    for (;;) {
        Object* child;
        {
            std::lock_guard<std::mutex> g(TreeLock());
            if (children_.empty()) break;
            child = children_.back();
        }
        child->Delete();
    }
    Dispose();
    // The children have had their cleanup by now, and this object's contexts are still readable.
    for (ContextHeader* c : contexts_)
        if (c->cleanup) c->cleanup(this);
    // While others hold references, the memory and the handle stay valid and the destroy callbacks
    // wait.
    Dereference();
}

void Object::Reference() { refs_.fetch_add(1); }

void Object::Dereference() {
    // fetch_sub returns the old count: 1 leaves 0, so exactly one caller destroys the object, and
    // 0 leaves -1, which faults.
    long left = refs_.fetch_sub(1) - 1;
    if (left == 0) {
        Destroy();
    } else if (left < 0) {
        Fault("%s %p dereferenced more often than referenced", KindName(kind_), static_cast<void*>(this));
    }
}

void Object::Destroy() {
    // Runs before the live entry is removed, so a destroy callback can still reach its context
    // through the handle.
    for (ContextHeader* c : contexts_)
        if (c->destroy) c->destroy(this);
    {
        std::lock_guard<std::mutex> g(H().lock);
        H().live.erase(this);
    }
    // Copied because the member is gone after the delete. The parent is released last, which may
    // destroy it in turn and so climb the tree.
    Object* parent = parent_;
    delete this;
    if (parent != nullptr) parent->Dereference();
}

}  // namespace fx

// ------------------------------------------------------------------ API

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
    fx::Object* o = fx::Lookup(handle);
    if (o == nullptr) {
        fx::Fault("WdfObjectGetTypedContext: %p is not a valid handle", handle);
        return nullptr;
    }
    // A valid handle without a context of this type gives null and no fault.
    return o->Context(typeInfo);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context) {
    fx::Object* o = fx::Lookup(handle);
    if (o == nullptr) {
        fx::Fault("WdfObjectAllocateContext: %p is not a valid handle", handle);
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = fx::CheckAttributes(attributes, "WdfObjectAllocateContext");
    if (!NT_SUCCESS(status)) return status;
    // The object already has its place in the tree, so a ParentObject is refused here.
    if (attributes == nullptr || attributes->ContextTypeInfo == nullptr || attributes->ParentObject != nullptr) {
        fx::Note("WdfObjectAllocateContext: needs a context type and no ParentObject");
        return STATUS_INVALID_PARAMETER;
    }
    return o->AddContext(attributes, context);
}

WDFOBJECT WdfObjectContextGetObject(PVOID contextPointer) {
    fx::Object* owner = fx::Object::FromContext(contextPointer);
    // A null context pointer gives a null owner, which Lookup turns down, so the result is null.
    return fx::Lookup(owner) ? owner->Handle() : nullptr;
}

void WdfObjectDelete(WDFOBJECT object) {
    if (!fx::AtMostDispatch("WdfObjectDelete")) return;
    fx::Object* o = fx::Lookup(object);
    if (o == nullptr) {
        fx::Fault("WdfObjectDelete: %p is not a valid handle", object);
        return;
    }
    // Asked before the kind is looked at, so it can allow an object whose kind the switch below
    // refuses.
    if (fx::DeletableByDriver(o)) {
        o->Delete();
        return;
    }
    switch (o->kind()) {
    case fx::Kind::Driver:
    case fx::Kind::Device:
    case fx::Kind::Request:
    case fx::Kind::CmResList:
    case fx::Kind::Interrupt:
    case fx::Kind::IoTarget:
        fx::Fault("WdfObjectDelete: a %s is deleted by the framework, not the driver", fx::KindName(o->kind()));
        return;
    default:
        o->Delete();
    }
}

void WdfObjectReferenceActual(WDFOBJECT handle, PVOID, LONG, PCSTR) {
    fx::Object* o = fx::Lookup(handle);
    if (o == nullptr) {
        fx::Fault("WdfObjectReference: %p is not a valid handle", handle);
        return;
    }
    o->Reference();
}

void WdfObjectDereferenceActual(WDFOBJECT handle, PVOID, LONG, PCSTR) {
    fx::Object* o = fx::Lookup(handle);
    if (o == nullptr) {
        fx::Fault("WdfObjectDereference: %p is not a valid handle", handle);
        return;
    }
    // If this was the last reference, the object is destroyed within the call and the handle is no
    // longer valid.
    o->Dereference();
}
