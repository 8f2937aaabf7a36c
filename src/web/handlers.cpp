// The handlers of the web server.
#include <chrono>
#include <optional>

#include "core/file.h"
#include "http/headers.h"
#include "text/json_write.h"
#include "web/cross_site.h"
#include "web/history_json.h"
#include "web/live_data.h"
#include "web/login.h"
#include "web/page.h"
#include "web/query.h"
#include "web/router.h"
#include "web/server.h"
#include "web/sniff.h"
#include "web/status_json.h"

namespace relaisd {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kStreamFullRetryAfter = "10";  // seconds
constexpr std::size_t kJournalEntriesAtMost = 1000;  // the journal's ring holds no more

// The status document; when it cannot be written, a JSON error naming the
// channel. After a toggle that error carries the relay table too, so that a
// client sees the switch happened and does not retry it.
HttpResponse statusAnswer(const StatusResponse& doc, bool afterToggle) {
    Result<std::string> body = encodeStatusDocument(doc);
    if (!body) {
        // A voltage that is not finite has no JSON number; say which channel
        // instead of answering 200 with nothing.
        std::string error = "{\"error\":";
        appendJsonString(error, body.error().text);
        if (afterToggle) {
            error += ",\"relais\":";
            appendRelaisArray(error, doc.Relais);
        }
        error += "}\n";
        return HttpResponse{500, {{"Content-Type", kJsonType}}, std::move(error)};
    }
    return HttpResponse{200, {{"Content-Type", kJsonType}}, std::move(*body)};
}

}  // namespace

namespace {

PageTemplateCache indexTemplateCache;  // there is one Server in the process
RenderedPageCache indexPageCache;

// The page; without waiting (on the network thread) it is nothing when it
// would have to wait: for a parse of a changed file, or for the hardware
// lock held by a voltage read or a toggle.
std::optional<HttpResponse> indexPage(const Server& server, bool mayWait) {
    auto [version, buildDate] = server.versionFunc();

    // Read on every request, so an edit shows with the next one.
    Result<std::string> content = readWholeFile(indexTemplatePath);
    std::optional<Result<PageTemplate>> page;
    if (!content) {
        page = content.error();
    } else if (mayWait) {
        page = parsePageTemplate(indexTemplateCache, indexTemplatePath, *content);
    } else if (std::optional<PageTemplate> cached = cachedPageTemplate(indexTemplateCache, *content)) {
        page = std::move(*cached);
    } else {
        return std::nullopt;
    }
    if (!*page) {
        return HttpResponse{500,
                            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                            "Template nicht gefunden: " + page->error().text + "\n"};
    }

    StatusResponse data;  // the voltages stay 0: the page reads them from /api/status
    data.Names = server.getNamesFunc();
    if (mayWait) {
        data.Relais = server.getRelais();
    } else {
        std::optional<std::vector<RelaisData>> relais;
        if (server.tryGetRelais) relais = server.tryGetRelais();
        if (!relais) return std::nullopt;
        data.Relais = std::move(*relais);
    }
    data.Version = std::move(version);
    data.BuildDate = std::move(buildDate);
    // No Content-Type here: the server sniffs it from the page's first bytes.
    return HttpResponse{200, {}, renderPageKept(indexPageCache, **page, data)};
}

}  // namespace

HttpResponse Server::handleIndex(const HttpRequest&) const { return *indexPage(*this, true); }

HttpResponse Server::handleAPIStatus(const HttpRequest&) const {
    return statusAnswer(readStatusDocument(*this), false);
}

HttpResponse Server::handleAPIToggle(const HttpRequest& r, const std::optional<std::string>& user) const {
    auto id = parseRelayId(firstQueryValue(r.query, "id"));
    if (!id || !live) {
        if (id) toggleFunc(*id, webCause(addressOfPeer(r.peer), user));
        return statusAnswer(readStatusDocument(*this), true);
    }
    toggleFunc(*id, webCause(addressOfPeer(r.peer), user));
    // Every subscriber sees the toggle at once, with the same document.
    live->feed->noteToggle();
    const uint64_t basis = live->feed->toggles();
    const StatusReading status = readStatus(*this);
    HttpResponse answer = statusAnswer(status.document, true);
    if (answer.status == 200) live->feed->publish(answer.body, status.readings, basis);
    return answer;
}

