/*
 * Turns guard views into two metric families, a gauge of whether each guard is tripped and a
 * counter of its trips, and into the name and tripped pairs for MQTT.
 */
#include "daemon/guard_views.h"

namespace relaisd {

std::vector<MetricFamily> guardMetrics(const std::vector<GuardView>& guards) {
    // No guards yields no families at all rather than two empty ones.
    if (guards.empty()) return {};
    MetricFamily tripped{
        "relaisd_guard_tripped", "1 while the guard is tripped (holds its relay), else 0.", MetricType::Gauge, {}};
    MetricFamily trips{"relaisd_guard_trips_total",
                       "Trips of the guard, kept across restarts with state_dir.",
                       MetricType::Counter,
                       {}};
    for (const GuardView& g : guards) {
        tripped.samples.push_back({{{"guard", g.name}}, g.tripped ? 1.0 : 0.0});
        trips.samples.push_back({{{"guard", g.name}}, static_cast<double>(g.trips)});
    }
    return {std::move(tripped), std::move(trips)};
}

std::vector<MqttGuard> mqttGuards(const std::vector<GuardView>& guards) {
    std::vector<MqttGuard> out;
    // One entry per guard, in the view's order; empty input gives an empty list.
    for (const GuardView& g : guards) out.push_back({g.name, g.tripped});
    return out;
}

}  // namespace relaisd
