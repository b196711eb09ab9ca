/*
 * Expands the record macro that pairs with the header's declaration.
 */
#include "serviceinstall/manager/snapshot.h"

namespace nbr::serviceinstall {

NBR_JSON_RECORD_DEFINE(Snapshot)

}  // namespace nbr::serviceinstall
