// The status document; also the data of the index page.
#pragma once

#include <string>
#include <vector>

#include "relays/relais_data.h"

namespace relaisd {

struct StatusResponse {
    double V1 = 0, V2 = 0, V3 = 0, V4 = 0, V5 = 0;
    std::vector<std::string> Names;
    std::vector<RelaisData> Relais;
    std::string Version;
    std::string BuildDate;

    bool operator==(const StatusResponse&) const = default;
};

}  // namespace relaisd
