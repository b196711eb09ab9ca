/*
 * Turns an install-location plan into one JSON line and hands it to the system log. The encoder
 * answers a failure with an empty string, which the writer takes as the sign to send nothing, so
 * the caller is not told of a lost event.
 */
#include "serviceinstall/linuxhelper/location_event.h"

#include <syslog.h>

#include <nlohmann/json.hpp>

namespace nbr::linuxhelper {

std::string EncodeLocationEvent(std::string_view event, std::string_view phase, std::string_view errorClass,
                                const installlocation::Plan& plan) {
  // nlohmann::json (not ordered) keeps keys sorted byte-wise, which is the order wanted.
  nlohmann::json v = nlohmann::json::object();
  if (!errorClass.empty()) v["error_class"] = errorClass;
  v["event"] = event;
  v["location"] = plan.SelectedLocation;
  v["phase"] = phase;
  v["reason_code"] = plan.ReasonCode;
  v["requested_mode"] = plan.RequestedMode;
  v["selinux_mode"] = plan.SELinuxMode;
  // dump() throws when a string is not valid UTF-8; the event is then dropped.
  try {
    return v.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

void WriteLocationEvent(std::string_view event, std::string_view phase, std::string_view errorClass,
                        const installlocation::Plan& plan) {
  std::string line = EncodeLocationEvent(event, phase, errorClass, plan);
  if (line.empty()) return;
  openlog("nbr-service-installer", LOG_NDELAY, LOG_DAEMON);
  // Passed through "%s" so that a percent sign in the JSON is not read as a format directive.
  syslog(LOG_DAEMON | LOG_INFO, "%s", line.c_str());
  closelog();
}

}  // namespace nbr::linuxhelper
