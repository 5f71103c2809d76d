// Tests only: a hook on callback-object registration. It runs on the
// registering thread once ExRegisterCallback has put a registration in place,
// before it returns, so that a test can make a notification land exactly
// between a driver's registration and the rest of its set-up.
#pragma once

#include <nt/ntddk.h>

#include <functional>

namespace plat::callbacks {

// Empty: none (the default).
void SetRegistrationHook(std::function<void(PCALLBACK_OBJECT object)> hook);

}  // namespace plat::callbacks
