/*
 * Carries a connection state with any log entries that belong to it, as JSON for the page.
 */
#pragma once

// The payload of "nbr:logs" and the answer of StartLogStream.

#include <optional>
#include <string>
#include <vector>

#include "backendclient/stream_records.h"
#include "common/record.h"

namespace nbr::frontend {

struct LogBatch {
  std::string state;
  // Left out of the JSON when unset, so a batch that only reports a state has no events field, and
  // the reader must accept that.
  std::optional<std::vector<backendclient::LogStreamEvent>> events;
  std::string errorCode;
  std::string message;

  static constexpr auto jsonFields() {
    using R = LogBatch;
    using common::jsonField;
    using common::Omit;
    return std::tuple{jsonField("state", &R::state), jsonField("events", &R::events, Omit::Empty),
                      jsonField("errorCode", &R::errorCode, Omit::Empty),
                      jsonField("message", &R::message, Omit::Empty)};
  }
};
NBR_JSON_RECORD(LogBatch)

}  // namespace nbr::frontend
