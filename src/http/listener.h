// The HTTPS transport of the web interface: TLS 1.2/1.3 from PEM files,
// HTTP/2 and HTTP/1.1 chosen through ALPN, handlers run on a bounded pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "http/message.h"

namespace relaisd {

struct ServerCertificate;

// What the transport counts, for /metrics: written by the network thread
// and the handshake threads, read by any thread.
struct TransportCounters {
    std::atomic<std::uint64_t> handshakeFailures{0};   // a connection that never finished its TLS handshake
    std::atomic<std::uint64_t> refusedConnections{0};  // turned away at the connection caps
    std::atomic<std::int64_t> openHandshaking{0};      // open connections, by what they speak now
    std::atomic<std::int64_t> openHttp1{0};
    std::atomic<std::int64_t> openHttp2{0};
};

// Listen address, certificate pair and the limits of a careful server. The
// defaults never bother a browser or a polling script.
struct HttpsSettings {
    std::string listenAddress;  // "host:port", "[v6]:port", ":port"; empty: port 443, all interfaces
    std::string certFile;       // PEM certificate chain
    std::string keyFile;        // PEM private key

    std::size_t maxConnections = 256;                      // beyond it a newcomer closes the longest waiting one
    std::size_t maxConnectionsPerPeer = 32;                // from one address; the same rule within its own
    std::chrono::milliseconds handshakeTimeout{10'000};    // TLS handshake must finish within this
    std::chrono::milliseconds requestReadTimeout{30'000};  // a started request must arrive within this
    std::chrono::milliseconds idleTimeout{120'000};        // keep-alive connection without requests
    std::chrono::milliseconds writeTimeout{30'000};        // a client that stops taking our answer
    std::size_t maxHeaderBytes = 16 * 1024;                // larger request heads get 431
    std::size_t maxBodyBytes = 1024 * 1024;                // larger request bodies get 413
    unsigned maxConcurrentStreams = 100;                   // HTTP/2 streams per connection
    unsigned resetBurst = 1000;                            // HTTP/2 stream resets a client may send at once,
    unsigned resetRate = 33;                               // then per second; beyond that the connection ends
    std::size_t networkThreads = 0;                        // event loops for the connections; 0: CPUs - 1, 1 to 4
    std::size_t workerThreads = 4;                         // handlers run here, never on network threads
    std::size_t workerQueue = 64;                          // waiting requests beyond the workers; then 503
    std::size_t handshakeThreads = 2;                      // full TLS handshakes run here; 0: on the network thread
    int handshakeNice = 10;                                // their nice value, below the established connections
    std::size_t workerSharePerPeer = 16;                   // running plus waiting requests of one address
    std::size_t workerSharePerConnection = 8;              // HTTP/2 streams of one connection at work at once

    // Run on the first network thread: once the listener and the
    // certificate are ready, and then every keepAliveInterval while every
    // network thread's loop turns (0: never), so a wedged loop shows as
    // missing calls.
    std::function<void()> onListening;
    std::chrono::microseconds keepAliveInterval{0};
    std::function<void()> keepAlive;

    // Where the server keeps its TLS context, for a caller that swaps the
    // certificate while it serves (replaceCertificate); none: its own.
    std::shared_ptr<ServerCertificate> certificate;

    TransportCounters* counters = nullptr;  // none: nothing counted
    // Every answer to a request read completely, the transport's own 500
    // and 503 included; on the network thread or a worker.
    std::function<void(const HttpRequest&, int status)> answered;
};

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Tried first, on the network thread: the answer when it can be given at
// once, or nothing when it would wait (a lock, the hardware, a long
// computation); then RequestHandler gives it on the worker pool. Saves the
// hop to a worker and back, two thread wake-ups, for answers that never wait.
using ImmediateHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// Opens the listener, loads the certificate, then serves until the server
// fails; returns the failure.
Error serveHttps(const HttpsSettings& settings, RequestHandler handler, ImmediateHandler immediate = {});

}  // namespace relaisd
