#include "web/server.h"

namespace relaisd {

Server NewServer(std::string port, std::function<double(int)> readVolt, std::function<void(int32_t)> toggle,
                 std::function<std::vector<RelaisData>()> getRelais,
                 std::function<std::pair<std::string, std::string>()> getVersion,
                 std::function<std::vector<std::string>()> getNames) {
    return Server{std::move(port), std::move(readVolt), std::move(toggle), std::move(getRelais),
                  std::move(getVersion), std::move(getNames)};
}

// Not built yet: the HTTPS server lands with the web work.
Error Server::Start(const std::string&, const std::string&) const {
    return makeError("HTTPS-Server noch nicht gebaut");
}

}  // namespace relaisd
