/*
 * Expands the defining half of the JSON record macro for the four action records.
 */
#include "serviceinstall/manager/actions.h"

namespace nbr::serviceinstall {

NBR_JSON_RECORD_DEFINE(InstallOptions)
NBR_JSON_RECORD_DEFINE(ActionResult)
NBR_JSON_RECORD_DEFINE(TerminalCommandResult)
NBR_JSON_RECORD_DEFINE(StartupDelayResult)

}  // namespace nbr::serviceinstall
