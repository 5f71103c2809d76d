// Lines the framework writes when it refuses something: Note for bad input
// answered with an error status, Fault for misuse the real framework would
// stop the machine for (recorded through plat::fault). Trace for the
// framework's own progress at verbose level.
#pragma once

namespace fx {

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For calls the framework allows only up to an IRQL: above it a Fault naming
// `function`, and false, so the call is refused.
bool IrqlAtMost(unsigned char highest, const char* function);
inline bool AtPassive(const char* function) { return IrqlAtMost(0, function); }
inline bool AtMostDispatch(const char* function) { return IrqlAtMost(2, function); }

}  // namespace fx
