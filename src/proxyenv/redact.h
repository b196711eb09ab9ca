#pragma once

// Proxy URLs may carry a user name and password, and libcurl repeats the proxy it was given in
// some of its error texts. Every text that could hold a proxy URL passes through here before it
// reaches a message or a log line.

#include <string>
#include <string_view>

namespace nbr::proxyenv {

// `text` with the user information of every URL in it ("scheme://user:password@host") replaced
// by "***", and with the user information of `proxy` (also percent-decoded, also without a
// scheme) replaced wherever it occurs.
std::string redactCredentials(std::string_view text, std::string_view proxy = {});

}  // namespace nbr::proxyenv
