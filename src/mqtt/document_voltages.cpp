/*
 * Parses a status document with Boost.JSON and returns v1 to v5 as doubles; a parse error, a
 * non-object, or any key missing or not a number gives nothing, and other keys are ignored.
 */
#include "mqtt/document_voltages.h"

#include <boost/json.hpp>

namespace relaisd {

std::optional<std::array<double, 5>> voltagesFromDocument(std::string_view document) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(document, ec);
    if (ec || !parsed.is_object()) return std::nullopt;
    const boost::json::object& doc = parsed.get_object();
    std::array<double, 5> volts{};
    const char* keys[] = {"v1", "v2", "v3", "v4", "v5"};
    for (int ch = 0; ch < 5; ++ch) {
        const boost::json::value* v = doc.if_contains(keys[ch]);
        if (!v || !v->is_number()) return std::nullopt;
        volts[ch] = v->to_number<double>(ec);
        if (ec) return std::nullopt;
    }
    return volts;
}

}  // namespace relaisd
