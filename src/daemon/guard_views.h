// What the guards show beyond the page: the /metrics families and the MQTT
// entities, both from Guards::view().
#pragma once

#include <vector>

#include "automation/guards.h"
#include "mqtt/discovery.h"
#include "web/metrics_text.h"

namespace relaisd {

// relaisd_guard_tripped and relaisd_guard_trips_total, one sample per
// guard; nothing without guards.
std::vector<MetricFamily> guardMetrics(const std::vector<GuardView>& guards);

std::vector<MqttGuard> mqttGuards(const std::vector<GuardView>& guards);

}  // namespace relaisd
