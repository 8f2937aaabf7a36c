/*
 * Resolves a rule's relay ID to the first entry with that ID in the relay table, refusing an ID
 * without an entry or one whose name is reserve-protected.
 */
#include "automation/rule_target.h"

#include <string>

#include "relays/switching.h"

namespace relaisd {

Result<const RelaisConf*> ruleTarget(const Config& c, int32_t id) {
    for (const RelaisConf& r : c.Relais) {
        if (r.ID != id) continue;
        if (isReserveProtected(r.Name))
            return makeError("\"id\" " + std::to_string(id) + ": '" + r.Name +
                             "' ist als Reserve geschützt und kann kein Ziel sein");
        return &r;
    }
    return makeError("\"id\" " + std::to_string(id) + ": kein Relais mit dieser ID in \"relais_pins\"");
}

}  // namespace relaisd
