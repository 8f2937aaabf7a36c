/*
 * Turns journal entries into JSON text by appending to a string, and reads a journal file back
 * with Boost.JSON. appendEntries writes the "entries" array and the closing brace for both the API
 * document and the versioned file. For each entry, appendCause adds only the keys of that entry's
 * cause kind. decodeJournalFile reverses this with typed field readers and causeOf, which requires
 * the keys appendCause writes for each kind. One malformed entry fails the whole file, but entries
 * whose cause name is unknown are skipped.
 */
#include "journal/journal_json.h"

#include <boost/json.hpp>
#include <cmath>

#include "core/file.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

void appendCause(std::string& out, const SwitchCause& cause) {
    appendJsonText(out, "cause", switchCauseName(cause.kind));
    switch (cause.kind) {
        case SwitchCauseKind::Web:
            // The "user" key is left out when there is no user. The decoder reads its absence as
            // no user but rejects a "user" that is not a string, null included.
            if (cause.user) appendJsonText(out, "user", *cause.user);
            appendJsonText(out, "client", cause.client);
            break;
        case SwitchCauseKind::Guard:
            appendJsonText(out, "guard", cause.guard);
            appendJsonText(out, "channel", cause.channel);
            appendJsonNumber(out, "value", cause.value.value_or(std::nan("")));  // no reading: null
            appendJsonNumber(out, "threshold", cause.threshold);
            break;
        case SwitchCauseKind::Schedule: appendJsonText(out, "at", cause.at); break;
        case SwitchCauseKind::Pulse: appendJsonNumber(out, "pulse_s", cause.pulseS); break;
        case SwitchCauseKind::Mqtt:
        case SwitchCauseKind::Startup:
        case SwitchCauseKind::Stop: break;
    }
}

// The caller has already opened the object and written any keys that come before "entries". Commas
// go only between entries, which `first` tracks.
void appendEntries(std::string& out, const std::vector<JournalEntry>& entries) {
    out += "\"entries\":[";
    bool first = true;
    for (const JournalEntry& e : entries) {
        if (!first) out += ',';
        first = false;
        out += '{';
        appendJsonText(out, "time", e.time);
        appendJsonKey(out, "unix_ms");
        out += std::to_string(e.unixMs);
        appendJsonKey(out, "id");
        out += std::to_string(e.id);
        appendJsonText(out, "name", e.name);
        appendJsonKey(out, "on");
        out += e.on ? "true" : "false";
        appendCause(out, e.cause);
        out += '}';
    }
    // This closes both the array and the object the caller opened.
    out += "]}\n";
}

using boost::json::object;
using boost::json::value;

const value* field(const object& entry, std::string_view key) { return entry.if_contains(key); }

std::optional<std::string> textOf(const object& entry, std::string_view key) {
    const value* v = field(entry, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<double> numberOf(const object& entry, std::string_view key) {
    const value* v = field(entry, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

// Only integers are accepted: an int64, or a uint64 up to INT64_MAX. 5.0 and 9223372036854775808
// both give nothing.
std::optional<int64_t> integerOf(const object& entry, std::string_view key) {
    const value* v = field(entry, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(v->get_uint64());
    return std::nullopt;
}

// The cause's own keys; nothing when one is missing or of the wrong type.
std::optional<SwitchCause> causeOf(const object& entry, SwitchCauseKind kind) {
    SwitchCause cause;
    cause.kind = kind;
    switch (kind) {
        case SwitchCauseKind::Web: {
            auto client = textOf(entry, "client");
            if (!client) return std::nullopt;
            cause.client = std::move(*client);
            // "user" is optional, but when present it must be a string.
            if (const value* user = field(entry, "user")) {
                if (!user->is_string()) return std::nullopt;
                cause.user = std::string(user->get_string());
            }
            break;
        }
        case SwitchCauseKind::Guard: {
            auto guard = textOf(entry, "guard");
            auto channel = textOf(entry, "channel");
            auto threshold = numberOf(entry, "threshold");
            const value* reading = field(entry, "value");
            // "value" must be present as a number or null. Null leaves cause.value empty, which
            // matches the null written when there is no reading.
            if (!guard || !channel || !threshold || reading == nullptr || !(reading->is_number() || reading->is_null()))
                return std::nullopt;
            cause.guard = std::move(*guard);
            cause.channel = std::move(*channel);
            cause.threshold = *threshold;
            if (reading->is_number()) cause.value = reading->to_number<double>();
            break;
        }
        case SwitchCauseKind::Schedule: {
            auto at = textOf(entry, "at");
            if (!at) return std::nullopt;
            cause.at = std::move(*at);
            break;
        }
        case SwitchCauseKind::Pulse: {
            auto seconds = numberOf(entry, "pulse_s");
            if (!seconds) return std::nullopt;
            cause.pulseS = *seconds;
            break;
        }
        case SwitchCauseKind::Mqtt:
        case SwitchCauseKind::Startup:
        case SwitchCauseKind::Stop: break;
    }
    return cause;
}

}  // namespace

// The API document carries no "version" key.
std::string encodeJournalDocument(const std::vector<JournalEntry>& entries) {
    std::string out = "{";
    appendEntries(out, entries);
    return out;
}

std::string journalFilePath(const std::string& stateDir) { return pathInDir(stateDir, "journal.json"); }

std::string encodeJournalFile(const std::vector<JournalEntry>& entries) {
    // The version is written, but decodeJournalFile does not check it.
    std::string out = "{\"version\":1,";
    appendEntries(out, entries);
    return out;
}

Result<std::vector<JournalEntry>> decodeJournalFile(std::string_view content) {
    boost::system::error_code ec;
    value doc = boost::json::parse(content, ec);
    if (ec) return makeError("kein JSON: " + ec.message());
    const object* top = doc.if_object();
    const value* list = top != nullptr ? top->if_contains("entries") : nullptr;
    // A top level that is not an object, or an "entries" key that is missing or not an array,
    // rejects the whole file.
    if (list == nullptr || !list->is_array()) return makeError("keine Liste \"entries\"");
    std::vector<JournalEntry> out;
    for (const value& element : list->get_array()) {
        const object* entry = element.if_object();
        if (entry == nullptr) return makeError("ein Eintrag ist kein Objekt");
        auto causeName = textOf(*entry, "cause");
        if (!causeName) return makeError("Eintrag ohne \"cause\"");
        const std::optional<SwitchCauseKind> kind = switchCauseKindNamed(*causeName);
        // The cause is checked before any other key, so an entry with an unknown cause is skipped
        // even when its other keys are incomplete.
        if (!kind) continue;  // a later version's cause
        auto unixMs = integerOf(*entry, "unix_ms");
        auto time = textOf(*entry, "time");
        auto id = integerOf(*entry, "id");
        auto name = textOf(*entry, "name");
        const value* on = field(*entry, "on");
        auto cause = causeOf(*entry, *kind);
        // id is range-checked before it is narrowed to int32_t. time is taken as stored, not
        // worked out again from unix_ms.
        if (!unixMs || !time || !id || *id < INT32_MIN || *id > INT32_MAX || !name || on == nullptr || !on->is_bool() ||
            !cause)
            return makeError("unvollständiger Eintrag");
        out.push_back({*unixMs, std::move(*time), static_cast<int32_t>(*id), std::move(*name), on->get_bool(),
                       std::move(*cause)});
    }
    // Entries keep the file's order, and that order is taken to be newest first.
    return out;
}

}  // namespace relaisd
