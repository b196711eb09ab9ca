#pragma once

// One answer of the control API before faults are applied: a JSON (or file) body, or a stream.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nbr::simdaemon {

class StreamProducer;

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delayMs = 0;                         // answer this much later (long-running requests)
  std::shared_ptr<StreamProducer> stream;  // set: a chunked ndjson stream instead of `body`
  std::function<void()> afterWrite;        // runs once the answer has been written
};

// The error envelope {"error": {"code": ..., "message": ...}}; an empty code is left out.
nlohmann::ordered_json errorEnvelope(std::string_view code, std::string_view message);

Reply jsonReply(int status, const nlohmann::ordered_json& body);
Reply errorReply(int status, std::string_view code, std::string_view message);
// An error reply whose envelope gets the members of `extra` (field, line, currentConfig...).
Reply errorReply(int status, std::string_view code, std::string_view message, const nlohmann::ordered_json& extra);

}  // namespace nbr::simdaemon
