// The list and queue the modules keep their messages in, and the server
// address parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "containers.h"
#include "registry.h"

namespace {

// The data is allocated with malloc because the tests and RecordFree release it with free. Whoever
// takes a block out of a container has to free it.
int* Block(int value) {
    int* block = static_cast<int*>(malloc(sizeof(int)));
    *block = value;
    return block;
}

// A global, since a node's free function receives nothing but the data pointer. The value is noted
// before the block is released, so the vector shows both which blocks were freed and in what
// order.
std::vector<int> g_freed;
void RecordFree(void* data) {
    g_freed.push_back(*static_cast<int*>(data));
    free(data);
}
BOOLEAN Any(const void*, const void*) { return TRUE; }
// The search key comes first and the stored data second; Any ignores both and so matches whichever
// node the search visits first.
BOOLEAN Equal(const void* key, const void* data) { return *static_cast<const int*>(key) == *static_cast<const int*>(data); }

TEST(GpsList, EmptyAndNullListsAnswerWithTheirCodes) {
    // A marker that is never dereferenced; it shows that a failing call leaves the output alone.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(GpsListCreate(nullptr), GPS_LIST_NULL_ARGUMENT);
    EXPECT_EQ(GpsListIsEmpty(nullptr), GPS_LIST_NULL_LIST);
    EXPECT_EQ(GpsListAdd(nullptr, &out, nullptr), GPS_LIST_NULL_LIST);
    EXPECT_EQ(GpsListRemoveTail(nullptr, &out), GPS_LIST_NULL_LIST);
    EXPECT_EQ(GpsListFlush(nullptr), GPS_LIST_NULL_LIST);
    EXPECT_EQ(GpsListDestroy(nullptr), GPS_LIST_NULL_LIST);
    GPS_LIST* list = nullptr;
    ASSERT_EQ(GpsListCreate(&list), GPS_LIST_SUCCESS);
    // Emptiness is not a plain boolean: 1 means empty, and a NULL list gives an error code that is
    // also nonzero. Callers must compare with 1.
    EXPECT_EQ(GpsListIsEmpty(list), 1);
    EXPECT_EQ(GpsListAdd(list, nullptr, nullptr), GPS_LIST_NULL_ARGUMENT);
    EXPECT_EQ(GpsListRemoveTail(list, nullptr), GPS_LIST_NULL_ARGUMENT);
    EXPECT_EQ(GpsListRemoveTail(list, &out), GPS_LIST_EMPTY);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));  // untouched
    EXPECT_EQ(GpsListSearch(list, &out, Any, nullptr, FALSE), GPS_LIST_EMPTY);
    // A missing compare function reports the NULL_LIST code even though the list exists, and it
    // wins over EMPTY, so the arguments are checked before the contents.
    EXPECT_EQ(GpsListSearch(list, &out, nullptr, nullptr, FALSE), GPS_LIST_NULL_LIST);
    // Destroy takes the address of the caller's pointer so that it can clear it.
    EXPECT_EQ(GpsListDestroy(&list), GPS_LIST_SUCCESS);
    EXPECT_EQ(list, nullptr);
    // A NULL queue reads as not empty, as the list's -3 is not 1.
    EXPECT_EQ(GpsQueueIsEmpty(nullptr), 0);
    EXPECT_EQ(GpsQueuePop(nullptr, &out), 0);
}

// Queue calls answer 1 or 0 instead of the list's codes. Pop takes the oldest entry while a search
// starts at the newest, so with 1, 2 and 3 pushed, a search that matches anything finds 3.
TEST(GpsQueue, PushPopIsFirstInFirstOutAndSearchPrefersTheNewest) {
    GPS_QUEUE* queue = nullptr;
    ASSERT_EQ(GpsQueueCreate(&queue), 1);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(GpsQueuePush(queue, Block(i)), 1);
    void* found = nullptr;
    // With FALSE as the last argument the entry stays queued. `found` is then only borrowed and
    // must not be freed; the pops below still return all three blocks.
    ASSERT_EQ(GpsQueueSearch(queue, &found, Any, nullptr, FALSE), 1);
    EXPECT_EQ(*static_cast<int*>(found), 3);
    const int two = 2;
    ASSERT_EQ(GpsQueueSearch(queue, &found, Equal, &two, FALSE), 1);
    EXPECT_EQ(*static_cast<int*>(found), 2);
    const int nine = 9;
    // A search without a match on a filled queue still answers 1 and sets the output to NULL,
    // whereas an empty queue answers 0. Callers have to test the pointer as well as the result.
    ASSERT_EQ(GpsQueueSearch(queue, &found, Equal, &nine, FALSE), 1);
    EXPECT_EQ(found, nullptr);
    std::vector<int> popped;
    // Pop passes ownership to the caller, hence the free for each block. The loop ends when the
    // drained queue answers 0.
    for (void* block = nullptr; GpsQueuePop(queue, &block) == 1;) {
        popped.push_back(*static_cast<int*>(block));
        free(block);
    }
    EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(GpsQueueIsEmpty(queue), 1);
    EXPECT_EQ(GpsQueueSearch(queue, &found, Any, nullptr, FALSE), 0);  // empty
    EXPECT_EQ(GpsQueueDestroy(&queue), 1);
}

