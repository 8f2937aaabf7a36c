/*
 * Writes and reads the guards' state file: encodeGuardFile turns a name-keyed map of SavedGuard
 * into a {"guards":[…]} document, and decodeGuardFile parses it back with Boost.JSON, rejecting
 * the whole file at the first bad entry. Because the map is keyed by name, entries are written in
 * name order, and a name repeated in a file keeps its last entry.
 */
#include "automation/guard_file.h"

#include <boost/json.hpp>

#include "core/file.h"
#include "text/json_write.h"

namespace relaisd {

std::string guardFilePath(const std::string& stateDir) { return pathInDir(stateDir, "guards.json"); }

std::string encodeGuardFile(const std::map<std::string, SavedGuard>& guards) {
    std::string out = "{\"guards\":[";
    bool first = true;
    for (const auto& [name, saved] : guards) {
        if (!first) out += ',';
        first = false;
        out += '{';
        appendJsonText(out, "name", name);
        appendJsonKey(out, "tripped");
        out += saved.tripped ? "true" : "false";
        appendJsonKey(out, "restore_to");
        // null when no earlier relay state is known, else true or false.
        out += !saved.restoreTo ? "null" : *saved.restoreTo ? "true" : "false";
        appendJsonKey(out, "trips");
        out += std::to_string(saved.trips) + "}";
    }
    out += "]}\n";
    return out;
}

Result<std::map<std::string, SavedGuard>> decodeGuardFile(std::string_view content) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(content, ec);
    // Any error rejects the whole file; Guards::start then prints a warning and starts every guard
    // armed.
    if (ec) return makeError("kein JSON: " + ec.message());
    const boost::json::object* top = doc.if_object();
    const boost::json::value* list = top ? top->if_contains("guards") : nullptr;
    if (!list || !list->is_array()) return makeError("keine Liste \"guards\"");
    std::map<std::string, SavedGuard> out;
    for (const boost::json::value& element : list->get_array()) {
        const boost::json::object* entry = element.if_object();
        const boost::json::value* name = entry ? entry->if_contains("name") : nullptr;
        const boost::json::value* tripped = entry ? entry->if_contains("tripped") : nullptr;
        const boost::json::value* restoreTo = entry ? entry->if_contains("restore_to") : nullptr;
        const boost::json::value* trips = entry ? entry->if_contains("trips") : nullptr;
        // Every field must be present with its type; restore_to may be null, and trips may be
        // stored as either signed or unsigned, since Boost.JSON keeps a non-negative integer in
        // int64 when it fits and uses uint64 only above that range.
        if (!name || !name->is_string() || !tripped || !tripped->is_bool() || !restoreTo ||
            !(restoreTo->is_bool() || restoreTo->is_null()) || !trips || !(trips->is_uint64() || trips->is_int64()))
            return makeError("unvollständiger Eintrag");
        SavedGuard saved;
        saved.tripped = tripped->get_bool();
        if (restoreTo->is_bool()) saved.restoreTo = restoreTo->get_bool();
        // A negative count fails the file instead of wrapping to a huge number in the cast below.
        if (trips->is_int64() && trips->get_int64() < 0) return makeError("negative Auslösezahl");
        saved.trips = trips->is_uint64() ? trips->get_uint64() : static_cast<uint64_t>(trips->get_int64());
        out[std::string(name->get_string())] = saved;
    }
    return out;
}

}  // namespace relaisd
