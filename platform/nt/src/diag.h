// Lines the kernel surface writes when it refuses something: Note for bad
// input answered with an error status, Fault for misuse the real kernel
// would punish (recorded through plat::fault).
#pragma once

namespace plat::nt {

void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fault(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace plat::nt
