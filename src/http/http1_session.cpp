#include "http/http1_session.h"

#include <string_view>

namespace relaisd {
namespace http1_detail {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The last coding of a Transfer-Encoding list given over any number of
// field lines; chunked anywhere but last is a fault of its own.
bool endsInChunkedOnly(const RequestParser::value_type& head) {
    namespace http = boost::beast::http;
    std::string_view last;
    bool chunkedEarlier = false;
    auto [first, end] = head.equal_range(http::field::transfer_encoding);
    for (auto field = first; field != end; ++field) {
        std::string_view list = field->value();
        for (;;) {
            std::size_t comma = list.find(',');
            std::string_view coding = trimmed(list.substr(0, comma));
            // A parameter (";q=...") belongs to its coding.
            std::string_view name = trimmed(coding.substr(0, coding.find(';')));
            if (!name.empty()) {
                if (equalsIgnoringCase(last, "chunked")) chunkedEarlier = true;
                last = name;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return !chunkedEarlier && equalsIgnoringCase(last, "chunked");
}

}  // namespace

int framingFault(const RequestParser& parser) {
    namespace http = boost::beast::http;
    const auto& head = parser.get();
    auto hosts = head.count(http::field::host);
    if (hosts > 1 || (head.version() >= 11 && hosts == 0)) return 400;
    if (head.count(http::field::transfer_encoding) > 0) {
        if (head.version() < 11 || !endsInChunkedOnly(head) || !parser.chunked()) return 400;
    }
    return 0;
}

}  // namespace http1_detail

template void serveHttp1<TlsSocket>(std::shared_ptr<Connection>);

}  // namespace relaisd
