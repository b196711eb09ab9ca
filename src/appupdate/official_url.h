#pragma once

// The only addresses the updater fetches from: HTTPS on the update server, no user information,
// query or fragment, and an escaped path that begins with a fixed prefix.

#include <string_view>

#include "common/error.h"

namespace nbr::appupdate {

// The update server's host name, a build setting.
std::string_view updateHost();

// Path prefixes of the manifest and packages, and of any page on the server.
inline constexpr std::string_view ReleasePathPrefix = "/Quillpost/V15/";
inline constexpr std::string_view AnyPathPrefix = "/";

// Every violation fails with the one message naming the server.
common::Status validateOfficialURL(std::string_view address, std::string_view pathPrefix);

}  // namespace nbr::appupdate
