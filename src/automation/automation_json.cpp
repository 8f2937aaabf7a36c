/*
 * Builds the automation document's JSON by hand: guardsJson writes one object per GuardView with
 * its fields in a fixed order, and automationDocument wraps that array and the schedules' ready
 * JSON text into one object with a final line feed.
 */
#include "automation/automation_json.h"

#include <cmath>

#include "text/json_write.h"

namespace relaisd {

std::string guardsJson(const std::vector<GuardView>& guards) {
    std::string out = "[";
    for (const GuardView& g : guards) {
        // A size above 1 means an object already follows the opening bracket, so a comma goes
        // before the next one.
        if (out.size() > 1) out += ',';
        out += '{';
        appendJsonText(out, "name", g.name);
        appendJsonText(out, "channel", g.channelName);
        appendJsonNumber(out, "channel_index", static_cast<double>(g.channelIndex));
        appendJsonKey(out, "condition");
        out += g.below ? "\"below\"" : "\"above\"";
        appendJsonNumber(out, "threshold", g.threshold);
        appendJsonNumber(out, "release", g.release);
        appendJsonNumber(out, "id", g.relayId);
        appendJsonKey(out, "action");
        out += g.holdOn ? "\"on\"" : "\"off\"";
        appendJsonKey(out, "tripped");
        out += g.tripped ? "true" : "false";
        appendJsonKey(out, "trips");
        // The uint64 count is written with to_string rather than through appendJsonNumber's
        // double, so a large count keeps every digit.
        out += std::to_string(g.trips);
        appendJsonNumber(out, "value", g.value.value_or(std::nan("")));  // no reading yet: null
        out += '}';
    }
    out += ']';
    return out;
}

std::string automationDocument(const std::string& guards, const std::string& schedules) {
    return "{\"guards\":" + guards + ",\"schedules\":" + schedules + "}\n";
}

}  // namespace relaisd
