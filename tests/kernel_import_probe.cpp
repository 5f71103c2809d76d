// A module that imports a kernel-only routine, built without the user-mode
// check so that the check's test can refuse it.
#include <nt/ntddk.h>

extern "C" __attribute__((visibility("default"))) ULONGLONG ProbeKernelImport()
{
    return KeQueryInterruptTime();
}
