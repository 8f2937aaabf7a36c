// Small pieces both HTTP versions share: the connection record, timers, the
// handler run on the worker pool and the transport's own answers.
#include <boost/asio/post.hpp>

#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "http/connection.h"
#include "http/latency_probe.h"
#include "text/ascii.h"

namespace relaisd {

// ---- connection table ----------------------------------------------------

namespace {

// The open connection without a request in progress that has waited
// longest; only those of one address when it is given.
TableEntry* longestWaiting(const std::list<TableEntry*>& entries, const std::string* address) {
    // Linear scan under the caller's lock. Strict less-than keeps the earlier-listed entry on a
    // tie. The result is null when the list is empty or every candidate has a request in progress,
    // and that null is what lets admit refuse.
    TableEntry* oldest = nullptr;
    for (TableEntry* entry : entries) {
        if (entry->inProgress.load() > 0 || (address != nullptr && entry->address != *address)) continue;
        if (oldest == nullptr || entry->waitingSince.load() < oldest->waitingSince.load()) oldest = entry;
    }
    return oldest;
}

// With the table's lock held.
void unlist(ConnectionTable& table, TableEntry& entry) {
    // The listed flag makes this idempotent: admit may already have unlisted an evicted entry
    // before its close() and destructor call remove, and erasing its stale iterator a second time
    // would be undefined.
    if (!entry.listed) return;
    table.entries.erase(entry.position);
    auto count = table.perAddress.find(entry.address);
    // An address leaves the map with its last connection, so the map holds only addresses that
    // still have connections listed.
    if (count != table.perAddress.end() && --count->second == 0) table.perAddress.erase(count);
    entry.listed = false;
}

}  // namespace

bool ConnectionTable::admit(const std::string& address, std::size_t maxTotal, std::size_t maxPerAddress) {
    std::lock_guard guard(lock);
    // The victim leaves the table at once, so the count is right for the
    // next newcomer before its own thread has closed it.
    auto makeRoom = [this](const std::string* among) {
        TableEntry* oldest = longestWaiting(entries, among);
        if (oldest == nullptr) return false;
        oldest->evict();
        unlist(*this, *oldest);
        return true;
    };
    // The per-address cap is checked first and evicts only among that address's own waiting
    // connections; the total cap is checked after, so one eviction can satisfy both. Example:
    // maxTotal 100 with 100 entries, and this address holds 2 of maxPerAddress 2. Its idle one
    // goes, 99 remain, and the newcomer is admitted without a second eviction. Admitting reserves
    // nothing; the newcomer counts only once its connection adds itself.
    auto mine = perAddress.find(address);
    if (mine != perAddress.end() && mine->second >= maxPerAddress && !makeRoom(&address)) return false;
    return entries.size() < maxTotal || makeRoom(nullptr);
}

void ConnectionTable::add(TableEntry& entry) {
    std::lock_guard guard(lock);
    if (entry.listed) return;
    // The stored iterator lets unlist erase in constant time, since std::list iterators stay valid
    // while other entries come and go.
    entry.position = entries.insert(entries.end(), &entry);
    ++perAddress[entry.address];
    entry.listed = true;
}

void ConnectionTable::remove(TableEntry& entry) {
    std::lock_guard guard(lock);
    unlist(*this, entry);
}

std::size_t ConnectionTable::size() const {
    std::lock_guard guard(lock);
    return entries.size();
}

// ---- the TLS stream's ending ----------------------------------------------

void StreamOps<TlsSocket>::close(TlsSocket& stream) {
    // Errors are ignored because the peer may already have reset or closed the socket; this path
    // sends no close_notify.
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
}

void StreamOps<TlsSocket>::closeGently(const std::shared_ptr<Connection>& connection) {
    auto& ctx = connection->ctx;
    // The write timer bounds the TLS shutdown exchange, so a client that never answers
    // close_notify is closed after writeTimeout.
    armTimer(connection->writeTimer, ctx.settings.writeTimeout, [connection] { connection->close(); });
    connection->stream.async_shutdown([connection](const boost::system::error_code& ec) {
        connection->writeTimer.cancel();
        if (ec) {
            connection->close();
            return;
        }
        // The drain borrows handshakeTimeout as its limit, on the read timer.
        armTimer(connection->readTimer, connection->ctx.settings.handshakeTimeout,
                 [connection] { connection->close(); });
        drainThenClose(connection);
    });
}

void armTimer(boost::asio::steady_timer& timer, std::chrono::milliseconds after, std::function<void()> onExpire) {
    timer.expires_after(after);  // cancels an earlier wait
    timer.async_wait([onExpire = std::move(onExpire)](const boost::system::error_code& ec) {
        // A cancelled or re-armed wait completes with operation_aborted, so onExpire runs only on
        // a real expiry.
        if (!ec) onExpire();
    });
}

namespace {

// Any exception from the handler, derived from std::exception or not, becomes a plain 500 here
// instead of propagating into the worker or the network thread.
HttpResponse answerOf(ServerContext& ctx, const HttpRequest& request) {
    try {
        return ctx.handler(request);
    } catch (const std::exception&) {
        return plainResponse(500);
    } catch (...) {
        return plainResponse(500);
    }
}

// The answered hook is optional. It runs on whichever thread produced the answer: a worker for
// pooled work, the calling thread otherwise.
void countAnswer(ServerContext& ctx, const HttpRequest& request, int status) {
    if (ctx.settings.answered) ctx.settings.answered(request, status);
}

}  // namespace

void runHandler(ServerContext& ctx, const std::string& owner, std::shared_ptr<const std::atomic<bool>> cancelled,
                HttpRequest request, std::function<void(HttpResponse)> done) {
    latencyProbe(Probe::queued);
    // An immediate handler that returns an empty optional declines, and the request falls through
    // to the ordinary path. One that throws is answered 500 at once.
    if (ctx.immediate) {
        std::optional<HttpResponse> now;
        try {
            now = ctx.immediate(request);
        } catch (...) {
            now = plainResponse(500);
        }
        if (now) {
            countAnswer(ctx, request, now->status);
            // Same thread: queued behind what the loop has ready, no wake-up.
            boost::asio::post(ctx.io, [done = std::move(done), response = std::move(*now)]() mutable {
                latencyProbe(Probe::backOnLoop);
                done(std::move(response));
            });
            return;
        }
    }
    if (ctx.pool == nullptr) {
        // Without a pool the handler runs synchronously on the calling thread. A connection
        // already gone (cancelled set) gets a 503 without the handler running.
        HttpResponse response = cancelled->load() ? plainResponse(503) : answerOf(ctx, request);
        countAnswer(ctx, request, response.status);
        boost::asio::post(
            ctx.io, [done = std::move(done), response = std::move(response)]() mutable { done(std::move(response)); });
        return;
    }
    // The task gives its reference to the connection away with the answer,
    // so the connection is always released on the network thread.
    auto sharedRequest = std::make_shared<HttpRequest>(std::move(request));
    // run and refuse each hold the shared request and a copy of done, so the request outlives
    // whichever closure the pool keeps without itself being copied.
    PoolTask task;
    task.owner = owner;
    task.cancelled = std::move(cancelled);
    task.run = [&ctx, sharedRequest, done] {
        latencyProbe(Probe::workerStarted);
        HttpResponse response = answerOf(ctx, *sharedRequest);
        latencyProbe(Probe::handlerDone);
        countAnswer(ctx, *sharedRequest, response.status);
        boost::asio::post(ctx.io, [done, response = std::move(response)]() mutable {
            latencyProbe(Probe::backOnLoop);
            done(std::move(response));
        });
    };
    // The pool calls refuse instead of run for a task it drops, such as one cancelled before it
    // starts. Either way, done still receives an answer.
    task.refuse = [&ctx, sharedRequest, done] {
        countAnswer(ctx, *sharedRequest, 503);
        boost::asio::post(ctx.io, [done] { done(plainResponse(503)); });
    };
    // Refused at once (pool full or owner's share used up); the 503 is counted and posted from
    // this thread.
    if (!ctx.pool->tryPost(task)) {
        countAnswer(ctx, *sharedRequest, 503);
        boost::asio::post(ctx.io, [done] { done(plainResponse(503)); });
    }
}

namespace {

void drainInto(const std::shared_ptr<Connection>& connection) {
    std::vector<char>& dropped = connection->ctx.dropped;
    // The buffer is sized on this thread's first drain only. Concurrent drains overwrite each
    // other's bytes in it, which is harmless because none of them are read.
    if (dropped.empty()) dropped.resize(16384);
    connection->stream.next_layer().async_read_some(boost::asio::buffer(dropped),
                                                    [connection](const boost::system::error_code& ec, std::size_t) {
                                                        // Any error ends the drain: end of stream when the
                                                        // client closes, or an aborted read once the timer's
                                                        // close() shuts the socket.
                                                        if (ec) {
                                                            connection->close();
                                                            return;
                                                        }
                                                        drainInto(connection);
                                                    });
}

}  // namespace

void drainThenClose(const std::shared_ptr<Connection>& connection) {
    boost::system::error_code ignored;
    // Sending FIN tells the client the answer is complete while we keep reading, so its unread
    // input is consumed instead of provoking a reset.
    connection->stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    drainInto(connection);
}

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
        // Unknown codes get an empty phrase, so a plain answer for one has a body of just the
        // number, a space and a newline.
        default: return "";
    }
}

