/*
 * Creates memory objects over pool buffers or over buffers the driver supplies, and copies data in
 * and out of them within their bounds. The tag decides ownership: nonzero means the buffer is pool
 * memory that goes with the object, zero means it stays the driver's. Only the second kind can be
 * pointed at another buffer later. The copy functions treat both kinds alike and share one range
 * check.
 */
#include "memory.h"

#include "driver.h"

namespace fx {

Memory::~Memory() {
    if (tag_ != 0) ExFreePoolWithTag(buffer_, tag_);
}

bool Memory::Reassign(void* buffer, size_t size) {
    // Replacing an owned buffer would lose the pool allocation and leave the destructor freeing
    // the driver's memory instead.
    if (tag_ != 0) return false;
    buffer_ = buffer;
    size_ = size;
    return true;
}

NTSTATUS CreateMemory(PWDF_OBJECT_ATTRIBUTES attributes, Object* fallback, ULONG tag, size_t size, Memory** memory,
                      const char* function) {
    *memory = nullptr;
    // Refused before allocating, so a memory object made here has at least one byte.
    if (size == 0) {
        Note("%s: zero-length buffer", function);
        return STATUS_INVALID_PARAMETER;
    }
    void* buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    *memory = Create<Memory>(attributes, fallback, &status, function, buffer, size, tag);
    if (*memory == nullptr) ExFreePoolWithTag(buffer, tag);
    return status;
}

}  // namespace fx

namespace {

// Offset and length inside the buffer, without overflow.
bool InRange(fx::Memory* m, size_t offset, size_t length) {
    // The subtraction runs only once offset <= Size(), so it cannot wrap, while offset + length
    // could. With a size of 16, offset 12 takes a length of 4 but not 5, and offset 16 takes only
    // 0.
    return offset <= m->Size() && length <= m->Size() - offset;
}

}  // namespace

NTSTATUS PlatWdfMemoryCreate(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE poolType, ULONG poolTag,
                             size_t bufferSize, WDFMEMORY* memory, PVOID* buffer) {
    // poolType only sets this IRQL limit; CreateMemory takes the buffer from non-paged pool
    // whatever the type.
    if (!fx::IrqlAtMost(poolType == PagedPool ? APC_LEVEL : DISPATCH_LEVEL, "WdfMemoryCreate"))
        return STATUS_INVALID_DEVICE_STATE;
    if (memory == nullptr) return STATUS_INVALID_PARAMETER;
    fx::Object* parent = fx::CallerDriver(caller);
    ULONG tag = poolTag;
    // The caller's tag comes first, then the driver's, then kBufferTag. Zero must not reach
    // CreateMemory, because the object would take its own buffer for a lent one and not free it.
    if (tag == 0 && parent != nullptr) tag = static_cast<fx::Driver*>(parent)->PoolTag();
    if (tag == 0) tag = fx::kBufferTag;
    fx::Memory* m = nullptr;
    NTSTATUS status = fx::CreateMemory(attributes, parent, tag, bufferSize, &m, "WdfMemoryCreate");
    if (!NT_SUCCESS(status)) return status;
    *memory = m->H();
    if (buffer) *buffer = m->Buffer();
    return STATUS_SUCCESS;
}

NTSTATUS PlatWdfMemoryCreatePreallocated(WDFDRIVER caller, PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer,
                                         size_t bufferSize, WDFMEMORY* memory) {
    if (memory == nullptr || buffer == nullptr || bufferSize == 0) {
        fx::Note("WdfMemoryCreatePreallocated: a buffer and its size are required");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    // The tag 0 marks the buffer as lent, so the driver must keep it valid for as long as the
    // memory object uses it.
    auto* m = fx::Create<fx::Memory>(attributes, fx::CallerDriver(caller), &status, "WdfMemoryCreatePreallocated",
                                     buffer, bufferSize, 0u);
    if (m == nullptr) return status;
    *memory = m->H();
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryAssignBuffer(WDFMEMORY memory, PVOID buffer, size_t bufferSize) {
    auto* m = fx::Get<fx::Memory>(memory, "WdfMemoryAssignBuffer");
    if (m == nullptr) return STATUS_INVALID_HANDLE;
    if (buffer == nullptr || bufferSize == 0) return STATUS_INVALID_PARAMETER;
    if (!m->Reassign(buffer, bufferSize)) {
        fx::Note("WdfMemoryAssignBuffer: only preallocated memory takes another buffer");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* bufferSize) {
    auto* m = fx::Get<fx::Memory>(memory, "WdfMemoryGetBuffer");
    if (m == nullptr) return nullptr;
    if (bufferSize) *bufferSize = m->Size();
    return m->Buffer();
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY sourceMemory, size_t sourceOffset, PVOID buffer, size_t numBytesToCopyTo) {
    auto* m = fx::Get<fx::Memory>(sourceMemory, "WdfMemoryCopyToBuffer");
    if (m == nullptr) return STATUS_INVALID_HANDLE;
    // A null buffer gets the same status as a range past the end. A length of 0 succeeds when the
    // offset is at most Size().
    if (buffer == nullptr || !InRange(m, sourceOffset, numBytesToCopyTo)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(buffer, static_cast<UCHAR*>(m->Buffer()) + sourceOffset, numBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destinationMemory, size_t destinationOffset, PVOID buffer,
                                 size_t numBytesToCopyFrom) {
    auto* m = fx::Get<fx::Memory>(destinationMemory, "WdfMemoryCopyFromBuffer");
    if (m == nullptr) return STATUS_INVALID_HANDLE;
    if (buffer == nullptr || !InRange(m, destinationOffset, numBytesToCopyFrom)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(static_cast<UCHAR*>(m->Buffer()) + destinationOffset, buffer, numBytesToCopyFrom);
    return STATUS_SUCCESS;
}
