// WDFMEMORY: a buffer the framework allocated (freed with the object) or one
// the driver lent it.
#pragma once

#include "object.h"

namespace fx {

class Memory : public Object {
public:
    static constexpr Kind kKind = Kind::Memory;
    Memory(void* buffer, size_t size, ULONG ownedTag) : Object(kKind), buffer_(buffer), size_(size), tag_(ownedTag) {}
    WDFMEMORY H() { return HandleAs<WDFMEMORY>(); }
    void* Buffer() const { return buffer_; }
    size_t Size() const { return size_; }
    // Preallocated memory only: lends another buffer.
    bool Reassign(void* buffer, size_t size);

protected:
    ~Memory() override;

private:
    void* buffer_;
    size_t size_;
    ULONG tag_;  // 0: the driver's buffer, not freed here
};

// A pool buffer under `tag` wrapped in a WDFMEMORY; the memory's default parent is `fallback`.
NTSTATUS CreateMemory(PWDF_OBJECT_ATTRIBUTES attributes, Object* fallback, ULONG tag, size_t size, Memory** memory,
                      const char* function);

}  // namespace fx
