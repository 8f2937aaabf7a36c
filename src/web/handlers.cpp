// The three handlers of the web server.
#include <algorithm>
#include <cctype>

#include "web/page.h"
#include "web/router.h"
#include "web/sniff.h"
#include "web/query.h"
#include "web/server.h"
#include "web/status_json.h"

namespace relaisd {
namespace {

constexpr const char* jsonType = "application/json";

}  // namespace

HttpResponse Server::handleIndex(const HttpRequest&) const {
    auto [version, buildDate] = versionFunc();

    Result<PageTemplate> page = loadPageTemplate(indexTemplatePath);
    if (!page) {
        return HttpResponse{500,
                            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                            "Template nicht gefunden: " + page.error().text + "\n"};
    }

    StatusResponse data;  // the voltages stay 0: the page reads them from /api/status
    data.Names = getNamesFunc();
    data.Relais = getRelais();
    data.Version = std::move(version);
    data.BuildDate = std::move(buildDate);
    // No Content-Type here: the server sniffs it from the page's first bytes.
    return HttpResponse{200, {}, renderPage(*page, data)};
}

HttpResponse Server::handleAPIStatus(const HttpRequest&) const {
    auto [version, buildDate] = versionFunc();
    StatusResponse doc;
    doc.V1 = readVoltFunc(0);
    doc.V2 = readVoltFunc(1);
    doc.V3 = readVoltFunc(2);
    doc.V4 = readVoltFunc(3);
    doc.V5 = readVoltFunc(4);
    doc.Names = getNamesFunc();
    doc.Relais = getRelais();
    doc.Version = std::move(version);
    doc.BuildDate = std::move(buildDate);

    Result<std::string> body = encodeStatusDocument(doc);
    if (!body) {
        // A voltage that is not finite has no JSON number; say which channel
        // instead of answering 200 with nothing.
        std::string error = "{\"error\":";
        appendJsonString(error, body.error().text);
        error += "}\n";
        return HttpResponse{500, {{"Content-Type", jsonType}}, std::move(error)};
    }
    return HttpResponse{200, {{"Content-Type", jsonType}}, std::move(*body)};
}

HttpResponse Server::handleAPIToggle(const HttpRequest& r) const {
    if (auto id = parseRelayId(firstQueryValue(r.query, "id"))) toggleFunc(*id);
    return handleAPIStatus(r);
}

namespace {

bool hasHeader(const HttpResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

HttpResponse route(const Server& server, const HttpRequest& request) {
    const Route target = routeRequest(request.path, request.query);
    switch (target.kind) {
        case RouteKind::Status:
            return server.handleAPIStatus(request);
        case RouteKind::Toggle:
            return server.handleAPIToggle(request);
        case RouteKind::Redirect:
            return HttpResponse{301, {{"Location", target.location}}, {}};
        case RouteKind::BadRequest:
            return HttpResponse{400,
                                {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                                "Ungültige Prozentkodierung im Pfad\n"};
        case RouteKind::Index:
            break;
    }
    return server.handleIndex(request);
}

}  // namespace

HttpResponse serveRequest(const Server& server, const HttpRequest& request) {
    HttpResponse response = route(server, request);
    if (!response.body.empty() && !hasHeader(response, "Content-Type")) {
        response.headers.emplace_back("Content-Type", detectContentType(response.body));
    }
    return response;
}

}  // namespace relaisd
