#pragma once

// Decodes one line of the log stream straight into a LogStreamEvent, without building a JSON
// document for the whole line (only an entry's `fields` become JSON). It accepts and refuses
// exactly what decoding the parsed document as a record does; the log stream carries thousands
// of lines a second, and the document was most of the cost of a line.

#include <string_view>

#include "backendclient/stream_records.h"
#include "common/error.h"

namespace nbr::backendclient {

// False for a line that is not JSON or does not fit the record; `out` is then unspecified.
bool decodeLogStreamLine(std::string_view line, LogStreamEvent& out);

}  // namespace nbr::backendclient
