// The status document and one relay in it; also the data of the index page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relaisd {

struct RelaisData {
    int32_t ID = 0;
    std::string Name;
    bool State = false;
};

struct StatusResponse {
    double V1 = 0, V2 = 0, V3 = 0, V4 = 0, V5 = 0;
    std::vector<std::string> Names;
    std::vector<RelaisData> Relais;
    std::string Version;
    std::string BuildDate;
};

}  // namespace relaisd
