// What the HTTPS listener hands to the HTTP/1.1 and HTTP/2 sessions: one
// connection after its handshake, the shared server context, and the run of
// a handler on the worker pool. The sessions are templates on the byte
// stream, so they run over the TLS socket in the daemon and over an
// in-memory stream in tests and fuzzers. A connection lives on one network
// thread (its event loop) from accept to close, and everything of it is
// touched only there, except where a comment says otherwise.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/listener.h"
#include "http/message.h"
#include "http/tls_socket.h"
#include "http/worker_pool.h"

namespace relaisd {

// One open connection as the connection caps see it. Its own network
// thread counts its requests; the accepting thread reads the counts to pick
// a connection to close, so they are atomics and need no lock. The rest is
// guarded by the table's lock.
struct TableEntry {
    std::string address;                     // the peer's address without its port
    std::atomic<std::size_t> inProgress{0};  // requests read and not yet fully answered
    std::atomic<std::chrono::steady_clock::rep> waitingSince{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // Has the connection closed on its own network thread; called under the
    // table's lock from the thread that accepts, so it only posts. A request
    // that arrives before the close meets a closing keep-alive connection,
    // as with any idle close.
    std::function<void()> evict;
    std::list<TableEntry*>::iterator position;
    bool listed = false;
};

// Every open connection, of every network thread. At a cap a newcomer
// makes room by closing the connection that has waited longest without a
// request in progress (in or before its handshake, or idle between
// requests); only when every one is at work is the newcomer turned away.
struct ConnectionTable {
    std::list<TableEntry*> entries;
    std::map<std::string, std::size_t> perAddress;
    mutable std::mutex lock;  // every member function takes it

    // True when a connection from address may open, after taking an older
    // waiting one off the table and having it closed if a cap is reached.
    bool admit(const std::string& address, std::size_t maxTotal, std::size_t maxPerAddress);
    void add(TableEntry& entry);
    void remove(TableEntry& entry);
    std::size_t size() const;
};

// Shared by every connection of one network thread of a serveHttps call,
// which outlives them all; the table is shared by every network thread.
struct ServerContext {
    ServerContext(boost::asio::io_context& context, const HttpsSettings& limits, RequestHandler requestHandler,
                  WorkerPool* workers, std::shared_ptr<ConnectionTable> sharedTable = nullptr)
        : io(context),
          settings(limits),
          handler(std::move(requestHandler)),
          pool(workers),
          table(sharedTable ? std::move(sharedTable) : std::make_shared<ConnectionTable>()) {}

    boost::asio::io_context& io;  // this network thread's event loop
    const HttpsSettings& settings;
    RequestHandler handler;
    WorkerPool* pool;  // null: handlers run on the network thread (tests and fuzzers)
    std::shared_ptr<ConnectionTable> table;
    ImmediateHandler immediate;               // may be empty
    WorkerPool* handshakePool = nullptr;      // none: handshakes on the network thread
    std::atomic<std::size_t> connections{0};  // open here; the acceptor picks the thread with fewest
    // Dropped bytes need no buffer of their own: every draining connection
    // of this thread reads into this one (made at the first drain), and
    // nobody looks at it.
    std::vector<char> dropped;
};

// How a session ends its byte stream; one specialisation per stream type.
// close() ends it at once. closeGently() says goodbye (TLS: close_notify),
// shuts our sending side, then reads and drops what the client still sends
// until it closes or the armed read timer ends the connection: a socket
// closed with unread input sends a reset, which wipes out an answer the
// client has not read yet. Bounded by time alone: a byte limit cuts off a
// client still pushing a refused upload, and how far it got before reading
// the answer depends only on scheduling.
template <typename Stream>
struct StreamOps;

// Holds one count of an open-connections gauge, moved from gauge to gauge
// as the connection changes what it speaks; none once closed.
struct OpenConnectionGauge {
    OpenConnectionGauge() = default;
    OpenConnectionGauge(const OpenConnectionGauge&) = delete;
    OpenConnectionGauge& operator=(const OpenConnectionGauge&) = delete;
    ~OpenConnectionGauge() { moveTo(nullptr); }
    void moveTo(std::atomic<std::int64_t>* next) {
        if (held != nullptr) held->fetch_sub(1, std::memory_order_relaxed);
        held = next;
        if (held != nullptr) held->fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<std::int64_t>* held = nullptr;
};

// One accepted connection; listed in the connection table while open.
// Made by std::make_shared only: an eviction finds it through
// weak_from_this.
template <typename Stream>
struct BasicConnection : std::enable_shared_from_this<BasicConnection<Stream>> {
    template <typename... StreamArgs>
    BasicConnection(std::shared_ptr<ServerContext> context, std::string peerText, std::string peerAddress,
                    StreamArgs&&... streamArgs)
        : keepContext(std::move(context)),
          ctx(*keepContext),
          stream(std::forward<StreamArgs>(streamArgs)...),
          readTimer(ctx.io),
          writeTimer(ctx.io),
          peer(std::move(peerText)) {
        entry.address = std::move(peerAddress);
        // Runs under the table's lock, which the destructor needs too: while
        // it runs, this connection's members are still there.
        entry.evict = [this] {
            boost::asio::post(ctx.io, [self = this->weak_from_this()] {
                if (auto connection = self.lock()) {
                    connection->evicted = true;
                    connection->close();
                }
            });
        };
        ctx.table->add(entry);
        ctx.connections.fetch_add(1, std::memory_order_relaxed);
        if (ctx.settings.counters != nullptr) open.moveTo(&ctx.settings.counters->openHandshaking);
    }
    ~BasicConnection() {
        ctx.table->remove(entry);
        ctx.connections.fetch_sub(1, std::memory_order_relaxed);
    }
    BasicConnection(const BasicConnection&) = delete;
    BasicConnection& operator=(const BasicConnection&) = delete;

