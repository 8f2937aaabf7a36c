#include "relays/switching.h"

#include <mutex>

#include "core/config.h"
#include "core/lifecycle.h"

namespace relaisd {

// Not built yet: the switching rules land with the relay work.
void toggleRelaisCallback(int32_t) {}

std::vector<RelaisData> getRelaisStateCallback() {
    std::lock_guard lock(mutex);
    std::vector<RelaisData> out;
    out.reserve(config.Relais.size());
    for (const RelaisConf& r : config.Relais) out.push_back({r.ID, r.Name, r.State});
    return out;
}

}  // namespace relaisd
