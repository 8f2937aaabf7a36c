// The web server record and its start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "web/status_document.h"

namespace relaisd {

struct Server {
    std::string port;
    std::function<double(int)> readVoltFunc;
    std::function<void(int32_t)> toggleFunc;
    std::function<std::vector<RelaisData>()> getRelais;
    std::function<std::pair<std::string, std::string>()> versionFunc;
    std::function<std::vector<std::string>()> getNamesFunc;

    // Serves HTTPS on `port` until the server fails; returns that failure.
    Error Start(const std::string& certFile, const std::string& keyFile) const;
};

Server NewServer(std::string port,
                 std::function<double(int)> readVolt,
                 std::function<void(int32_t)> toggle,
                 std::function<std::vector<RelaisData>()> getRelais,
                 std::function<std::pair<std::string, std::string>()> getVersion,
                 std::function<std::vector<std::string>()> getNames);

}  // namespace relaisd
