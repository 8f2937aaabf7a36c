/*
 * Turns a ScheduleView into the JSON object of the schedules' part: the clock flag, then either
 * null or the next due switching as id, name, "on" or "off", and its local ISO time.
 * schedulesJsonOrNull writes null when no view is given.
 */
#include "automation/schedules_json.h"

#include "text/json_write.h"

namespace relaisd {

std::string schedulesJson(const ScheduleView& view) {
    std::string out = "{";
    appendJsonKey(out, "waiting_for_clock");
    out += view.waitingForClock ? "true" : "false";
    appendJsonKey(out, "next");
    // With no next entry the object closes right after "next": null, and the entry fields are
    // never written.
    if (!view.next) return out + "null}";
    out += '{';
    appendJsonKey(out, "id");
    out += std::to_string(view.next->id);
    appendJsonText(out, "name", view.next->name);
    appendJsonKey(out, "action");
    out += view.next->on ? "\"on\"" : "\"off\"";
    appendJsonText(out, "at", isoLocalTime(view.next->at));
    return out + "}}";
}

std::string schedulesJsonOrNull(const std::optional<ScheduleView>& view) {
    return view ? schedulesJson(*view) : "null";
}

}  // namespace relaisd
