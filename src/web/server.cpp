#include "web/server.h"

#include <memory>

#include "http/listener.h"
#include "web/live_data.h"
#include "web/login.h"
#include "web/router.h"

namespace relaisd {

Server NewServer(std::string port, std::function<double(int)> readVolt, std::function<void(int32_t)> toggle,
                 std::function<std::vector<RelaisData>()> getRelais,
                 std::function<std::pair<std::string, std::string>()> getVersion,
                 std::function<std::vector<std::string>()> getNames) {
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
                  {},
                  {}};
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
        settings.answered = [counters = counters](const HttpRequest& request, int status) {
            counters->requests.count(routeRequest(request.path, request.query).kind, status);
        };
    }
    std::shared_ptr<LoginGate> login;
    if (!webUsers.empty()) login = std::make_shared<LoginGate>(webUsers);
    // The one Server lives until the process ends, so the handler may keep
    // a reference to it.
    return serveHttps(
        settings, [this, login](const HttpRequest& request) { return serveRequest(*this, request, login.get()); },
        [this, login](const HttpRequest& request) { return serveRequestWithoutWaiting(*this, request, login.get()); });
}

}  // namespace relaisd
