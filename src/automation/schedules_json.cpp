#include "automation/schedules_json.h"

#include "text/json_write.h"

namespace relaisd {

std::string schedulesJson(const ScheduleView& view) {
    std::string out = "{\"waiting_for_clock\":";
    out += view.waitingForClock ? "true" : "false";
    out += ",\"next\":";
    if (!view.next) return out + "null}";
    out += "{\"id\":" + std::to_string(view.next->id) + ",\"name\":";
    appendJsonString(out, view.next->name);
    out += ",\"action\":";
    out += view.next->on ? "\"on\"" : "\"off\"";
    out += ",\"at\":";
    appendJsonString(out, isoLocalTime(view.next->at));
    return out + "}}";
}

std::string schedulesJsonOrNull(const std::optional<ScheduleView>& view) {
    return view ? schedulesJson(*view) : "null";
}

}  // namespace relaisd
