/*
 * Builds the web server record from the daemon's callbacks and starts HTTPS serving with it.
 * NewServer fills the callback fields and creates the counters, login store and certificate
 * holder. It then attaches live data sampled every 1000 ms. Start copies the record's settings
 * into the listener, wires request counting and loads configured logins. It then hands serveHttps
 * two handlers: one that may block and one that answers only when nothing would wait.
 */
#include "web/server.h"

#include <memory>

#include "http/listener.h"
#include "http/tls_context.h"
#include "web/live_data.h"
#include "web/login.h"
#include "web/router.h"

namespace relaisd {

Server NewServer(std::string port, std::function<double(int)> readVolt,
                 std::function<void(int32_t, const SwitchCause&)> toggle,
                 std::function<std::vector<RelaisData>()> getRelais,
                 std::function<std::pair<std::string, std::string>()> getVersion,
                 std::function<std::vector<std::string>()> getNames) {
    // Aggregate initialization follows the field order of Server. The empty braces leave
    // tryGetRelais, webUsers, onListening, keepAliveInterval, keepAlive, voltageRound,
    // samplerRound, startedAt, moreMetrics, automationJson and journalJson unset, so reordering
    // the fields in the header must be mirrored here.
    Server server{std::move(port),
                  std::move(readVolt),
                  std::move(toggle),
                  std::move(getRelais),
                  std::move(getVersion),
                  std::move(getNames),
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  std::make_shared<WebCounters>(),
                  nullptr,
                  {},
                  std::make_shared<Logins>(),
                  std::make_shared<ServerCertificate>(),
                  {},
                  {},
                  {},
                  {}};
    // makeLiveData receives the record itself, so it is called only once every other field is in
    // place.
    server.live = makeLiveData(server, std::chrono::milliseconds(1000), std::make_shared<History>(1000));
    return server;
}

Error Server::Start(const std::string& certFile, const std::string& keyFile) const {
    HttpsSettings settings;
    settings.listenAddress = port;
    settings.certFile = certFile;
    settings.keyFile = keyFile;
    settings.onListening = onListening;
    settings.keepAliveInterval = keepAliveInterval;
    settings.keepAlive = keepAlive;
    if (counters) {
        settings.counters = &counters->transport;
        // The lambda holds its own copy of the shared_ptr, so the counters stay alive as long as
        // the listener keeps the callback, independent of this Server copy.
        settings.answered = [counters = counters](const HttpRequest& request, int status) {
            counters->requests.count(routeRequest(request.path, request.query).kind, status);
        };
    }
    settings.certificate = certificate;
    // Only a non-empty webUsers replaces the login store; an empty list leaves whatever `logins`
    // already holds.
    if (!webUsers.empty()) replaceLogins(*logins, webUsers);
    // The one Server lives until the process ends, so the handler may keep
    // a reference to it. Each request holds the gate in force as it begins.
    return serveHttps(
        settings,
        [this](const HttpRequest& request) {
            // The gate is taken as a shared_ptr at request start, so a reload swapping it
            // meanwhile cannot free it under this request.
            const std::shared_ptr<LoginGate> login = currentLoginGate(*logins);
            return serveRequest(*this, request, login.get());
        },
        [this](const HttpRequest& request) {
            const std::shared_ptr<LoginGate> login = currentLoginGate(*logins);
            return serveRequestWithoutWaiting(*this, request, login.get());
        });
}

}  // namespace relaisd
