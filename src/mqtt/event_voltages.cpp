/*
 * Rejoins the data lines of one server-sent event into a document and reads v1 to v5 from it with
 * the same checks as voltagesFromDocument.
 */
#include "mqtt/event_voltages.h"

#include <boost/json.hpp>
#include <string>

namespace relaisd {

std::optional<std::array<double, 5>> voltagesFromEvent(std::string_view event) {
    // Data lines joined by line feeds make the document again.
    std::string document;
    std::size_t start = 0;
    while (start < event.size()) {
        std::size_t end = event.find('\n', start);
        if (end == std::string_view::npos) end = event.size();
        const std::string_view line = event.substr(start, end - start);
        // Only lines starting with "data: ", space included, count; comment, event and id lines
        // are skipped, so a keep-alive gives an empty document.
        if (line.starts_with("data: ")) {
            // Two data lines "data: {" and "data: }" give "{", a line feed and "}".
            if (!document.empty()) document += '\n';
            document.append(line.substr(6));
        }
        start = end + 1;
    }
    if (document.empty()) return std::nullopt;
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
