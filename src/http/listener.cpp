// The HTTPS listener: listen address, certificate pair, the accept loop, and
// each connection's first steps (plain-HTTP check, TLS handshake, ALPN) up
// to the HTTP session. A few network threads, each with its own event loop,
// drive the connections; handlers run on the worker pool.
#include "http/listener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509err.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/connection.h"
#include "http/tls_context.h"

namespace relaisd {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// ---- listen address ------------------------------------------------------

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port", "[v6]:port" or ":port"; the text of a failure says what is wrong.
Result<HostPort> splitHostPort(const std::string& address) {
    auto fail = [&](std::string_view why) { return makeError("address " + address + ": " + std::string(why)); };
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    HostPort parts;
    if (!address.empty() && address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos) return fail("missing ']' in address");
        if (close + 1 != colon)
            return fail(close + 1 == address.size() ? "missing port in address" : "unexpected ']' in address");
        parts.host = address.substr(1, close - 1);
    } else {
        parts.host = address.substr(0, colon);
        if (parts.host.find(':') != std::string::npos) return fail("too many colons in address");
        if (parts.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' or ']' in address");
    }
    parts.port = address.substr(colon + 1);
    return parts;
}

Result<unsigned short> parsePort(asio::io_context& io, const std::string& port) {
    if (port.empty()) return static_cast<unsigned short>(0);
    if (port.find_first_not_of("0123456789") == std::string::npos) {
        if (port.size() > 5 || std::stoul(port) > 65535) return makeError("invalid port " + port);
        return static_cast<unsigned short>(std::stoul(port));
    }
    error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return makeError("unknown port " + port);
    return results.begin()->endpoint().port();
}

// Opens, binds and listens; an empty host listens on every interface, on
// IPv6 and IPv4 together where the system has IPv6.
Result<tcp::acceptor*> openListener(asio::io_context& io, tcp::acceptor& acceptor, const std::string& listenAddress) {
    std::string address = listenAddress.empty() ? ":443" : listenAddress;
    auto fail = [&](const Error& why) { return makeError("listen tcp " + address + ": " + why.text); };
    auto parts = splitHostPort(address);
    if (!parts) return fail(parts.error());
    auto port = parsePort(io, parts->port);
    if (!port) return fail(port.error());

    std::vector<tcp::endpoint> candidates;
    if (parts->host.empty()) {
        candidates = {tcp::endpoint(tcp::v6(), *port), tcp::endpoint(tcp::v4(), *port)};
    } else {
        error_code ec;
        auto address = asio::ip::make_address(parts->host, ec);
        if (!ec) {
            candidates.emplace_back(address, *port);
        } else {
            tcp::resolver resolver(io);
            auto results = resolver.resolve(parts->host, "", ec);
            if (ec || results.empty()) return fail(makeError("lookup " + parts->host + ": " + ec.message()));
            for (const auto& entry : results)  // an IPv4 address first, as most clients try it
                if (entry.endpoint().address().is_v4()) candidates.emplace_back(entry.endpoint().address(), *port);
            for (const auto& entry : results)
                if (entry.endpoint().address().is_v6()) candidates.emplace_back(entry.endpoint().address(), *port);
            candidates.resize(1);
        }
    }

    error_code ec;
    for (const auto& endpoint : candidates) {
        if (acceptor.is_open()) acceptor.close();
        if (acceptor.open(endpoint.protocol(), ec)) continue;  // e.g. no IPv6 on this system
        if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
            acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (acceptor.bind(endpoint, ec)) return fail(makeError("bind: " + ec.message()));
        if (acceptor.listen(asio::socket_base::max_listen_connections, ec))
            return fail(makeError("listen: " + ec.message()));
        return &acceptor;
    }
    return fail(makeError("socket: " + ec.message()));
}

// ---- connection start ----------------------------------------------------

std::string addressText(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) {
        auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        return "[" + v6.to_string() + "]";
    }
    return address.to_string();
}

void logHandshakeError(const Connection& connection, std::string_view reason) {
    if (TransportCounters* counters = connection.ctx.settings.counters)
        counters->handshakeFailures.fetch_add(1, std::memory_order_relaxed);
    logLine("http: TLS handshake error from " + connection.peer + ": " + std::string(reason));
}