    // Cancels every pending operation and timer; queued work for it is
    // dropped. While a handshake thread uses the connection (offThread) the
    // socket stays open until the call is back on the network thread, which
    // then closes it.
    void close() {
        gone->store(true);
        open.moveTo(nullptr);
        ctx.table->remove(entry);
        readTimer.cancel();
        writeTimer.cancel();
        if (offThread) {
            closeWanted = true;  // the descriptor may not change under the handshake thread
            return;
        }
        StreamOps<Stream>::close(stream);
    }

    void requestStarted() { entry.inProgress.fetch_add(1, std::memory_order_relaxed); }
    void requestEnded() {
        const std::size_t before = entry.inProgress.load(std::memory_order_relaxed);
        if (before == 0) return;
        if (before == 1) entry.waitingSince.store(std::chrono::steady_clock::now().time_since_epoch().count());
        entry.inProgress.store(before - 1);
    }

    std::shared_ptr<ServerContext> keepContext;  // a connection may outlive serveHttps' return
    ServerContext& ctx;
    Stream stream;
    boost::asio::steady_timer readTimer;   // handshake, request read, idle keep-alive
    boost::asio::steady_timer writeTimer;  // a write the client does not take in time
    std::string peer;                      // "127.0.0.1:53412", "[::1]:53412"
    bool offThread = false;                // an OpenSSL call of the handshake runs on a handshake thread
    bool closeWanted = false;              // close() came while offThread
    TableEntry entry;
    bool evicted = false;  // closed to make room for a newer connection
    OpenConnectionGauge open;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

using Connection = BasicConnection<TlsSocket>;

template <>
struct StreamOps<TlsSocket> {
    static void close(TlsSocket& stream);
    static void closeGently(const std::shared_ptr<Connection>& connection);
};

// Arms the timer; onExpire runs on the network thread if it is not re-armed
// or cancelled first. Nothing runs while no timer is armed.
void armTimer(boost::asio::steady_timer& timer, std::chrono::milliseconds after, std::function<void()> onExpire);

// Answers through the immediate handler when it can answer at once, else
// runs the handler on the worker pool; hands the response to done on the
// network thread, never inside this call. A full pool (or the owner's share
// used up) answers 503 and a throwing handler 500. Once cancelled is set,
// work not yet started is dropped (done still gets a 503, which nobody reads).
void runHandler(ServerContext& ctx, const std::string& owner, std::shared_ptr<const std::atomic<bool>> cancelled,
                HttpRequest request, std::function<void(HttpResponse)> done);

// Shuts down the TCP sending side, then reads and drops raw bytes until the
// client closes or the armed read timer closes the connection.
void drainThenClose(const std::shared_ptr<Connection>& connection);

// A short plain-text answer of the transport itself (400, 413, 431, 500, 503;
// a 503 carries Retry-After).
HttpResponse plainResponse(int status);

// The reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

// The current time as HTTP writes it: "Wed, 16 Dec 2026 07:26:48 GMT".
std::string httpDate();

// Splits a request target into path and query; an absolute-form target
// ("https://host/path?q") gives its path and, through host, its authority.
void splitTarget(HttpRequest& request);

// The header fields both protocols send for an answer, in this order: the
// handler's own, except framing headers (the transport frames the body and
// manages the connection) and any a client could read as other fields (an
// empty name, CR, LF or ':' in a name, CR or LF in a value); a Date unless
// the handler gave one; Content-Length when the status allows a body.
struct AnswerHead {
    std::vector<std::pair<std::string, std::string>> fields;
    bool bodyAllowed = false;
};
AnswerHead finishAnswerHead(const HttpResponse& answer);

// An answer whose body is sent as it comes (an event stream): no length,
// and it stays a request in progress until the stream ends.
inline bool isStreaming(const HttpResponse& answer) { return answer.stream != nullptr && answer.status == 200; }

// Serve one connection after its handshake, until it closes. Defined in
// http1_session.h and http2_session.h.
template <typename Stream>
void serveHttp1(std::shared_ptr<BasicConnection<Stream>> connection);
template <typename Stream>
void serveHttp2(std::shared_ptr<BasicConnection<Stream>> connection);

extern template void serveHttp1<TlsSocket>(std::shared_ptr<Connection>);
extern template void serveHttp2<TlsSocket>(std::shared_ptr<Connection>);

}  // namespace relaisd
