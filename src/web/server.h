// The web server record, its start, and the handlers bound to it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "http/message.h"
#include "relays/switch_cause.h"
#include "web/metrics_text.h"
#include "web/status_document.h"
#include "web/web_counters.h"

namespace relaisd {

struct LiveData;
struct Logins;
struct ServerCertificate;

struct Server {
    std::string port;
    std::function<double(int)> readVoltFunc;
    // Toggles relay N; the cause names the client and the user logged in.
    std::function<void(int32_t, const SwitchCause&)> toggleFunc;
    std::function<std::vector<RelaisData>()> getRelais;
    std::function<std::pair<std::string, std::string>()> versionFunc;
    std::function<std::vector<std::string>()> getNamesFunc;
    // The relay snapshot only if the hardware lock is free at once, else
    // nothing; lets the page be answered without a hop to a worker. Unset:
    // the page always runs on a worker.
    std::function<std::optional<std::vector<RelaisData>>()> tryGetRelais;
    // Logins ("web_users"); empty: every client may do everything. Set
    // after NewServer, before Start, by a caller that never changes them;
    // the daemon puts them in `logins`, which a reload replaces.
    std::vector<WebUser> webUsers;
    // For the service manager, run on the network thread: once the server
    // listens, and every keepAliveInterval while it serves (0: never).
    std::function<void()> onListening;
    std::chrono::microseconds keepAliveInterval{0};
    std::function<void()> keepAlive;
    // /metrics: one round of the five voltages, each nothing when its read
    // failed. Unset: the five through readVoltFunc.
    std::function<std::array<std::optional<double>, 5>()> voltageRound;
    // Counted while serving, shown by /metrics; NewServer makes them.
    std::shared_ptr<WebCounters> counters;
    // History and event stream, shared by every viewer (web/live_data.h).
    // NewServer sets it up with a sampling interval of 1 s and no state file.
    std::shared_ptr<LiveData> live = nullptr;
    // The sampler's round (set before the live data is made): the same
    // reads, but a run of failures is told once rather than by each read.
    // Unset: voltageRound.
    std::function<std::array<std::optional<double>, 5>()> samplerRound;
    // What a reload swaps while the server runs, shared by every copy of
    // this record; NewServer makes them.
    std::shared_ptr<Logins> logins;
    std::shared_ptr<ServerCertificate> certificate;
    // /metrics: when the process started (process_start_time_seconds; unset:
    // not shown), and the families of parts beyond the web (the MQTT link).
    std::optional<std::chrono::system_clock::time_point> startedAt;
    std::function<std::vector<MetricFamily>()> moreMetrics;
    // "/api/automation" and the stream's "guards" event: the whole document
    // (final line feed included). Unset: no guards, no schedules.
    std::function<std::string()> automationJson;
    // The switching journal with at most `limit` entries, newest first (its
    // whole document, final line feed included); the stream's "journal"
    // event carries the 10 newest. Unset: no journal.
    std::function<std::string(std::size_t limit)> journalJson;

    // Serves HTTPS on `port` until the server fails; returns that failure.
    Error Start(const std::string& certFile, const std::string& keyFile) const;

    // Every path that is not an API path: the page template
    // "web/static/index.html", read for each request and run; parsed
    // unless its bytes are those of the last successful parse.
    HttpResponse handleIndex(const HttpRequest& r) const;
    // "/api/status": the status document.
    HttpResponse handleAPIStatus(const HttpRequest& r) const;
    // "/api/toggle?id=N": toggles relay N when N is a valid ID, then answers
    // with the status document. `user`: who the login admitted, if anyone.
    HttpResponse handleAPIToggle(const HttpRequest& r, const std::optional<std::string>& user = std::nullopt) const;
    // "/metrics": voltages, relays, requests, connections and the build in
    // the Prometheus text format.
    HttpResponse handleMetrics(const HttpRequest& r) const;
    // "/api/events": the status document as Server-Sent Events, one each
    // sampling round and one after every toggle.
    HttpResponse handleAPIEvents(const HttpRequest& r) const;
    // "/api/history": the recent past of the voltages as JSON.
    HttpResponse handleAPIHistory(const HttpRequest& r) const;
    // "/api/automation": the guards and the next schedule as JSON.
    HttpResponse handleAPIAutomation(const HttpRequest& r) const;
    // "/api/journal?limit=N": the latest relay changes with their causes.
    HttpResponse handleAPIJournal(const HttpRequest& r) const;
};

Server NewServer(std::string port, std::function<double(int)> readVolt,
                 std::function<void(int32_t, const SwitchCause&)> toggle,
                 std::function<std::vector<RelaisData>()> getRelais,
                 std::function<std::pair<std::string, std::string>()> getVersion,
                 std::function<std::vector<std::string>()> getNames);

class LoginGate;

// The whole request handling of the server: routing (with redirects of
// non-canonical paths); a toggle from a foreign page refused (403); with a
// login gate, its check on every path; the handler; then a sniffed
// Content-Type for a non-empty body that has none, and the headers that
// keep browsers from framing the page, sniffing answers or sending a
// referrer elsewhere.
HttpResponse serveRequest(const Server& server, const HttpRequest& request, LoginGate* login = nullptr);

// The same answer when it can be given without waiting: no hardware lock
// held by another thread, no voltage read or toggle, no template parse, no
// password hash to run. Nothing otherwise; then serveRequest gives it on a
// worker.
std::optional<HttpResponse> serveRequestWithoutWaiting(const Server& server, const HttpRequest& request,
                                                       LoginGate* login = nullptr);

}  // namespace relaisd