// A request line starts with a method (an HTTP token), a space and the
// target (any visible character: "/", "*" or an absolute form); a TLS client
// starts with a handshake record (0x16), which is no token character.
bool looksLikePlainHttp(std::string_view first) {
    auto isTokenChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    size_t space = first.find(' ');
    std::string_view method = first.substr(0, space);
    if (first.empty() || first[0] == ' ' || !std::all_of(method.begin(), method.end(), isTokenChar)) return false;
    if (space == std::string_view::npos) return true;
    std::string_view target = first.substr(space + 1);
    return std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void answerPlainHttp(const std::shared_ptr<Connection>& connection) {
    logHandshakeError(*connection, "client sent an HTTP request to an HTTPS server");
    armTimer(connection->readTimer, connection->ctx.settings.handshakeTimeout, [connection] { connection->close(); });
    asio::async_write(connection->stream.next_layer(), asio::buffer(kPlainHttpAnswer),
                      [connection](const error_code& ec, std::size_t) {
                          if (ec) {
                              connection->close();
                              return;
                          }
                          drainThenClose(connection);
                      });
}

std::string handshakeReason(const error_code& ec) {
    if (ec == asio::error::eof) return "EOF";
    if (ec == asio::ssl::error::stream_truncated) return "EOF";
    if (ec.category() == asio::error::get_ssl_category()) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        if (reason != nullptr) return reason;
    }
    return ec.message();
}

// After the handshake: the protocol the client and we agreed on.
void handshakeDone(const std::shared_ptr<Connection>& connection, const error_code& ec, bool timedOut) {
    connection->readTimer.cancel();
    if (ec || timedOut) {
        logHandshakeError(*connection, connection->evicted ? "closed to make room for a newer connection"
                                       : timedOut          ? "handshake timed out"
                                                           : handshakeReason(ec));
        ERR_clear_error();
        connection->close();
        return;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(connection->stream.native_handle(), &protocol, &length);
    const bool http2 = std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
    if (TransportCounters* counters = connection->ctx.settings.counters)
        connection->open.moveTo(http2 ? &counters->openHttp2 : &counters->openHttp1);
    if (http2)
        serveHttp2(connection);
    else
        serveHttp1(connection);
}

struct HandshakeProgress {
    bool timedOut = false;
};

void handshakeCall(std::shared_ptr<Connection> connection, std::shared_ptr<HandshakeProgress> progress);

// On the network thread, after one OpenSSL call: finished, or wait for the
// socket and make the next call.
void handshakeAfterCall(const std::shared_ptr<Connection>& connection,
                        const std::shared_ptr<HandshakeProgress>& progress, const TlsAttempt& attempt) {
    connection->offThread = false;
    if (connection->closeWanted || progress->timedOut) {
        connection->close();
        handshakeDone(connection, asio::error::operation_aborted, progress->timedOut);
        return;
    }
    if (attempt.want == TlsWant::nothing) {
        handshakeDone(connection, attempt.error, false);
        return;
    }
    connection->stream.next_layer().async_wait(
        attempt.want == TlsWant::readable ? tcp::socket::wait_read : tcp::socket::wait_write,
        [connection, progress](const error_code& ec) {
            if (ec) {
                handshakeDone(connection, ec, progress->timedOut);
                return;
            }
            handshakeCall(connection, progress);
        });
}

// A full handshake costs a key exchange and a signature, about a
// millisecond of CPU: each OpenSSL call of it runs on a handshake thread,
// so the network thread goes on serving the established connections. The
// connection is used by one thread at a time: the network thread waits for
// the socket, a handshake thread makes the call, the network thread goes on
// (offThread keeps close() from taking the descriptor away meanwhile).
void handshakeCall(std::shared_ptr<Connection> connection, std::shared_ptr<HandshakeProgress> progress) {
    WorkerPool* pool = connection->ctx.handshakePool;
    if (pool != nullptr) {
        connection->offThread = true;
        PoolTask task;
        task.run = [connection, progress]() mutable {
            TlsAttempt attempt = tlsHandshakeOnce(connection->stream);
            asio::io_context& io = connection->ctx.io;
            // The references travel back with the result: the connection is
            // released on the network thread only.
            asio::post(io, [connection = std::move(connection), progress = std::move(progress), attempt] {
                handshakeAfterCall(connection, progress, attempt);
            });
        };
        if (pool->tryPost(task)) return;
        connection->offThread = false;  // every handshake thread busy and queued up: here, then
    }
    handshakeAfterCall(connection, progress, tlsHandshakeOnce(connection->stream));
}

void handshake(const std::shared_ptr<Connection>& connection) {
    auto progress = std::make_shared<HandshakeProgress>();
    armTimer(connection->readTimer, connection->ctx.settings.handshakeTimeout, [connection, progress] {
        progress->timedOut = true;
        connection->close();  // waits for a call in progress on a handshake thread
    });
    SSL_set_accept_state(connection->stream.native_handle());
    handshakeCall(connection, progress);
}

// Looks at the first bytes without taking them: a TLS client goes on to the
// handshake, a plain HTTP request gets the 400 answer without TLS.
void startConnection(const std::shared_ptr<Connection>& connection) {
    auto first = std::make_shared<std::array<char, 5>>();
    armTimer(connection->readTimer, connection->ctx.settings.handshakeTimeout, [connection] {
        logHandshakeError(*connection, "handshake timed out");
        connection->close();
    });
    connection->stream.next_layer().async_receive(
        asio::buffer(*first), tcp::socket::message_peek, [connection, first](const error_code& ec, std::size_t n) {
            if (ec == asio::error::operation_aborted) {
                if (connection->evicted) logHandshakeError(*connection, "closed to make room for a newer connection");
                return;  // else timed out, already logged
            }
            if (ec || n == 0) {
                connection->readTimer.cancel();
                logHandshakeError(*connection, ec && ec != asio::error::eof ? ec.message() : "EOF");
                connection->close();
                return;
            }
            if ((*first)[0] != 0x16 && looksLikePlainHttp(std::string_view(first->data(), n))) {
                answerPlainHttp(connection);
                return;
            }
            handshake(connection);
        });
}

// ---- accept loop ---------------------------------------------------------

// One network thread: its event loop and what its connections share.
struct NetworkLoop {
    NetworkLoop() : work(asio::make_work_guard(io)) {}
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;  // runs until stopped, even with no connection
    std::shared_ptr<ServerContext> context;
    asio::steady_timer keepAliveTimer{io};
    std::atomic<std::int64_t> lastTurn{0};  // steady clock, in its own ticks: when the keep-alive timer last ran
};

struct Listener {
    std::deque<NetworkLoop>& loops;
    tcp::acceptor& acceptor;               // on the first loop
    const ServerCertificate& certificate;  // the context of each new connection
    asio::steady_timer retryTimer;
    std::chrono::milliseconds retryDelay{0};
    std::optional<Error> failure;
};

bool isTemporaryAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO ||
           ec == asio::error::try_again;
}

