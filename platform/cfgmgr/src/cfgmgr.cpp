// The Configuration Manager: the machine's device-interface table and the
// notification registrations over it. A registration has its own delivery
// thread and queue, so a slow callback delays only its own registration and
// every registration sees its changes in the order they were made.
#include <cfgmgr/cfgmgr32.h>
#include <plat/cfgmgr.h>

#include <plat/trace.h>
#include <wpp/trace.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace plat::cfgmgr {
namespace {

// One arrival or removal waiting for one registration. It holds its own copies of the class and
// link, so it stays valid after the table entry is erased.
struct Change {
    CM_NOTIFY_ACTION action;
    GUID interfaceClass;
    std::u16string link;
};

// Owned jointly by the table's map and by its delivery thread, so it outlives an unregistration
// made from inside its own callback. The handle, class, callback and context are set before the
// thread starts and not changed afterwards, which is why Deliver may read them without the lock.
struct Registration {
    HCMNOTIFICATION handle;
    bool allClasses;
    GUID interfaceClass;
    PCM_NOTIFY_CALLBACK callback;
    PVOID context;
    std::deque<Change> queue;  // guarded by the table's lock
    // Guarded by the table's lock. Once set, the thread leaves without delivering what is still
    // queued.
    bool closing = false;
    std::thread thread;
};

struct Entry {
    GUID interfaceClass;
    std::u16string link;
};

struct Table {
    std::mutex lock;
    std::condition_variable changed;  // a queue gained a change, a delivery ended, a registration closes
    std::vector<Entry> interfaces;
    std::map<HCMNOTIFICATION, std::shared_ptr<Registration>> registrations;
    // Starts at 1 so that no handle is null, and counts up instead of reusing numbers, so a stale
    // handle is not mistaken for a newer registration.
    std::uintptr_t nextHandle = 1;
    // Counted per registration: one change heard by two registrations adds 2.
    std::size_t undelivered = 0;  // queued or being delivered, all registrations
    std::function<void()> beforeListCopy;
};
// The table is created on first use and never destroyed, so delivery threads still waiting on its
// lock at process exit do not lose it under them.
Table& T() {
    static auto* t = new Table;
    return *t;
}

void Trace(ULONG level, std::string text) { plat::trace::Write("CfgMgr", level, 0, std::move(text)); }

// Ignores case for a to z only; other characters must match exactly. The size check comes first
// because std::equal would otherwise read past the end of a shorter `b`.
bool SameLink(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
               return up(x) == up(y);
           });
}

// Programs see links in their user-mode form: "\\?\..." for the kernel's "\??\...".
std::u16string UserForm(const std::u16string& link) {
    // Both prefixes are four characters long, so substr(4) drops exactly the kernel one. A link
    // without it passes through unchanged.
    if (link.rfind(u"\\??\\", 0) == 0) return u"\\\\?\\" + link.substr(4);
    return link;
}

// Table lock held.
void Queue(Table& t, CM_NOTIFY_ACTION action, const GUID& interfaceClass, const std::u16string& link) {
    for (auto& [handle, r] : t.registrations) {
        if (r->closing || (!r->allClasses && !(r->interfaceClass == interfaceClass))) continue;
        r->queue.push_back({action, interfaceClass, link});
        ++t.undelivered;
    }
    // All delivery threads and WaitDelivered share one condition variable, so waking a single
    // waiter could pick one with nothing to do and leave the change lying.
    t.changed.notify_all();
}

void Deliver(Registration& r, const Change& change) {
    const std::size_t size = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInterface.SymbolicLink) +
                             (change.link.size() + 1) * sizeof(WCHAR);
    // The structure's tail padding can make it larger than the computed size: an empty link needs
    // 24 + 2 = 26 bytes, while the structure takes 28. The vector also zeroes the memory, so
    // Reserved is 0.
    std::vector<std::byte> storage(std::max(size, sizeof(CM_NOTIFY_EVENT_DATA)));
    auto* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(storage.data());
    data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    data->u.DeviceInterface.ClassGuid = change.interfaceClass;
    std::memcpy(data->u.DeviceInterface.SymbolicLink, change.link.c_str(), (change.link.size() + 1) * sizeof(WCHAR));
    // Called without the table's lock. The event data is freed on return, so a callback must copy
    // what it wants to keep; its return value is ignored.
    r.callback(r.handle, r.context, change.action, data, static_cast<DWORD>(size));
}

