/*
 * Turns metric families into the Prometheus text format. For each family it writes a HELP line, a
 * TYPE line, then one line per sample: the name, the labels in braces if there are any, and the
 * value. encodeMetrics builds the whole reply in one string. It uses appendEscaped for help and
 * label text, and formatMetricValue for numbers.
 */
#include "web/metrics_text.h"

#include <cmath>

#include "text/json_write.h"

namespace relaisd {
namespace {

// `quotes` is set only for label values, so a '"' in help text stays raw. For example, the label
// text a"b\c becomes a\"b\\c.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string formatMetricValue(double value) {
    // NaN and the infinities get the spellings Prometheus reads. Only finite values reach
    // formatJsonNumber.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return formatJsonNumber(value);
}

std::string encodeMetrics(const std::vector<MetricFamily>& families) {
    std::string out;
    for (const MetricFamily& family : families) {
        out += "# HELP ";
        out += family.name;
        out += ' ';
        appendEscaped(out, family.help, false);
        out += "\n# TYPE ";
        out += family.name;
        // Only Counter prints "counter"; any other type prints "gauge".
        out += family.type == MetricType::Counter ? " counter\n" : " gauge\n";
        for (const MetricSample& sample : family.samples) {
            out += family.name;
            if (!sample.labels.empty()) {
                out += '{';
                for (std::size_t i = 0; i < sample.labels.size(); ++i) {
                    if (i > 0) out += ',';
                    out += sample.labels[i].first;
                    out += "=\"";
                    appendEscaped(out, sample.labels[i].second, true);
                    out += '"';
                }
                out += '}';
            }
            out += ' ';
            out += formatMetricValue(sample.value);
            out += '\n';
        }
    }
    return out;
}

}  // namespace relaisd
