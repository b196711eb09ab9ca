#pragma once

// How a download finds the addresses of its server: the configured name servers first, the
// system's resolver when they give nothing.

#include <string>
#include <vector>

namespace nbr::appupdate {

// Asks the name servers of resolv.conf directly (A, then AAAA), so that every address of the
// server is seen and not only what the system's resolver keeps of them. Empty when none answers;
// an unreachable name server costs about two seconds per record type.
std::vector<std::string> NameServerLookup(const std::string& host);

// The system's resolver (getaddrinfo): what /etc/hosts and the name service switch say.
std::vector<std::string> SystemLookup(const std::string& host);

}  // namespace nbr::appupdate