HttpResponse plainResponse(int status) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"}};
    // Our 503 means the workers' queue is full for the moment: a client
    // that honours Retry-After comes back when it has likely drained.
    if (status == 503) response.headers.emplace_back("Retry-After", "1");
    // Example: 404 gives the body "404 Not Found" plus a newline.
    response.body = std::to_string(status) + " " + std::string(statusText(status)) + "\n";
    return response;
}

std::string httpDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills the caller's own struct rather than a shared one, so network and worker
    // threads can call this at the same time.
    gmtime_r(&now, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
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
    // The query excludes the '?', and a target ending in '?' gives the same empty query as one
    // without it.
    std::size_t mark = target.find('?');
    request.path = std::string(target.substr(0, mark));
    request.query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
    // An empty path, from an empty target or one starting with '?', becomes "/".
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

namespace {

bool isFramingHeader(std::string_view name) {
    auto equals = [name](std::string_view other) { return equalsIgnoringCase(name, other); };
    return equals("content-length") || equals("transfer-encoding") || equals("connection") || equals("keep-alive") ||
           equals("upgrade") || equals("proxy-connection") || equals("te");
}

}  // namespace

AnswerHead finishAnswerHead(const HttpResponse& answer) {
    AnswerHead head;
    bool hasDate = false;
    for (const auto& [name, value] : answer.headers) {
        // Only the offending field is skipped, not the whole answer; duplicate names pass through
        // unchanged.
        if (isFramingHeader(name) || name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        if (equalsIgnoringCase(name, "date")) hasDate = true;
        head.fields.emplace_back(name, value);
    }
    if (!hasDate) head.fields.emplace_back("Date", httpDate());
    // 1xx, 204 and 304 answers are marked bodiless and get no Content-Length, whatever body the
    // handler set.
    head.bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    // A streaming body has no known end, so it gets no length. Otherwise the length counts
    // answer.body whether or not the caller sends it, as for HEAD.
    if (head.bodyAllowed && !isStreaming(answer))
        head.fields.emplace_back("Content-Length", std::to_string(answer.body.size()));
    return head;
}

}  // namespace relaisd