void DeliveryThread(std::shared_ptr<Registration> r) {
    Table& t = T();
    std::unique_lock g(t.lock);
    for (;;) {
        // Closing is tested along with the queue and acted on first, so an unregistration is not
        // held up by a backlog.
        t.changed.wait(g, [&] { return r->closing || !r->queue.empty(); });
        if (r->closing) break;
        Change change = std::move(r->queue.front());
        r->queue.pop_front();
        // The lock is released for the callback, so it may list, add or remove interfaces or
        // unregister itself, and other registrations carry on meanwhile.
        g.unlock();
        Deliver(*r, change);
        g.lock();
        // Counted down only after the callback has returned; that is what lets WaitDelivered
        // promise finished callbacks and not just empty queues.
        --t.undelivered;
        t.changed.notify_all();
    }
    // Changes dropped at closing must leave the count too, or WaitDelivered would block for good.
    // With three still queued it falls by 3; the change delivered last was already counted down in
    // the loop.
    t.undelivered -= r->queue.size();
    r->queue.clear();
    t.changed.notify_all();
}

}  // namespace

void AddInterface(const GUID& interfaceClass, const std::u16string& kernelOrUserLink, bool notify) {
    // Converted before the comparison, so the kernel and user forms of a link count as the same
    // interface.
    const std::u16string link = UserForm(kernelOrUserLink);
    Table& t = T();
    std::lock_guard g(t.lock);
    for (const Entry& e : t.interfaces)
        if (e.interfaceClass == interfaceClass && SameLink(e.link, link)) return;
    t.interfaces.push_back({interfaceClass, link});
    // Queued under the same lock as the list change, so registrations hear of changes in the order
    // the list took them.
    if (notify) Queue(t, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, interfaceClass, link);
}

void RemoveInterface(const GUID& interfaceClass, const std::u16string& kernelOrUserLink, bool notify) {
    const std::u16string link = UserForm(kernelOrUserLink);
    Table& t = T();
    std::lock_guard g(t.lock);
    const auto it = std::find_if(t.interfaces.begin(), t.interfaces.end(), [&](const Entry& e) {
        return e.interfaceClass == interfaceClass && SameLink(e.link, link);
    });
    if (it == t.interfaces.end()) return;
    // Taken out before the erase, which destroys the entry.
    const std::u16string listed = std::move(it->link);  // announced as it was listed
    t.interfaces.erase(it);
    if (notify) Queue(t, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, interfaceClass, listed);
}

std::vector<std::u16string> Interfaces(const GUID& interfaceClass) {
    Table& t = T();
    std::lock_guard g(t.lock);
    std::vector<std::u16string> links;
    for (const Entry& e : t.interfaces)
        if (e.interfaceClass == interfaceClass) links.push_back(e.link);
    return links;
}

// Must not be called from a notification callback: the change being delivered is still counted, so
// the wait could not end.
void WaitDelivered() {
    Table& t = T();
    std::unique_lock g(t.lock);
    t.changed.wait(g, [&] { return t.undelivered == 0; });
}

void BeforeNextListCopy(std::function<void()> action) {
    std::lock_guard g(T().lock);
    T().beforeListCopy = std::move(action);
}

}  // namespace plat::cfgmgr

using namespace plat::cfgmgr;

