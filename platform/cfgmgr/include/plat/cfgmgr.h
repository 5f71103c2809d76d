// The machine's device interfaces as the Configuration Manager lists and
// announces them, links in their user-mode form ("\\?\..."; a kernel-form
// "\??\..." given here is turned into it). The PnP manager adds and removes
// its drivers' interfaces as they are enabled and disabled; the simulated
// machine adds those of drivers outside the product. Each change is queued to
// every matching registration (cfgmgr32.h) and delivered on its thread.
#pragma once

#include <nt/types.h>

#include <functional>
#include <string>
#include <vector>

namespace plat::cfgmgr {

// A link already listed for the class is not added twice. `notify` false
// changes the list without telling anyone (a link that went stale).
void AddInterface(const GUID& interfaceClass, const std::u16string& link, bool notify = true);
void RemoveInterface(const GUID& interfaceClass, const std::u16string& link, bool notify = true);
// The class's links in the order they arrived.
std::vector<std::u16string> Interfaces(const GUID& interfaceClass);

// Blocks until every change queued so far has been delivered and its
// callback has returned (tests, and the simulated machine between steps).
void WaitDelivered();

// Test knob: `action` runs once, inside the next list copy
// (CM_Get_Device_Interface_ListW), before the list is read, as a change
// racing the caller's two calls would.
void BeforeNextListCopy(std::function<void()> action);

}  // namespace plat::cfgmgr