// A removing search hands the data to the caller, or frees it through the
// node's free function when the caller asked for nothing; flush and destroy
// free what is left, newest first.
TEST(GpsList, RemovingSearchAndFlushFreeThroughTheNodesFunction) {
    // The record is shared by the whole process, so entries from an earlier run of the test would
    // spoil the comparisons.
    g_freed.clear();
    GPS_LIST* list = nullptr;
    ASSERT_EQ(GpsListCreate(&list), GPS_LIST_SUCCESS);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(GpsListAdd(list, Block(i), RecordFree), GPS_LIST_SUCCESS);
    // From newest to oldest the list is 5, 4, 3, 2, 1. Taking 5, 1 and then 3 unlinks the head,
    // the tail and a node with neighbours on both sides, leaving 4, 2.
    const int keys[] = {5, 1, 3};  // first, last and a middle node
    void* out = nullptr;
    // With an output pointer the block goes to the test and RecordFree is not called, which is why
    // 5 is absent from g_freed.
    ASSERT_EQ(GpsListSearch(list, &out, Equal, &keys[0], TRUE), GPS_LIST_SUCCESS);
    EXPECT_EQ(*static_cast<int*>(out), 5);
    free(out);
    ASSERT_EQ(GpsListSearch(list, nullptr, Equal, &keys[1], TRUE), GPS_LIST_SUCCESS);
    ASSERT_EQ(GpsListSearch(list, nullptr, Equal, &keys[2], TRUE), GPS_LIST_SUCCESS);
    EXPECT_EQ(g_freed, (std::vector<int>{1, 3}));
    void* oldest = nullptr;
    // Returns 2 only if removing 1 and 3 left the tail and its links right.
    ASSERT_EQ(GpsListRemoveTail(list, &oldest), GPS_LIST_SUCCESS);
    EXPECT_EQ(*static_cast<int*>(oldest), 2);
    free(oldest);
    // Adding after the removals checks that the head still works: the list is now 6, 4, and
    // destroying it appends 6 and then 4 to the record.
    ASSERT_EQ(GpsListAdd(list, Block(6), RecordFree), GPS_LIST_SUCCESS);
    ASSERT_EQ(GpsListDestroy(&list), GPS_LIST_SUCCESS);
    EXPECT_EQ(g_freed, (std::vector<int>{1, 3, 6, 4}));
}

TEST(GpsParseIpv4Port, AddressesAndPorts) {
    const struct {
        const char* text;
        NTSTATUS status;
        ULONG address;
        USHORT port;
    } cases[] = {
        {"1.2.3.4:7275", STATUS_SUCCESS, 0x01020304, 7275},
        {"1.2.3.4", STATUS_SUCCESS, 0x01020304, 0},
        {"1.2:80", STATUS_SUCCESS, 0x0102, 80},  // fewer octets are taken as they come
        {"255.255.255.255:65535", STATUS_SUCCESS, 0xFFFFFFFF, 65535},
        {"1.2.3.4.5:80", STATUS_INVALID_PARAMETER, 0, 0},
        {"1.2.3.4:8a", STATUS_INTERNAL_ERROR, 0, 0},
        {"1.2345.3.4:80", STATUS_INVALID_PARAMETER, 0, 0},
        {"1.2.3.4x", STATUS_INVALID_PARAMETER, 0, 0},
        // Refused rather than wrapped:
        {"1.2.3.4:70000", STATUS_INVALID_PARAMETER, 0, 0},  // would be port 4464
        {"1.2.3.256:80", STATUS_INVALID_PARAMETER, 0, 0},   // an octet above 255
        {"1.2.3.1234:80", STATUS_INVALID_PARAMETER, 0, 0},  // a last octet of four digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The starting values match no expected result, so a success that failed to write its
        // outputs would be noticed.
        ULONG address = 0xDEAD;
        USHORT port = 0xBE;
        EXPECT_EQ(GpsParseIpv4Port(c.text, &address, &port), c.status);
        // Outputs are compared only for accepted texts; the zeros in the refused rows are not
        // checked.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
