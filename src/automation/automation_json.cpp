#include "automation/automation_json.h"

#include <cmath>

#include "text/json_write.h"

namespace relaisd {
namespace {

void key(std::string& out, const char* name) {
    if (out.back() != '{') out += ',';
    appendJsonString(out, name);
    out += ':';
}

// A number that is not finite has no JSON form: null.
void number(std::string& out, const char* name, double value) {
    key(out, name);
    out += std::isfinite(value) ? formatJsonNumber(value) : "null";
}

}  // namespace

std::string guardsJson(const std::vector<GuardView>& guards) {
    std::string out = "[";
    for (const GuardView& g : guards) {
        if (out.size() > 1) out += ',';
        out += '{';
        key(out, "name");
        appendJsonString(out, g.name);
        key(out, "channel");
        appendJsonString(out, g.channelName);
        number(out, "channel_index", static_cast<double>(g.channelIndex));
        key(out, "condition");
        out += g.below ? "\"below\"" : "\"above\"";
        number(out, "threshold", g.threshold);
        number(out, "release", g.release);
        number(out, "id", g.relayId);
        key(out, "action");
        out += g.holdOn ? "\"on\"" : "\"off\"";
        key(out, "tripped");
        out += g.tripped ? "true" : "false";
        key(out, "trips");
        out += std::to_string(g.trips);
        number(out, "value", g.value.value_or(std::nan("")));  // no reading yet: null
        out += '}';
    }
    out += ']';
    return out;
}

std::string automationDocument(const std::string& guards, const std::string& schedules) {
    return "{\"guards\":" + guards + ",\"schedules\":" + schedules + "}\n";
}

}  // namespace relaisd
