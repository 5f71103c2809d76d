// One debug line per message in either direction.
#include <cstdio>

#include "qmic_core.h"

namespace {
// Formats a message's direction, type, ids and length into one stack buffer and hands the line to
// the debugger output; types outside the three known ones print as UNKNOWN.
constexpr size_t kDebugLineMax = 1024;
}

const char* qmic_sdu_type_name(uint8_t msg_type)
{
    switch (msg_type) {
    case QMI_SDU_REQUEST: return "REQ";
    case QMI_SDU_RESPONSE: return "RESP";
    case QMI_SDU_INDICATION: return "IND";
    default: return "UNKNOWN";
    }
}

void qmic_debug_msg(bool tx, const char* type_name, uint32_t txn_id, uint32_t msg_id, int len)
{
    // snprintf cuts a longer line to fit and still terminates it.
    char line[kDebugLineMax];
    if (tx) {
        std::snprintf(line, sizeof line, "QMIC TX: %s txn: 0x%x msg_id: 0x%x len: %d\n", type_name, txn_id, msg_id,
                      len);
    } else {
        std::snprintf(line, sizeof line, "QMIC RX: %s txn: 0x%x msg_id: 0x%x len: %d\n", type_name, txn_id, msg_id,
                      len);
    }
    OutputDebugStringA(line);
}
