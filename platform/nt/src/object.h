// The object manager's bookkeeping: reference counts and the handle table for
// the kernel objects the stand-in creates (threads, callback objects). Objects
// are tracked in a registry rather than behind a header, so a bad pointer is
// a caught fault instead of a wild read.
#pragma once

#include <nt/ntddk.h>

struct OBJECT_TYPE {
    const char* Name;
};

namespace plat::nt::ob {

extern OBJECT_TYPE ThreadType;
extern OBJECT_TYPE CallbackType;

using Destroy = void (*)(void* object);

// Enters a new object holding one reference; `destroy` runs when the last goes.
void Insert(void* object, POBJECT_TYPE type, Destroy destroy);
// Adds a reference when `object` is live and of `type`; false (no fault) otherwise.
bool ReferenceIf(void* object, POBJECT_TYPE type);
// A new handle owning one more reference.
HANDLE OpenHandle(void* object);

}  // namespace plat::nt::ob