HttpResponse Server::handleAPIEvents(const HttpRequest& r) const {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/event-stream"},
        {"Cache-Control", "no-cache"},
        {"X-Accel-Buffering", "no"},  // a proxy in front must pass each event on at once
    };
    if (r.method == "HEAD") return HttpResponse{200, std::move(headers), {}};
    std::shared_ptr<Subscription> subscriber = live ? live->feed->subscribe() : nullptr;
    if (!subscriber) {
        // Places free up only as viewers leave: a client should not ask again at once.
        return HttpResponse{503,
                            {{"Content-Type", "text/plain; charset=utf-8"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Retry-After", kStreamFullRetryAfter}},
                            "Zu viele Abonnenten des Ereignisstroms\n"};
    }
    auto stream = std::make_shared<StreamingBody>();
    stream->start = [subscriber](std::function<void()> wake) { subscriber->setWake(std::move(wake)); };
    stream->take = [subscriber] { return subscriber->take(); };
    return HttpResponse{200, std::move(headers), {}, std::move(stream)};
}

HttpResponse Server::handleAPIHistory(const HttpRequest&) const {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const HistoryView view = live ? live->history->view(now) : HistoryView{};
    return HttpResponse{200, {{"Content-Type", kJsonType}}, encodeHistory(view, now)};
}

HttpResponse Server::handleAPIAutomation(const HttpRequest&) const {
    return HttpResponse{200,
                        {{"Content-Type", kJsonType}},
                        automationJson ? automationJson() : std::string("{\"guards\":[],\"schedules\":null}\n")};
}

namespace {

HttpResponse textAnswer(int status, std::string text) {
    return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

HttpResponse Server::handleAPIJournal(const HttpRequest& r) const {
    std::size_t limit = kJournalEntriesAtMost;
    if (hasQueryKey(r.query, "limit")) {
        const std::optional<std::size_t> asked = parseLimit(firstQueryValue(r.query, "limit"), kJournalEntriesAtMost);
        if (!asked) return textAnswer(400, "Ungültiges limit: erlaubt sind ganze Zahlen von 1 bis 1000\n");
        limit = *asked;
    }
    return HttpResponse{200, {{"Content-Type", kJsonType}}, journalJson ? journalJson(limit) : "{\"entries\":[]}\n"};
}

namespace {

// Who the login admitted; without a login nobody in particular, who may switch.
struct Session {
    std::optional<std::string> user;
    bool maySwitch = true;
};

// "/api/session": lets the page show its switches read-only to a user who
// may not switch, without changing the status document.
HttpResponse sessionAnswer(const Session& session) {
    std::string body = "{\"user\":";
    if (session.user) {
        appendJsonString(body, *session.user);
    } else {
        body += "null";
    }
    body += session.maySwitch ? ",\"may_switch\":true}\n" : ",\"may_switch\":false}\n";
    return HttpResponse{200, {{"Content-Type", kJsonType}}, std::move(body)};
}

std::optional<HttpResponse> route(const Server& server, const HttpRequest& request, const Route& target,
                                  const Session& session, bool mayWait) {
    switch (target.kind) {
        case RouteKind::Status:  // five conversions under the hardware lock: always waits
            if (!mayWait) return std::nullopt;
            return server.handleAPIStatus(request);
        case RouteKind::Toggle:
            if (!mayWait) return std::nullopt;
            return server.handleAPIToggle(request, session.user);
        case RouteKind::Metrics:  // voltages: waits like the status document
            if (!mayWait) return std::nullopt;
            return server.handleMetrics(request);
        case RouteKind::Events:  // subscribing never waits; the events come later
            return server.handleAPIEvents(request);
        case RouteKind::History:  // encoding up to 150 KB: not on the network thread
            if (!mayWait) return std::nullopt;
            return server.handleAPIHistory(request);
        case RouteKind::Session: return sessionAnswer(session);
        case RouteKind::Automation:  // the guards' lock and whatever the schedules take: on a worker
            if (!mayWait) return std::nullopt;
            return server.handleAPIAutomation(request);
        case RouteKind::Journal:  // encoding up to 1000 entries: not on the network thread
            if (!mayWait) return std::nullopt;
            return server.handleAPIJournal(request);
        case RouteKind::Redirect:
            return HttpResponse{301, {{"Location", target.location}}, {}};
        case RouteKind::BadRequest:
            return textAnswer(400, "Ungültige Prozentkodierung im Pfad\n");
        case RouteKind::Index:
            break;
    }
    return indexPage(server, mayWait);
}

// Whether the request may go on: `refused` is the answer when not; `wait`
// when deciding needs a password hash run, which never happens on the
// network thread.
struct Access {
    bool wait = false;
    std::optional<HttpResponse> refused;
    Session session;
};

// Who may do what: a foreign page never switches; with a login configured,
// every path needs it and toggling needs "may_switch".
Access checkAccess(const HttpRequest& request, const Route& target, LoginGate* login, bool mayWait) {
    const bool toggle = target.kind == RouteKind::Toggle;
    if (toggle && isFromForeignPage(request))
        return {false, textAnswer(403, "Schalten von einer fremden Seite aus ist nicht erlaubt\n"), {}};
    if (login == nullptr) return {};
    const LoginOutcome outcome =
        login->check(addressOfPeer(request.peer), requestHeader(request, "Authorization"), LoginGate::Clock::now(), mayWait);
    switch (outcome.verdict) {
        case LoginVerdict::Admitted:
            if (toggle && !outcome.maySwitch)
                return {false, textAnswer(403, "Dieser Benutzer darf nicht schalten\n"), {}};
            return {false, std::nullopt, Session{outcome.user, outcome.maySwitch}};
        case LoginVerdict::NeedsHashing: return {true, std::nullopt, {}};
        case LoginVerdict::Refused: {
            HttpResponse answer = textAnswer(401, "Anmeldung erforderlich\n");
            answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"relaisd\", charset=\"UTF-8\"");
            return {false, std::move(answer), {}};
        }
        case LoginVerdict::BackOff: {
            const std::string seconds = std::to_string(outcome.retryAfter.count());
            HttpResponse answer =
                textAnswer(429, "Zu viele fehlgeschlagene Anmeldungen; erneut versuchen in " + seconds + " s\n");
            answer.headers.emplace_back("Retry-After", seconds);
            return {false, std::move(answer), {}};
        }
    }
    return {};
}

void addHeaderUnlessSet(HttpResponse& response, std::string_view name, std::string_view value) {
    if (!hasHeader(response, name)) response.headers.emplace_back(name, value);
}

std::optional<HttpResponse> answer(const Server& server, const HttpRequest& request, LoginGate* login, bool mayWait) {
    const Route target = routeRequest(request.path, request.query);
    Access access = checkAccess(request, target, login, mayWait);
    if (access.wait) return std::nullopt;
    std::optional<HttpResponse> response =
        access.refused ? std::move(access.refused) : route(server, request, target, access.session, mayWait);
    if (!response) return std::nullopt;
    if (!response->body.empty() && !hasHeader(*response, "Content-Type")) {
        response->headers.emplace_back("Content-Type", detectContentType(response->body));
    }
    // The page may not be framed (its switches would be a clickjacking
    // target); no answer is sniffed or tells other sites where it came from.
    if (target.kind == RouteKind::Index) {
        addHeaderUnlessSet(*response, "Content-Security-Policy", "frame-ancestors 'none'");
        addHeaderUnlessSet(*response, "X-Frame-Options", "DENY");
    }
    addHeaderUnlessSet(*response, "X-Content-Type-Options", "nosniff");
    addHeaderUnlessSet(*response, "Referrer-Policy", "no-referrer");
    return response;
}

}  // namespace

HttpResponse serveRequest(const Server& server, const HttpRequest& request, LoginGate* login) {
    return *answer(server, request, login, true);
}

std::optional<HttpResponse> serveRequestWithoutWaiting(const Server& server, const HttpRequest& request,
                                                       LoginGate* login) {
    return answer(server, request, login, false);
}

}  // namespace relaisd
