// Small pieces both HTTP versions share: the connection record, timers, the
// handler run on the worker pool and the transport's own answers.
#include <boost/asio/post.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

#include "web/http_headers.h"
#include "web/https_connection.h"
#include "web/latency_probe.h"

namespace relaisd {

// keepContext is declared before ctx, so it is set first and ctx can refer into the context it
// keeps alive.
Connection::Connection(std::shared_ptr<ServerContext> context, boost::asio::ip::tcp::socket socket,
                       boost::asio::ssl::context& tls, std::string peerAddress)
    : keepContext(std::move(context)),
      ctx(*keepContext),
      stream(std::move(socket), tls),
      readTimer(ctx.io),
      writeTimer(ctx.io),
      peer(std::move(peerAddress)) {
    // Paired with the destructor's decrement, so openConnections counts the Connection objects
    // that still exist, not open sockets.
    ++ctx.openConnections;
}

Connection::~Connection() { --ctx.openConnections; }

// Cancelled waits complete with an error, which armTimer's wrapper ignores, so no expiry runs
// after close; shutdown and close errors are ignored because the peer may already have gone.
void Connection::close() {
    readTimer.cancel();
    writeTimer.cancel();
    if (offThread) {
        closeWanted = true;  // the descriptor may not change under the handshake thread
        return;
    }
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
}

// Re-arming the same timer cancels the earlier wait, so only the most recent onExpire can ever
// run.
void armTimer(boost::asio::steady_timer& timer, std::chrono::milliseconds after, std::function<void()> onExpire) {
    timer.expires_after(after);  // cancels an earlier wait
    timer.async_wait([onExpire = std::move(onExpire)](const boost::system::error_code& ec) {
        if (!ec) onExpire();
    });
}

void runHandler(ServerContext& ctx, HttpRequest request, std::function<void(HttpResponse)> done) {
    latencyProbe(Probe::queued);
    // The immediate handler runs here on the caller's thread; when it returns nothing, the request
    // goes on to the worker pool, and when it throws, the answer is 500.
    if (ctx.immediate) {
        std::optional<HttpResponse> now;
        try {
            now = ctx.immediate(request);
        } catch (...) {
            now = plainResponse(500);
        }
        if (now) {
            // Same thread: queued behind what the loop has ready, no wake-up.
            boost::asio::post(ctx.io, [done = std::move(done), response = std::move(*now)]() mutable {
                latencyProbe(Probe::backOnLoop);
                done(std::move(response));
            });
            return;
        }
    }
    // The task gives its reference to the connection away with the answer,
    // so the connection is always released on the network thread.
    std::function<void()> task = [&ctx, request = std::move(request), done]() mutable {
        latencyProbe(Probe::workerStarted);
        HttpResponse response;
        try {
            response = ctx.handler(request);
        } catch (const std::exception&) {
            response = plainResponse(500);
        } catch (...) {
            response = plainResponse(500);
        }
        latencyProbe(Probe::handlerDone);
        boost::asio::post(ctx.io, [done = std::move(done), response = std::move(response)]() mutable {
            latencyProbe(Probe::backOnLoop);
            done(std::move(response));
        });
    };
    // A refused task is never run, so its copy of done goes unused and the busy answer reaches the
    // caller through the network thread like any other.
    if (!ctx.pool.tryPost(task)) {
        boost::asio::post(ctx.io, [done] { done(plainResponse(503)); });
    }
}

namespace {

// Reads the TCP socket beneath TLS, so the bytes are discarded without decryption; each handler
// starts the next read and holds the connection and the one 16 KiB buffer until a read fails.
void drainInto(std::shared_ptr<Connection> connection, std::shared_ptr<std::array<char, 16384>> scratch) {
    connection->stream.next_layer().async_read_some(
        boost::asio::buffer(*scratch), [connection, scratch](const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                // End of stream from the client, or the cancellation that close() causes, ends the
                // drain and closes the socket.
                connection->close();
                return;
            }
            drainInto(connection, scratch);
        });
}

}  // namespace

void drainThenClose(std::shared_ptr<Connection> connection) {
    boost::system::error_code ignored;
    // Shuts down only the sending side of the TCP socket, so the client sees the end of the answer
    // while its remaining input can still be read.
    connection->stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    drainInto(std::move(connection), std::make_shared<std::array<char, 16384>>());
}

// A code not listed gives an empty phrase, so plainResponse(418) has the body "418 \n".
std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

HttpResponse plainResponse(int status) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"}};
    // For example, 404 gives the body "404 Not Found\n".
    response.body = std::to_string(status) + " " + std::string(statusText(status)) + "\n";
    return response;
}

std::string httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The reentrant gmtime_r is used because handlers on other threads may format dates at the
    // same time.
    gmtime_r(&now, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

void splitTarget(HttpRequest& request) {
    std::string_view target = request.target;
    for (std::string_view scheme : {"https://", "http://"}) {
        if (target.size() > scheme.size() && target.substr(0, scheme.size()) == scheme) {
            std::string_view rest = target.substr(scheme.size());
            std::size_t slash = rest.find_first_of("/?");
            std::string_view authority = rest.substr(0, slash);
            if (request.host.empty()) request.host = std::string(authority);
            target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    request.query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
    // An empty path, as from the target "?x=1" or an empty target, becomes "/".
    if (request.path.empty() && target.substr(0, 1) != "*") {
        // g++ 12 at -O3 takes this one-character assignment for an
        // overlapping copy of 2^63 bytes (GCC bug 105329); nothing overlaps.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        request.path = "/";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
}

// Whole names compared without regard to case: "Content-Length" and "TE" match, while
// "Content-Type" does not.
bool isFramingHeader(std::string_view name) {
    auto equals = [name](std::string_view other) { return equalsIgnoringCase(name, other); };
    return equals("content-length") || equals("transfer-encoding") || equals("connection") ||
           equals("keep-alive") || equals("upgrade") || equals("proxy-connection") || equals("te");
}

}  // namespace relaisd
