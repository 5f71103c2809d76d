// Callback objects: named in the "\Callback\" directory, referenced through
// the object manager, each with a list of registered functions. A notify
// calls them on the caller's thread without holding the object's lock; an
// unregister waits until no other thread is inside that function.
#include "diag.h"
#include "irql.h"
#include "object.h"

#include <plat/callbacks.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

using namespace plat::nt;

namespace {

// Implements create, register, unregister and notify for callback objects over a table of named
// objects and a table of registration handles. ExCreateCallback finds or makes an object, and
// ExRegisterCallback adds a Registration to the object's list and returns its address as the
// handle. ExNotifyCallback copies that list and calls each function unlocked, counting itself in
// running. ExUnregisterCallback marks the entry removed and waits on idle until that count falls
// to the calls its own thread is making. A registration holds a reference on its object from
// register to unregister, which keeps the raw object pointer valid. The table locks, the object
// locks and the hook lock are not nested in one another.
struct Registration {
    CALLBACK_OBJECT* object;
    PCALLBACK_FUNCTION function;
    PVOID context;
    int running = 0;  // calls in progress, guarded by the object's lock
    bool removed = false;
};
using RegistrationPtr = std::shared_ptr<Registration>;

}  // namespace

struct CALLBACK_OBJECT {
    std::u16string name;  // empty: unnamed
    bool allowMultiple = false;
    std::mutex lock;
    std::condition_variable idle;  // a call finished while an unregister waits
    std::vector<RegistrationPtr> registrations;
};

namespace {

constexpr std::u16string_view kDirectory = u"\\Callback\\";

struct Namespace {
    std::mutex lock;
    std::vector<CALLBACK_OBJECT*> named;
    std::mutex registrationLock;  // the handles ExRegisterCallback gave out
    std::unordered_map<void*, RegistrationPtr> registrations;
};

Namespace& N() {
    // Allocated once and not deleted, so the tables stay usable for threads still running during
    // static destruction.
    static auto* n = new Namespace;
    return *n;
}

// The registrations this thread is inside, so that an unregister from within
// its own function does not wait for itself.
thread_local std::vector<Registration*> inside;

std::mutex hookLock;
std::function<void(PCALLBACK_OBJECT)> registrationHook;

char16_t Upcase(char16_t c) { return RtlUpcaseUnicodeChar(c); }

bool SameName(std::u16string_view a, std::u16string_view b, bool caseInsensitive) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && (!caseInsensitive || Upcase(a[i]) != Upcase(b[i]))) return false;
    }
    return true;
}

// The prefix is 10 characters and matches in any case, whatever the caller's attributes say.
// "\callback\Foo" passes, "\Callback\" alone fails for want of a name, and "\Callback\A\B" fails
// on the further backslash.
bool ValidName(std::u16string_view name) {
    if (name.size() <= kDirectory.size() || !SameName(name.substr(0, kDirectory.size()), kDirectory, true))
        return false;
    return name.find(u'\\', kDirectory.size()) == std::u16string_view::npos;
}

void DestroyCallback(void* p) {
    auto* object = static_cast<CALLBACK_OBJECT*>(p);
    {
        // Delisting under the namespace lock comes before the delete, so a concurrent Open that
        // still finds the pointer in the list reads live memory. An unnamed object is not listed
        // and the erase does nothing.
        std::lock_guard lock(N().lock);
        std::erase(N().named, object);
    }
    delete object;
}

// Namespace lock held. A referenced object with that name, or nullptr.
CALLBACK_OBJECT* Open(std::u16string_view name, bool caseInsensitive) {
    for (CALLBACK_OBJECT* object : N().named) {
        // One being destroyed is still listed but no longer live.
        if (SameName(object->name, name, caseInsensitive) && ob::ReferenceIf(object, &ob::CallbackType))
            return object;
    }
    return nullptr;
}

