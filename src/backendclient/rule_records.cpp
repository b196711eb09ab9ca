#include "backendclient/rule_records.h"

namespace nbr::backendclient {

// JSON codecs of the records declared in the header.
NBR_JSON_RECORD_DEFINE(RuleView)
NBR_JSON_RECORD_DEFINE(UpstreamDomainOption)
NBR_JSON_RECORD_DEFINE(RulesResult)
NBR_JSON_RECORD_DEFINE(RuleUpdate)
NBR_JSON_RECORD_DEFINE(RuleLifecycleStatus)
NBR_JSON_RECORD_DEFINE(RuleCompatibility)
NBR_JSON_RECORD_DEFINE(RuleUpdateResult)
NBR_JSON_RECORD_DEFINE(RuleActivationResult)
NBR_JSON_RECORD_DEFINE(RuleLifecycleResult)
NBR_JSON_RECORD_DEFINE(UserFileStatus)
NBR_JSON_RECORD_DEFINE(UserFileContent)
NBR_JSON_RECORD_DEFINE(UserFilePreview)
NBR_JSON_RECORD_DEFINE(UserFileImportReport)
NBR_JSON_RECORD_DEFINE(UserFileRuntimeApply)
NBR_JSON_RECORD_DEFINE(UserFileContentResult)
NBR_JSON_RECORD_DEFINE(UserFilePreviewResult)
NBR_JSON_RECORD_DEFINE(UserFileImportResult)

}  // namespace nbr::backendclient