NetworkLoop& withFewestConnections(std::deque<NetworkLoop>& loops) {
    return *std::min_element(loops.begin(), loops.end(), [](const NetworkLoop& a, const NetworkLoop& b) {
        return a.context->connections.load(std::memory_order_relaxed) <
               b.context->connections.load(std::memory_order_relaxed);
    });
}

// Accepts on the first network thread; the connection lives on the thread
// that had the fewest connections, from its first step to its close.
void acceptNext(Listener& listener) {
    NetworkLoop& home = withFewestConnections(listener.loops);
    listener.acceptor.async_accept(home.io, [&listener, &home](const error_code& ec, tcp::socket socket) {
        if (ec) {
            if (!isTemporaryAcceptError(ec)) {
                listener.failure = makeError("accept tcp: " + ec.message());
                listener.loops.front().io.stop();
                return;
            }
            // Out of descriptors or memory: wait a little, longer each time, up to 1 s.
            listener.retryDelay = std::min(std::max(listener.retryDelay * 2, std::chrono::milliseconds(5)),
                                           std::chrono::milliseconds(1000));
            armTimer(listener.retryTimer, listener.retryDelay, [&listener] { acceptNext(listener); });
            return;
        }
        listener.retryDelay = std::chrono::milliseconds(0);
        error_code peerError;
        tcp::endpoint peer = socket.remote_endpoint(peerError);
        const HttpsSettings& limits = home.context->settings;
        std::string address = peerError ? std::string() : addressText(peer);
        if (peerError || !home.context->table->admit(address, limits.maxConnections, limits.maxConnectionsPerPeer)) {
            socket.close(peerError);  // every open connection is at work: the newcomer waits its turn
            if (TransportCounters* counters = limits.counters)
                counters->refusedConnections.fetch_add(1, std::memory_order_relaxed);
        } else {
            socket.set_option(tcp::no_delay(true), peerError);
            std::string text = address + ":" + std::to_string(peer.port());
            // Its SSL object holds the context from here on: a later swap
            // leaves this connection as it began.
            auto connection = std::make_shared<Connection>(home.context, std::move(text), std::move(address),
                                                           std::move(socket), *currentTlsContext(listener.certificate));
            // Its own thread holds the only reference from here on.
            asio::post(home.io, [connection = std::move(connection)] { startConnection(connection); });
        }
        acceptNext(listener);
    });
}