int CallsByThisThread(const Registration* r) {
    // The count can exceed one: a function that notifies its own object again is entered twice on
    // the same thread.
    int n = 0;
    for (const Registration* i : inside) n += i == r;
    return n;
}

}  // namespace

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* object, POBJECT_ATTRIBUTES attributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks) {
    if (!IrqlAtMost(PASSIVE_LEVEL, "ExCreateCallback")) return STATUS_INVALID_DEVICE_STATE;
    if (!object || !attributes) {
        Note("ExCreateCallback: NULL %s", object ? "attributes" : "object pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *object = nullptr;
    // Length is in bytes, hence the division. A missing name, a null buffer and a zero length all
    // mean an unnamed object.
    const PUNICODE_STRING n = attributes->ObjectName;
    const std::u16string_view name = n && n->Buffer ? std::u16string_view(n->Buffer, n->Length / sizeof(WCHAR))
                                                    : std::u16string_view();
    if (!name.empty() && !ValidName(name)) {
        Note("ExCreateCallback: \"%s\" is not a name in \\Callback", std::string(name.begin(), name.end()).c_str());
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (name.empty() && !create) {
        Note("ExCreateCallback: opening needs a name");
        return STATUS_INVALID_PARAMETER;
    }
    // Held from the lookup to the push_back, so two callers creating the same name cannot both
    // miss it and add it twice. DestroyCallback takes this lock too, so the last reference to an
    // object must not be dropped while it is held.
    std::lock_guard lock(N().lock);
    if (!name.empty()) {
        // An existing object is returned even when create is set, and it keeps its own
        // allowMultiple. The caller owns the reference Open took.
        if (CALLBACK_OBJECT* found = Open(name, attributes->Attributes & OBJ_CASE_INSENSITIVE)) {
            *object = found;
            return STATUS_SUCCESS;
        }
        if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto* created = new CALLBACK_OBJECT;
    created->name = name;
    created->allowMultiple = allowMultipleCallbacks;
    ob::Insert(created, &ob::CallbackType, DestroyCallback);
    if (!name.empty()) {
        N().named.push_back(created);
        if (attributes->Attributes & OBJ_PERMANENT) ObReferenceObject(created);  // the namespace keeps it
    }
    *object = created;
    return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT object, PCALLBACK_FUNCTION fn, PVOID context) {
    if (!IrqlAtMost(APC_LEVEL, "ExRegisterCallback")) return nullptr;
    if (!fn || !ob::ReferenceIf(object, &ob::CallbackType)) {
        Fault("ExRegisterCallback(%p, %p): not a callback object or no function", static_cast<void*>(object),
              reinterpret_cast<void*>(fn));
        return nullptr;
    }
    auto registration = std::make_shared<Registration>(Registration{object, fn, context});
    bool taken;
    {
        std::lock_guard lock(object->lock);
        // The test and the insertion share one hold of the lock, so of two threads registering on
        // a single-callback object only one gets in.
        taken = !object->allowMultiple && !object->registrations.empty();
        if (!taken) object->registrations.push_back(registration);
    }
    if (taken) {  // a single-callback object already has its function
        ObDereferenceObject(object);
        return nullptr;
    }
    {
        std::lock_guard lock(N().registrationLock);
        N().registrations.emplace(registration.get(), registration);
    }
    std::function<void(PCALLBACK_OBJECT)> hook;
    {
        std::lock_guard lock(hookLock);
        // Copied so that the hook runs with no lock held and may itself call SetRegistrationHook.
        hook = registrationHook;
    }
    if (hook) hook(object);
    return registration.get();
}

void ExUnregisterCallback(PVOID handle) {
    if (!IrqlAtMost(APC_LEVEL, "ExUnregisterCallback")) return;
    RegistrationPtr r;
    {
        std::lock_guard lock(N().registrationLock);
        const auto it = N().registrations.find(handle);
        if (it != N().registrations.end()) {
            // Taking the entry out here lets one caller at most proceed with a handle; a second
            // unregister of it ends in the Fault below.
            r = std::move(it->second);
            N().registrations.erase(it);
        }
    }
    if (!r) {
        Fault("ExUnregisterCallback(%p): not a registration", handle);
        return;
    }
    CALLBACK_OBJECT* object = r->object;
    {
        std::unique_lock lock(object->lock);
        r->removed = true;
        std::erase(object->registrations, r);
        const int mine = CallsByThisThread(r.get());
        // Example: this thread is inside the function once and another thread is too, so running
        // is 2 and mine is 1, and the wait ends when the other call returns. Called from outside
        // the function, mine is 0.
        object->idle.wait(lock, [&] { return r->running == mine; });
    }
    // Gives back the reference taken at registration, after the lock is released, because the
    // mutex and condition variable live in the object.
    ObDereferenceObject(object);
}

void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2) {
    if (!IrqlAtMost(DISPATCH_LEVEL, "ExNotifyCallback")) return;
    auto* object = static_cast<CALLBACK_OBJECT*>(callbackObject);
    if (!ob::ReferenceIf(object, &ob::CallbackType)) {
        Fault("ExNotifyCallback(%p): not a callback object", callbackObject);
        return;
    }
    std::vector<RegistrationPtr> snapshot;
    {
        std::lock_guard lock(object->lock);
        // The copy lets functions register or unregister on this object while it is being
        // notified. One added meanwhile is not called this time, and the shared pointers keep
        // removed entries valid.
        snapshot = object->registrations;
    }
    for (const RegistrationPtr& r : snapshot) {
        {
            std::lock_guard lock(object->lock);
            // Checking removed and raising running under one lock means an unregister either stops
            // this call or waits for it.
            if (r->removed) continue;
            ++r->running;
        }
        inside.push_back(r.get());
        r->function(r->context, argument1, argument2);
        inside.pop_back();
        std::lock_guard lock(object->lock);
        --r->running;
        if (r->removed) object->idle.notify_all();
    }
    ObDereferenceObject(object);
}

void plat::callbacks::SetRegistrationHook(std::function<void(PCALLBACK_OBJECT)> hook) {
    std::lock_guard lock(hookLock);
    registrationHook = std::move(hook);
}
