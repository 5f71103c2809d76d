// The library's lifetime (its two global locks) and the transport table.
#include <atomic>

#include "qmic_core.h"

// The add, remove and snapshot functions below hold this lock while they touch g_xports and
// g_xport_count. It can be entered from qmic_lib_init until qmic_lib_deinit.
CRITICAL_SECTION qmic_xport_table_lock;
CRITICAL_SECTION qmic_client_table_lock;

namespace {

// Set after both locks exist and cleared before they are deleted.
std::atomic<bool> g_ready{false};
qmic_xport_entry g_xports[QMIC_MAX_XPORTS];
uint32_t g_xport_count;

}  // namespace

bool qmic_lib_init(void)
{
    if (g_ready.load()) {
        return false;
    }
    InitializeCriticalSection(&qmic_xport_table_lock);
    InitializeCriticalSection(&qmic_client_table_lock);
    g_xport_count = 0;
    g_ready.store(true);
    return true;
}

void qmic_lib_deinit(void)
{
    if (!g_ready.exchange(false)) {
        return;
    }
    DeleteCriticalSection(&qmic_client_table_lock);
    DeleteCriticalSection(&qmic_xport_table_lock);
}

bool qmic_lib_ready(void)
{
    return g_ready.load();
}

// Returns false for a pair of ops and data that is already listed and for a full table; xport_num
// takes no part in the comparison.
bool qmic_xport_table_add(const qmic_xport_ops* ops, void* data, uint8_t xport_num)
{
    bool added = false;
    EnterCriticalSection(&qmic_xport_table_lock);
    bool listed = false;
    for (uint32_t i = 0; i < g_xport_count; ++i) {
        listed = listed || (g_xports[i].ops == ops && g_xports[i].data == data);
    }
    if (!listed && g_xport_count < QMIC_MAX_XPORTS) {
        g_xports[g_xport_count++] = {ops, data, xport_num};
        added = true;
    }
    LeaveCriticalSection(&qmic_xport_table_lock);
    return added;
}

void qmic_xport_table_remove(const qmic_xport_ops* ops, void* data)
{
    EnterCriticalSection(&qmic_xport_table_lock);
    for (uint32_t i = 0; i < g_xport_count; ++i) {
        if (g_xports[i].ops == ops && g_xports[i].data == data) {
            // Later entries move down one place, which keeps the used part dense and in order:
            // removing index 1 of 3 copies index 2 to 1.
            for (uint32_t j = i + 1; j < g_xport_count; ++j) {
                g_xports[j - 1] = g_xports[j];
            }
            --g_xport_count;
            break;
        }
    }
    LeaveCriticalSection(&qmic_xport_table_lock);
}

uint32_t qmic_xport_table_snapshot(qmic_xport_entry (&out)[QMIC_MAX_XPORTS])
{
    // Without the library there is no lock to enter, so the table reads as empty and out stays
    // untouched.
    if (!qmic_lib_ready()) {
        return 0;
    }
    EnterCriticalSection(&qmic_xport_table_lock);
    const uint32_t n = g_xport_count;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = g_xports[i];
    }
    LeaveCriticalSection(&qmic_xport_table_lock);
    return n;
}
