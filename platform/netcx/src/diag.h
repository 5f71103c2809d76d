// Lines the class extensions write when they refuse something: Note for bad
// input answered with an error status, Fault for misuse the real extension
// would stop the machine for (recorded through plat::fault).
#pragma once

namespace netcx {

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace netcx
