// The list and the message queue the fix engine and the location services
// keep their messages in between the callback that receives them and the
// thread that handles them. No locks: each owner guards its own.
#pragma once

#include <wdf/wdf.h>

typedef void (*GPS_LIST_FREE_FN)(void* data);
typedef BOOLEAN (*GPS_LIST_COMPARE_FN)(const void* key, const void* data);

struct GPS_LIST_NODE {
    GPS_LIST_NODE* next;      // towards the oldest
    GPS_LIST_NODE* previous;  // towards the newest; NULL for the first
    void* data;
    GPS_LIST_FREE_FN freeData;
};

struct GPS_LIST {
    GPS_LIST_NODE* first;  // the newest
    GPS_LIST_NODE* last;   // the oldest
};

enum GPS_LIST_RESULT : int {
    GPS_LIST_SUCCESS = 0,
    GPS_LIST_NO_MEMORY = -1,
    GPS_LIST_NULL_ARGUMENT = -2,
    GPS_LIST_NULL_LIST = -3,
    GPS_LIST_EMPTY = -4,
};

int GpsListCreate(GPS_LIST** out);
int GpsListDestroy(GPS_LIST** list);
int GpsListAdd(GPS_LIST* list, void* data, GPS_LIST_FREE_FN freeData);
int GpsListRemoveTail(GPS_LIST* list, void** out);
int GpsListIsEmpty(const GPS_LIST* list);
int GpsListFlush(GPS_LIST* list);
int GpsListSearch(GPS_LIST* list, void** out, GPS_LIST_COMPARE_FN compare, const void* key, BOOLEAN remove);

// First in, first out; blocks come from malloc and are freed with free.
typedef GPS_LIST GPS_QUEUE;
int GpsQueueCreate(GPS_QUEUE** out);
int GpsQueuePush(GPS_QUEUE* queue, void* block);
int GpsQueuePop(GPS_QUEUE* queue, void** out);
int GpsQueueSearch(GPS_QUEUE* queue, void** out, GPS_LIST_COMPARE_FN compare, const void* key, BOOLEAN remove);
int GpsQueueIsEmpty(const GPS_QUEUE* queue);
int GpsQueueDestroy(GPS_QUEUE** queue);
