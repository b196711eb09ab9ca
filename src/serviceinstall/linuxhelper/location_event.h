#pragma once

// The location events the installer writes to the system log, one JSON line each.

#include <string>
#include <string_view>

#include "serviceinstall/installlocation/location.h"

namespace nbr::linuxhelper {

// The event as one line of JSON, keys in byte order; `errorClass` omitted when empty.
std::string EncodeLocationEvent(std::string_view event, std::string_view phase, std::string_view errorClass,
                                const installlocation::Plan& plan);

// Sends the event to the system log (facility daemon, severity info, tag
// "nbr-service-installer"); nothing is written when the log cannot be reached.
void WriteLocationEvent(std::string_view event, std::string_view phase, std::string_view errorClass,
                        const installlocation::Plan& plan);

}  // namespace nbr::linuxhelper
