#pragma once

// Decodes one line of the connection stream straight into a ConnectionStreamEvent, without
// building a JSON document. It accepts and refuses exactly what decoding the parsed document as a
// record does; under a busy daemon the document (its nodes allocated one by one and freed again)
// was most of what the resident program spent on the stream.

#include <string_view>

#include "backendclient/stream_records.h"

namespace nbr::backendclient {

// False for a line that is not JSON or does not fit the record; `out` is then unspecified.
bool decodeConnectionStreamLine(std::string_view line, ConnectionStreamEvent& out);

}  // namespace nbr::backendclient
