// What the HTTPS listener hands to the HTTP/1.1 and HTTP/2 sessions: one
// TLS connection after its handshake, the shared server context, and the
// run of a handler on the worker pool. Everything here is touched only on
// the network thread, except where a comment says otherwise.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_types.h"
#include "web/https_server.h"
#include "web/tls_socket.h"
#include "web/worker_pool.h"

namespace relaisd {

using TlsStream = TlsSocket;

// Shared by every connection of one serveHttps call, which outlives them all.
struct ServerContext {
    boost::asio::io_context& io;
    const HttpsSettings& settings;
    RequestHandler handler;
    WorkerPool& pool;
    std::atomic<std::size_t> openConnections{0};
    ImmediateHandler immediate;           // may be empty
    WorkerPool* handshakePool = nullptr;  // none: handshakes on the network thread
};

// One accepted connection; counted in openConnections while it lives.
struct Connection {
    Connection(std::shared_ptr<ServerContext> context, boost::asio::ip::tcp::socket socket,
               boost::asio::ssl::context& tls, std::string peerAddress);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Cancels every pending operation and timer. While a handshake thread
    // uses the connection (offThread) the socket stays open until the
    // call is back on the network thread, which then closes it.
    void close();

    std::shared_ptr<ServerContext> keepContext;  // a connection may outlive serveHttps' return
    ServerContext& ctx;
    TlsStream stream;
    boost::asio::steady_timer readTimer;   // handshake, request read, idle keep-alive
    boost::asio::steady_timer writeTimer;  // a write the client does not take in time
    std::string peer;                      // "127.0.0.1:53412", "[::1]:53412"
    bool offThread = false;                // an OpenSSL call of the handshake runs on a handshake thread
    bool closeWanted = false;              // close() came while offThread
};

// Arms the timer; onExpire runs on the network thread if it is not re-armed
// or cancelled first. Nothing runs while no timer is armed.
void armTimer(boost::asio::steady_timer& timer, std::chrono::milliseconds after, std::function<void()> onExpire);

// Answers through the immediate handler when it can answer at once, else
// runs the handler on the worker pool; hands the response to done on the
// network thread, never inside this call. A full pool answers 503 and a
// throwing handler 500.
void runHandler(ServerContext& ctx, HttpRequest request, std::function<void(HttpResponse)> done);

// Shuts down our sending side, then reads and drops the raw bytes the
// client still sends, until it closes or the timer the caller armed closes
// the connection. A socket closed with unread input sends a reset, which
// wipes out an answer the client has not read yet. Bounded by time alone: a
// byte limit cuts off a client that is still pushing a refused upload, and
// how far it got before reading the answer depends only on scheduling.
void drainThenClose(std::shared_ptr<Connection> connection);

// A short plain-text answer of the transport itself (400, 413, 431, 500, 503).
HttpResponse plainResponse(int status);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string httpDate();

// Splits a request target into path and query; an absolute-form target
// ("https://host/path?q") gives its path and, through host, its authority.
void splitTarget(HttpRequest& request);

// True for header names a handler may not set itself: the transport frames
// the body and manages the connection.
bool isFramingHeader(std::string_view name);

// Serve one connection after its handshake, until it closes.
void serveHttp1(std::shared_ptr<Connection> connection);
void serveHttp2(std::shared_ptr<Connection> connection);

}  // namespace relaisd