namespace {

// Characters of the list: each link and its NUL, then the closing NUL.
ULONG ListLength(const std::vector<std::u16string>& links) {
    // Starts at 1 for the closing NUL, so an empty class gives 1. Links of 10 and 12 characters
    // give 1 + 11 + 13 = 25.
    std::size_t n = 1;
    for (const auto& link : links) n += link.size() + 1;
    return static_cast<ULONG>(n);
}

CONFIGRET CheckListArguments(LPGUID interfaceClass, DEVINSTID_W deviceId, ULONG flags) {
    if (interfaceClass == nullptr) return CR_INVALID_POINTER;
    // PRESENT is 0, so ALL_DEVICES is the only bit let through. The flags are only checked; both
    // values give the same list.
    if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
    if (deviceId != nullptr && deviceId[0] != 0) {
        Trace(TRACE_LEVEL_WARNING, "interface lists of one device instance are not offered");
        return CR_CALL_NOT_IMPLEMENTED;
    }
    return CR_SUCCESS;
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID interfaceClass, DEVINSTID_W deviceId,
                                             ULONG flags) {
    if (length == nullptr) return CR_INVALID_POINTER;
    *length = 0;
    // The length is already 0 here, so a refused call leaves 0, which differs from the 1 of an
    // empty class.
    if (CONFIGRET cr = CheckListArguments(interfaceClass, deviceId, flags); cr != CR_SUCCESS) return cr;
    *length = ListLength(Interfaces(*interfaceClass));
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID interfaceClass, DEVINSTID_W deviceId, PZZWSTR buffer,
                                        ULONG bufferLength, ULONG flags) {
    if (buffer == nullptr || bufferLength == 0) return CR_INVALID_POINTER;
    if (CONFIGRET cr = CheckListArguments(interfaceClass, deviceId, flags); cr != CR_SUCCESS) return cr;
    std::function<void()> before;
    {
        // The action is taken out under the lock but run after its release, because it will
        // typically call AddInterface or RemoveInterface, which take the same non-recursive lock.
        std::lock_guard g(T().lock);
        before = std::move(T().beforeListCopy);
        // A moved-from std::function has no specified content, so it is cleared explicitly to make
        // the action run once.
        T().beforeListCopy = nullptr;
    }
    if (before) before();
    // The length check and the copy use this one snapshot, so a change made meanwhile cannot
    // overrun the buffer. When the list is too long, the buffer is left untouched.
    const auto links = Interfaces(*interfaceClass);
    if (ListLength(links) > bufferLength) return CR_BUFFER_SMALL;
    WCHAR* p = buffer;
    for (const auto& link : links) {
        std::memcpy(p, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
        p += link.size() + 1;
    }
    *p = 0;
    return CR_SUCCESS;
}

CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                   PHCMNOTIFICATION notifyContext) {
    if (notifyContext == nullptr || filter == nullptr || callback == nullptr) return CR_INVALID_POINTER;
    *notifyContext = nullptr;
    if (filter->cbSize != sizeof(CM_NOTIFY_FILTER)) return CR_INVALID_DATA;
    if (filter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) {
        Trace(TRACE_LEVEL_WARNING, "only device-interface notifications are offered");
        return CR_CALL_NOT_IMPLEMENTED;
    }
    if (filter->Flags & ~CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) return CR_INVALID_FLAG;
    Table& t = T();
    auto r = std::make_shared<Registration>();
    r->allClasses = (filter->Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0;
    r->interfaceClass = filter->u.DeviceInterface.ClassGuid;
    r->callback = callback;
    r->context = context;
    // The new thread's first step is to take this lock, so no callback can run before the
    // registration is in the map and the caller's handle is written. Interfaces already listed are
    // not announced; the caller has to list them itself.
    std::lock_guard g(t.lock);
    r->handle = reinterpret_cast<HCMNOTIFICATION>(t.nextHandle++);
    r->thread = std::thread(DeliveryThread, r);
    t.registrations[r->handle] = r;
    *notifyContext = r->handle;
    return CR_SUCCESS;
}

CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION notifyContext) {
    Table& t = T();
    std::shared_ptr<Registration> r;
    {
        std::lock_guard g(t.lock);
        auto it = t.registrations.find(notifyContext);
        if (it == t.registrations.end()) return CR_INVALID_POINTER;
        // Found and erased under one lock, so of two calls with the same handle only one gets to
        // the join and the other receives CR_INVALID_POINTER.
        r = std::move(it->second);
        t.registrations.erase(it);
        r->closing = true;
        t.changed.notify_all();
    }
    // A thread cannot join itself, so a callback that unregisters its own registration detaches
    // instead. Other callers join after the lock is released, since the thread needs it to finish.
    // They must not hold a lock that the callback takes, or both would wait forever.
    if (r->thread.get_id() == std::this_thread::get_id()) r->thread.detach();
    else r->thread.join();
    return CR_SUCCESS;
}
