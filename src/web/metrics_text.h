// The Prometheus text exposition format, version 0.0.4: metric families
// with their help text and type, samples with labels.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relaisd {

inline constexpr std::string_view metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge };

struct MetricSample {
    std::vector<std::pair<std::string, std::string>> labels;  // name, value (any UTF-8 text)
    double value = 0;
};

struct MetricFamily {
    std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*, our own constants
    std::string help;
    MetricType type = MetricType::Gauge;
    std::vector<MetricSample> samples;
};

// "NaN", "+Inf", "-Inf", else the shortest text that reads back as the
// same double ("12.5", "3", "1e+21").
std::string formatMetricValue(double value);

// Every family in order: "# HELP", "# TYPE", then one line per sample.
// Label values escape backslash, double quote and line feed; help texts
// backslash and line feed.
std::string encodeMetrics(const std::vector<MetricFamily>& families);

}  // namespace relaisd