// Every network thread notes each `every` that its loop turns; the first
// one calls beat only while all of them have done so within two periods,
// so one wedged loop stops the calls.
void keepAliveFrom(NetworkLoop& loop, std::chrono::microseconds every, const std::deque<NetworkLoop>& loops,
                   const std::function<void()>* beat) {
    const auto now = std::chrono::steady_clock::now();
    loop.lastTurn.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    const auto since = (now - 2 * every).time_since_epoch().count();
    if (beat != nullptr && std::all_of(loops.begin(), loops.end(), [since](const NetworkLoop& other) {
            return other.lastTurn.load(std::memory_order_relaxed) >= since;
        }))
        (*beat)();
    loop.keepAliveTimer.expires_after(every);
    loop.keepAliveTimer.async_wait([&loop, every, &loops, beat](const error_code& ec) {
        if (!ec) keepAliveFrom(loop, every, loops, beat);
    });
}

// Runs the loop until it is stopped; a handler's exception is one
// connection's fault, logged, and the loop goes on.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            logLine(std::string("http: ") + e.what());
        }
    }
}

// One per CPU but one, at most four: a status document's conversion waits
// spin their last microseconds on a worker, and they keep their timing only
// while a core is left for them. On two cores a second network thread cost
// 6 % of the documents per second at 32 clients (0.97 of the limit to 0.92).
std::size_t networkThreadCount(const HttpsSettings& settings) {
    if (settings.networkThreads > 0) return settings.networkThreads;
    const std::size_t cpus = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cpus > 1 ? cpus - 1 : 1, 1, 4);
}

}  // namespace

Error serveHttps(const HttpsSettings& settings, RequestHandler handler, ImmediateHandler immediate) {
    // A client that goes away while we write must not end the process.
    // Blocked, it is already someone's (the daemon's signal watcher notes
    // a stray kill): left alone then.
    sigset_t blocked;
    sigemptyset(&blocked);
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, SIGPIPE) != 1) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }

    std::deque<NetworkLoop> loops(networkThreadCount(settings));
    tcp::acceptor acceptor(loops.front().io);
    auto listening = openListener(loops.front().io, acceptor, settings.listenAddress);
    if (!listening) return listening.error();

    Result<std::shared_ptr<asio::ssl::context>> tls = makeTlsContext(settings.certFile, settings.keyFile);
    if (!tls) {
        error_code ignored;
        acceptor.close(ignored);
        return tls.error();
    }
    // The slot is the caller's when it wants to swap the certificate later;
    // one it filled already (a reload before we got here) is the newer pair.
    const std::shared_ptr<ServerCertificate> certificate =
        settings.certificate ? settings.certificate : std::make_shared<ServerCertificate>();
    {
        std::lock_guard hold(certificate->lock);
        if (!certificate->context) certificate->context = std::move(*tls);
    }

    WorkerPool pool(settings.workerThreads, settings.workerQueue, settings.workerSharePerPeer);
    std::optional<WorkerPool> handshakePool;
    if (settings.handshakeThreads > 0) {
        // Below the network threads and the workers: when new connections
        // flood in, the established ones still get the CPU first. One owner
        // for all handshakes: nothing is displaced here.
        handshakePool.emplace(settings.handshakeThreads, settings.maxConnections,
                              settings.maxConnections + settings.handshakeThreads, [nice = settings.handshakeNice] {
                                  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
                                  pthread_setname_np(pthread_self(), "tls-handshake");  // for top -H and the benchmark
                              });
    }
    auto table = std::make_shared<ConnectionTable>();
    for (NetworkLoop& loop : loops) {
        loop.context = std::make_shared<ServerContext>(loop.io, settings, handler, &pool, table);
        loop.context->immediate = immediate;
        loop.context->handshakePool = handshakePool ? &*handshakePool : nullptr;
        loop.lastTurn.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    Listener listener{
        loops,       acceptor, *certificate, asio::steady_timer(loops.front().io), std::chrono::milliseconds(0),
        std::nullopt};
    acceptNext(listener);
    if (settings.onListening) settings.onListening();
    if (settings.keepAlive && settings.keepAliveInterval.count() > 0)
        for (NetworkLoop& loop : loops)
            keepAliveFrom(loop, settings.keepAliveInterval, loops,
                          &loop == &loops.front() ? &settings.keepAlive : nullptr);

    std::vector<std::thread> others;
    for (std::size_t i = 1; i < loops.size(); ++i)
        others.emplace_back([&io = loops[i].io] {
            pthread_setname_np(pthread_self(), "https-network");  // for top -H and the benchmark
            runLoop(io);
        });
    runLoop(loops.front().io);  // until the listener fails
    for (NetworkLoop& loop : loops) loop.io.stop();
    for (std::thread& thread : others) thread.join();
    error_code ignored;
    acceptor.close(ignored);
    return listener.failure ? *listener.failure : makeError("https server stopped");
}

}  // namespace relaisd
