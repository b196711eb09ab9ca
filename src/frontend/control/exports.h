#pragma once

// What a daemon's export answer becomes once the user saved it: the data decoded and handed to
// the save hook, the answer then naming where it went.

#include <functional>
#include <string>

#include "backendclient/operation_records.h"
#include "common/error.h"

namespace nbr::frontend {

// (default file name, bytes) -> chosen path; an empty path and no error when cancelled.
using SaveFile = std::function<common::Result<std::string>(const std::string&, const std::string&)>;

// Without a save hook the answer keeps its data for the page.
backendclient::CertificateExportResult saveCertificateExport(backendclient::CertificateExportResult r,
                                                             const SaveFile& save);
// Without a save hook the export fails; the saved path is made absolute.
backendclient::DiagnosticsBundle saveDiagnosticsExport(backendclient::DiagnosticsBundle r, const SaveFile& save);

}  // namespace nbr::frontend
