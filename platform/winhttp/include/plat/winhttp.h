// The WinHTTP stand-in's machine settings: the roots it trusts for TLS and
// the logged-on user's default credentials, and a count of open handles for
// leak checks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat::winhttp {

// PEM certificates that make up the trusted root store; empty (the start):
// the system's store.
void SetTrustedRoots(std::vector<std::string> pem);
// The token sent as "Authorization: Negotiate <token>" to a server that asks
// for it, where the autologon policy allows.
void SetDefaultCredentials(std::string token);
std::string DefaultCredentials();
// Handles opened and not yet past their HANDLE_CLOSING.
std::size_t OpenHandles();

}  // namespace plat::winhttp
