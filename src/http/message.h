// Transport-neutral request and response, shared by the HTTPS transport
// (HTTP/1.1 and HTTP/2) and the handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace relaisd {

struct HttpRequest {
    std::string method;  // "GET", "HEAD", ...
    std::string target;  // request target as sent: path, then "?" and query if any
    std::string path;    // target up to the first '?', still percent-encoded
    std::string query;   // after the first '?', without it; empty when none
    std::string host;
    std::string peer;  // the client, "127.0.0.1:53412" or "[::1]:53412"
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t bodyLength = 0;  // bytes of request body: counted, never kept (no handler reads one)
};

// The body of an answer that stays open (an event stream): after the head
// the transport sends whatever take() gives, each time wake says there is
// something, until the client leaves. Dropping it ends what feeds it.
struct StreamingBody {
    // Called once on the network thread before the first take(); the
    // function it gets may be called from any thread.
    std::function<void(std::function<void()> wake)> start;
    // Network thread only; empty when there is nothing to send now.
    std::function<std::string()> take;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as written
    std::string body;
    std::shared_ptr<StreamingBody> stream = nullptr;  // when set (status 200), it is the body and `body` is not sent
};

}  // namespace relaisd
