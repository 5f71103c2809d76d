// The interlocked list operations: each one under the caller's spin lock.
#include <nt/ntddk.h>

namespace {

// Holds the spin lock for one scope and keeps the IRQL saved by the acquire, which the release
// needs.
class ListLock {
public:
    explicit ListLock(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
    ~ListLock() { KeReleaseSpinLock(lock_, irql_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

}  // namespace

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ListLock held(lock);
    // Read before the insert, which makes Blink point at entry itself. An empty list yields null,
    // not the head.
    PLIST_ENTRY last = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    return last;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    ListLock held(lock);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    ListLock held(lock);
    // The entry is unlinked before held's destructor releases the lock.
    return IsListEmpty(head) ? nullptr : RemoveHeadList(head);
}
