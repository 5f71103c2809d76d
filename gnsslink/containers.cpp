// GPS_LIST: a doubly linked list with the newest node first; GpsQueue on it.
#include "containers.h"

#include <cstdlib>

namespace {

// Takes the node out of the chain without freeing it or its data. A missing neighbour means the
// node was at that end, so the list's own pointer moves instead; for a sole node both first and
// last become NULL.
void GpsListUnlink(GPS_LIST* list, GPS_LIST_NODE* node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else {
        list->last = node->previous;
    }
}

}  // namespace

int GpsListCreate(GPS_LIST** out) {
    if (out == nullptr) return GPS_LIST_NULL_ARGUMENT;
    *out = static_cast<GPS_LIST*>(calloc(1, sizeof(GPS_LIST)));
    return *out != nullptr ? GPS_LIST_SUCCESS : GPS_LIST_NO_MEMORY;
}

// Flushes the list, frees it and clears the caller's pointer, so a second call finds NULL and
// still returns success.
int GpsListDestroy(GPS_LIST** list) {
    if (list == nullptr) return GPS_LIST_NULL_LIST;
    if (*list != nullptr) {
        GpsListFlush(*list);
        free(*list);
    }
    *list = nullptr;
    return GPS_LIST_SUCCESS;
}

// Puts the node at the front. On success the list holds the data and releases it through freeData,
// if given; on failure the data stays with the caller.
int GpsListAdd(GPS_LIST* list, void* data, GPS_LIST_FREE_FN freeData) {
    if (list == nullptr) return GPS_LIST_NULL_LIST;
    if (data == nullptr) return GPS_LIST_NULL_ARGUMENT;
    auto* node = static_cast<GPS_LIST_NODE*>(calloc(1, sizeof(GPS_LIST_NODE)));
    if (node == nullptr) return GPS_LIST_NO_MEMORY;
    node->data = data;
    node->freeData = freeData;
    node->next = list->first;
    if (list->first != nullptr) {
        list->first->previous = node;
    } else {
        list->last = node;
    }
    list->first = node;
    return GPS_LIST_SUCCESS;
}

// Hands out the oldest node's data without calling freeData: from here on the caller owns it.
int GpsListRemoveTail(GPS_LIST* list, void** out) {
    if (list == nullptr) return GPS_LIST_NULL_LIST;
    if (out == nullptr) return GPS_LIST_NULL_ARGUMENT;
    GPS_LIST_NODE* node = list->last;
    if (node == nullptr) return GPS_LIST_EMPTY;
    GpsListUnlink(list, node);
    *out = node->data;
    free(node);
    return GPS_LIST_SUCCESS;
}

int GpsListIsEmpty(const GPS_LIST* list) {
    if (list == nullptr) return GPS_LIST_NULL_LIST;
    return list->first == nullptr ? 1 : 0;
}

int GpsListFlush(GPS_LIST* list) {
    if (list == nullptr) return GPS_LIST_NULL_LIST;
    for (GPS_LIST_NODE* node = list->first; node != nullptr;) {
        // Read before the node is freed, since the loop could not go on from freed memory.
        GPS_LIST_NODE* next = node->next;
        if (node->freeData != nullptr) node->freeData(node->data);
        free(node);
        node = next;
    }
    list->first = list->last = nullptr;
    return GPS_LIST_SUCCESS;
}

// Walks from the newest node and stops at the first match. A miss also returns success, so callers
// tell it by the NULL in *out; on an empty list *out is not written.
int GpsListSearch(GPS_LIST* list, void** out, GPS_LIST_COMPARE_FN compare, const void* key, BOOLEAN remove) {
    if (list == nullptr || compare == nullptr) return GPS_LIST_NULL_LIST;
    if (list->first == nullptr) return GPS_LIST_EMPTY;
    if (out != nullptr) *out = nullptr;
    for (GPS_LIST_NODE* node = list->first; node != nullptr; node = node->next) {
        // Only the low byte of the result counts: 0x100 is no match, 0x101 is one.
        if ((compare(key, node->data) & 0xFF) == 0) continue;
        if (out != nullptr) *out = node->data;
        if (remove) {
            GpsListUnlink(list, node);
            // With an out pointer the removed data passes to the caller; without one nobody else
            // would receive it, so it is released here.
            if (out == nullptr && node->freeData != nullptr) node->freeData(node->data);
            free(node);
        }
        break;
    }
    return GPS_LIST_SUCCESS;
}

int GpsQueueCreate(GPS_QUEUE** out) { return GpsListCreate(out) == GPS_LIST_SUCCESS ? 1 : 0; }

// Adding at the front and popping at the tail makes the queue first in, first out. Blocks still
// queued at destruction go to free, so they must come from malloc or calloc.
int GpsQueuePush(GPS_QUEUE* queue, void* block) { return GpsListAdd(queue, block, free) == GPS_LIST_SUCCESS ? 1 : 0; }

int GpsQueuePop(GPS_QUEUE* queue, void** out) { return GpsListRemoveTail(queue, out) == GPS_LIST_SUCCESS ? 1 : 0; }

int GpsQueueSearch(GPS_QUEUE* queue, void** out, GPS_LIST_COMPARE_FN compare, const void* key, BOOLEAN remove) {
    return GpsListSearch(queue, out, compare, key, remove) == GPS_LIST_SUCCESS ? 1 : 0;
}

int GpsQueueIsEmpty(const GPS_QUEUE* queue) { return GpsListIsEmpty(queue) == 1 ? 1 : 0; }

int GpsQueueDestroy(GPS_QUEUE** queue) { return GpsListDestroy(queue) == GPS_LIST_SUCCESS ? 1 : 0; }
