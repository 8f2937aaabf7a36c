// "/metrics": the board and the web side in the Prometheus text format.
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "web/live_data.h"
#include "web/metrics_text.h"
#include "web/server.h"

namespace relaisd {

// Gives the "route" label value for each RouteKind, with BadRequest as "bad_path". A value that
// matches no enumerator falls through to "other". addWebCounters calls this with a counter row
// index cast to RouteKind.
std::string_view routeLabel(RouteKind route) {
    switch (route) {
        case RouteKind::Index: return "page";
        case RouteKind::Status: return "status";
        case RouteKind::Toggle: return "toggle";
        case RouteKind::Events: return "events";
        case RouteKind::History: return "history";
        case RouteKind::Metrics: return "metrics";
        case RouteKind::Session: return "session";
        case RouteKind::Automation: return "automation";
        case RouteKind::Journal: return "journal";
        case RouteKind::Redirect: return "redirect";
        case RouteKind::BadRequest: return "bad_path";
    }
    return "other";
}

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// A failed read or a value that is no number has no sample: a made-up 0
// would look like a real reading. relaisd_voltage_valid says which.
void addVoltages(const Server& server, std::vector<MetricFamily>& families) {
    const VoltageReadings volts = latestOrFreshVoltages(server);
    const std::vector<std::string> names = server.getNamesFunc();
    MetricFamily voltage{"relaisd_voltage_volts", "Scaled voltage of each channel.", MetricType::Gauge, {}};
    MetricFamily valid{
        "relaisd_voltage_valid",
        "1 when the channel's last read gave a finite voltage, 0 when it failed (then no voltage sample).",
        MetricType::Gauge,
        {}};
    for (std::size_t i = 0; i < volts.size(); ++i) {
        // Channels are numbered from 1, so index 0 gets channel "1". A channel past the end of the
        // names list gets an empty name label.
        Labels labels{{"channel", std::to_string(i + 1)}, {"name", i < names.size() ? names[i] : std::string()}};
        // A reading of NaN or infinity counts the same as a failed read: there is no voltage
        // sample, and valid is 0.
        const bool ok = volts[i] && std::isfinite(*volts[i]);
        if (ok) voltage.samples.push_back({labels, *volts[i]});
        // The labels are moved only here, after the voltage sample has copied them.
        valid.samples.push_back({std::move(labels), ok ? 1.0 : 0.0});
    }
    families.push_back(std::move(voltage));
    families.push_back(std::move(valid));
}

// Relay 1 is the main switch. A relay listed twice with the same ID and
// name appears once, as its first entry: two equal series are invalid.
void addRelays(const Server& server, std::vector<MetricFamily>& families) {
    MetricFamily on{"relaisd_relay_on", "1 when the relay is on (relay 1: the main switch).", MetricType::Gauge, {}};
    // The key is the (ID, name) pair. The same ID under two different names still gives two
    // series.
    std::set<std::pair<int32_t, std::string>> seen;
    for (const RelaisData& relay : server.getRelais()) {
        // emplace's second is false for a pair already seen, so later copies are skipped.
        if (!seen.emplace(relay.ID, relay.Name).second) continue;
        on.samples.push_back({{{"id", std::to_string(relay.ID)}, {"name", relay.Name}}, relay.State ? 1.0 : 0.0});
    }
    families.push_back(std::move(on));
}

void addWebCounters(const WebCounters& counters, std::vector<MetricFamily>& families) {
    MetricFamily requests{
        "relaisd_http_requests_total", "Answered requests by route and status code.", MetricType::Counter, {}};
    // Every route row and status column is visited. The code label is firstStatus plus the column,
    // so column 0 is firstStatus itself.
    for (int route = 0; route < RequestCounters::routes; ++route) {
        for (int column = 0; column < RequestCounters::statuses; ++column) {
            // Each counter is loaded on its own with relaxed order. The families are therefore not
            // one snapshot taken across all counters.
            const std::uint64_t n =
                counters.requests.byRouteAndStatus[static_cast<std::size_t>(route)][static_cast<std::size_t>(column)]
                    .load(std::memory_order_relaxed);
            // Zero cells are left out, so only route and code pairs that have been answered
            // appear.
            if (n == 0) continue;
            // Casting the row index to RouteKind depends on the rows following the enum order.
            requests.samples.push_back({{{"route", std::string(routeLabel(static_cast<RouteKind>(route)))},
                                         {"code", std::to_string(RequestCounters::firstStatus + column)}},
                                        static_cast<double>(n)});
        }
    }
    families.push_back(std::move(requests));

    const TransportCounters& transport = counters.transport;
    families.push_back({"relaisd_tls_handshake_failures_total",
                        "Connections that ended before their TLS handshake finished (including plain HTTP).",
                        MetricType::Counter,
                        {{{}, static_cast<double>(transport.handshakeFailures.load(std::memory_order_relaxed))}}});
    // The three connection gauges are read one after another. They can disagree with each other by
    // a connection moving between states in between.
    families.push_back({"relaisd_open_connections",
                        "Open connections by protocol (handshake: TLS not finished yet).",
                        MetricType::Gauge,
                        {{{{"protocol", "handshake"}}, static_cast<double>(transport.openHandshaking.load())},
                         {{{"protocol", "http/1.1"}}, static_cast<double>(transport.openHttp1.load())},
                         {{{"protocol", "h2"}}, static_cast<double>(transport.openHttp2.load())}}});
    families.push_back({"relaisd_refused_connections_total",
                        "Connections turned away at the connection limits.",
                        MetricType::Counter,
                        {{{}, static_cast<double>(transport.refusedConnections.load(std::memory_order_relaxed))}}});
}

}  // namespace

// Builds the families in a fixed order: build info, start time when known, voltages, relays, web
// counters when present, event-stream subscribers when a live feed exists, then the extra families
// from moreMetrics. All of it is encoded into one 200 reply, and the request itself is not read.
HttpResponse Server::handleMetrics(const HttpRequest&) const {
    std::vector<MetricFamily> families;
    auto [version, buildDate] = versionFunc();
    families.push_back({"relaisd_build_info",
                        "Version and build date of the running daemon (always 1).",
                        MetricType::Gauge,
                        {{{{"version", std::move(version)}, {"build_date", std::move(buildDate)}}, 1.0}}});
    if (startedAt) {
        // A double duration keeps the fraction of a second.
        const std::chrono::duration<double> since = startedAt->time_since_epoch();
        families.push_back({"process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge,
                            {{{}, since.count()}}});
    }
    addVoltages(*this, families);
    addRelays(*this, families);
    // Without counters, none of the HTTP request or connection families appear.
    if (counters) addWebCounters(*counters, families);
    if (live && live->feed) {
        families.push_back({"relaisd_event_stream_subscribers",
                            "Open subscriptions of the event stream (/api/events).",
                            MetricType::Gauge,
                            {{{}, static_cast<double>(live->feed->subscribers())}}});
    }
    if (moreMetrics) {
        // The extra families are moved in last, after all the built-in ones.
        for (MetricFamily& family : moreMetrics()) families.push_back(std::move(family));
    }
    return HttpResponse{200, {{"Content-Type", std::string(metricsContentType)}}, encodeMetrics(families)};
}

}  // namespace relaisd
