/*
 * Reads a device's resource list by count and index; a rejected handle gives 0 or null, as does an
 * index past the end.
 */
#include "cmres.h"

ULONG WdfCmResourceListGetCount(WDFCMRESLIST list) {
    auto* l = fx::Get<fx::CmResList>(list, "WdfCmResourceListGetCount");
    return l ? static_cast<ULONG>(l->descriptors.size()) : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST list, ULONG index) {
    auto* l = fx::Get<fx::CmResList>(list, "WdfCmResourceListGetDescriptor");
    if (l == nullptr) return nullptr;
    if (index >= l->descriptors.size()) {
        fx::Note("WdfCmResourceListGetDescriptor: index %u of %zu", index, l->descriptors.size());
        return nullptr;
    }
    // Points into the vector itself, so resizing descriptors or destroying the list invalidates
    // it.
    return &l->descriptors[index];
}
