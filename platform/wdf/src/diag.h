// Lines the framework writes when it refuses something: Note for bad input
// answered with an error status, Fault for misuse the real framework would
// stop the machine for (recorded through plat::fault). Trace for the
// framework's own progress at verbose level.
#pragma once

namespace fx {

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fx
