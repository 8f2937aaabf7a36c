// Transport-neutral request and response, shared by the HTTPS transport
// (HTTP/1.1 and HTTP/2) and the handlers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace relaisd {

struct HttpRequest {
    std::string method;   // "GET", "HEAD", ...
    std::string target;   // request target as sent: path, then "?" and query if any
    std::string path;     // target up to the first '?', still percent-encoded
    std::string query;    // after the first '?', without it; empty when none
    std::string host;
    std::string peer;     // the client, "127.0.0.1:53412" or "[::1]:53412"
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t bodyLength = 0;  // bytes of request body: counted, never kept (no handler reads one)
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as written
    std::string body;
};

}  // namespace relaisd
