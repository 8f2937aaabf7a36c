/*
 * Checks the Prometheus-style text that encodeMetrics builds from metric families, and the number
 * text formatMetricValue gives sample values. Each family comes out as a HELP line, then a TYPE
 * line, then one line per sample, in input order.
 */
#include "web/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace relaisd {
namespace {

TEST(MetricsText, FamiliesWithHelpTypeAndEscapedLabels) {
    const std::vector<MetricFamily> families = {
        {"relaisd_voltage_volts",
         "Scaled voltage \\ per channel\nin volts",
         MetricType::Gauge,
         {{{{"channel", "1"}, {"name", "Batterie"}}, 12.5},
          {{{"channel", "2"}, {"name", "a \"b\" c\\d\ne"}}, -0.25},
          {{{"channel", "3"}, {"name", "Spannung {x=1} ÄÖü"}}, 0}}},
        {"relaisd_refused_connections_total", "Refused.", MetricType::Counter, {{{}, 3}}},
        {"relaisd_empty", "No samples.", MetricType::Gauge, {}},
    };
    // HELP text escapes backslash and newline. Label values also escape double quotes. Braces and
    // non-ASCII bytes pass through raw. A sample with no labels is written without braces, and a
    // family with no samples still gets its HELP and TYPE lines.
    EXPECT_EQ(encodeMetrics(families),
              "# HELP relaisd_voltage_volts Scaled voltage \\\\ per channel\\nin volts\n"
              "# TYPE relaisd_voltage_volts gauge\n"
              "relaisd_voltage_volts{channel=\"1\",name=\"Batterie\"} 12.5\n"
              "relaisd_voltage_volts{channel=\"2\",name=\"a \\\"b\\\" c\\\\d\\ne\"} -0.25\n"
              "relaisd_voltage_volts{channel=\"3\",name=\"Spannung {x=1} ÄÖü\"} 0\n"
              "# HELP relaisd_refused_connections_total Refused.\n"
              "# TYPE relaisd_refused_connections_total counter\n"
              "relaisd_refused_connections_total 3\n"
              "# HELP relaisd_empty No samples.\n"
              "# TYPE relaisd_empty gauge\n");
}

TEST(MetricsText, ValuesReadBackExactly) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0"},
        {1.0, "1"},
        {4294967296.0, "4294967296"},
        {0.1 + 0.2, "0.30000000000000004"},
        {13.799999999999999, "13.799999999999999"},
        {1e-7, "1e-7"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    // Each value uses the shortest text that reads back to the same double. So 0.1 + 0.2 keeps all
    // seventeen digits, whole numbers drop the decimal point, and an exponent always carries its
    // sign.
    for (const Case& c : cases) EXPECT_EQ(formatMetricValue(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace relaisd
