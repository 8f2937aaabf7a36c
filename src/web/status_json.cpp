/*
 * Writes the status document as compact JSON by hand, with keys v1 to v5, names, relais, version
 * and build_date in that fixed order. Strings go through appendJsonString and numbers through
 * formatJsonNumber.
 */
#include "web/status_json.h"

#include <array>
#include <cmath>

#include "text/json_write.h"

namespace relaisd {

namespace {

// The key is not escaped, so only literal keys without quotes or backslashes may be passed.
void appendKey(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

}  // namespace

// An empty list gives "[]"; a comma goes before every element but the first, so two relays give
// [{...},{...}].
void appendRelaisArray(std::string& out, const std::vector<RelaisData>& relais) {
    out += '[';
    for (size_t i = 0; i < relais.size(); ++i) {
        const RelaisData& r = relais[i];
        if (i > 0) out += ',';
        out += '{';
        appendKey(out, "id");
        out += std::to_string(r.ID);
        out += ',';
        appendKey(out, "name");
        appendJsonString(out, r.Name);
        out += ',';
        appendKey(out, "state");
        out += r.State ? "true" : "false";
        out += '}';
    }
    out += ']';
}

// All five voltages are checked before any text is built, so a NaN or infinity yields only the
// error. For example, an infinite V3 names channel 2, since channels count from 0.
Result<std::string> encodeStatusDocument(const StatusResponse& doc) {
    const std::array<double, 5> volts{doc.V1, doc.V2, doc.V3, doc.V4, doc.V5};
    for (size_t ch = 0; ch < volts.size(); ++ch) {
        if (!std::isfinite(volts[ch])) {
            return makeError("Spannung von Kanal " + std::to_string(ch) + " ist nicht endlich");
        }
    }

    static constexpr std::array<const char*, 5> kVoltKeys{"v1", "v2", "v3", "v4", "v5"};
    std::string out = "{";
    for (size_t ch = 0; ch < volts.size(); ++ch) {
        appendKey(out, kVoltKeys[ch]);
        out += formatJsonNumber(volts[ch]);
        // A trailing comma after every voltage is right because "names" always follows.
        out += ',';
    }
    appendKey(out, "names");
    out += '[';
    for (size_t i = 0; i < doc.Names.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, doc.Names[i]);
    }
    out += "],";
    appendKey(out, "relais");
    appendRelaisArray(out, doc.Relais);
    out += ',';
    appendKey(out, "version");
    appendJsonString(out, doc.Version);
    out += ',';
    appendKey(out, "build_date");
    appendJsonString(out, doc.BuildDate);
    out += "}\n";
    return out;
}

}  // namespace relaisd
