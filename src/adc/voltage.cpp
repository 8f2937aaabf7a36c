#include "adc/voltage.h"

#include "core/config.h"

namespace relaisd {

// Not built yet: the converter link lands with the voltage acquisition work.
void initAdsDevices() {}

double readVoltageCallback(int) { return 0; }

std::vector<std::string> getVoltNamesCallback() {
    return {config.NameAdc1Ch0, config.NameAdc1Ch1, config.NameAdc1Ch2, config.NameAdc1Ch3, config.NameAdc2Ch0};
}

}  // namespace relaisd
