#include "backendclient/operation_records.h"

namespace nbr::backendclient {

// JSON codecs of the records declared in the header.
NBR_JSON_RECORD_DEFINE(Operation)
NBR_JSON_RECORD_DEFINE(OperationResult)
NBR_JSON_RECORD_DEFINE(TrialResult)
NBR_JSON_RECORD_DEFINE(TrustStoreStatus)
NBR_JSON_RECORD_DEFINE(CertificateStatus)
NBR_JSON_RECORD_DEFINE(CertificateResult)
NBR_JSON_RECORD_DEFINE(CertificateExportResult)
NBR_JSON_RECORD_DEFINE(DNSUpstreamTestItem)
NBR_JSON_RECORD_DEFINE(DNSUpstreamTestResult)
NBR_JSON_RECORD_DEFINE(ConnectionDisconnectResult)
NBR_JSON_RECORD_DEFINE(ConnectionDisconnectAllResult)
NBR_JSON_RECORD_DEFINE(SupportPage)

}  // namespace nbr::backendclient
