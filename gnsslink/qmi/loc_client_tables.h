// The LOC client's three tables: event indications (decoded size and the
// registration bit that lets them through), response indications (decoded
// size) and request payload lengths.
#pragma once

#include <cstddef>
#include <cstdint>

struct LOC_CLIENT_EVENT_IND_ENTRY {
    uint32_t id;
    uint64_t size;
    uint64_t mask;
};

struct LOC_CLIENT_RESP_IND_ENTRY {
    uint32_t id;
    uint64_t size;
};

extern const LOC_CLIENT_EVENT_IND_ENTRY locClientEventIndTable[27];
extern const LOC_CLIENT_RESP_IND_ENTRY locClientRespIndTable[77];

// NULL when the id is not in the table.
const LOC_CLIENT_EVENT_IND_ENTRY* locClientFindEventInd(uint32_t id);
const LOC_CLIENT_RESP_IND_ENTRY* locClientFindRespInd(uint32_t id);

// The request's payload length (0 for the ids that carry none); false for
// an id the client does not send.
bool locClientGetReqPayloadLength(uint32_t id, uint32_t* length);
