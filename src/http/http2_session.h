// HTTP/2 over one connection with nghttp2: frames, HPACK and flow control
// are nghttp2's; we move bytes between it and the stream and run each
// request stream's handler on the worker pool, so the streams of one
// connection are served at the same time (up to its share of the pool; the
// rest wait in the session). Request bodies are counted and dropped as they
// arrive, and nghttp2 hands the window back. The nghttp2 session is only
// touched on the network thread; a worker's answer is posted back there. A
// streaming answer (an event stream) holds its stream, not a handler share.
#pragma once

#include <nghttp2/nghttp2.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "core/owned.h"
#include "http/connection.h"
#include "http/http2_stream_history.h"
#include "text/ascii.h"

namespace relaisd {

namespace http2_detail {

struct Http2Stream {
    HttpRequest request;
    std::size_t headerBytes = 0;  // as HPACK counts them
    std::size_t heldBytes = 0;    // of the request head, kept until a handler takes it
    std::uint64_t bodyBytes = 0;
    bool headerTooLarge = false;
    bool answered = false;  // handed to a worker or answered by the transport
    bool started = false;   // its handler was started
    bool counted = false;   // a request in progress for the connection table
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::string body;  // the answer's body, sent through the data provider
    std::size_t sent = 0;
    std::shared_ptr<StreamingBody> live;  // an answer that stays open: body refilled from it
};

// Bytes a connection may hold for its streams (request heads and answers
// not yet sent) before a new stream is refused; one large answer passes.
inline std::size_t streamMemoryBudget(const HttpsSettings& settings) { return 4 * settings.maxHeaderBytes; }

// Output gathered per write; one TLS record.
inline constexpr std::size_t outputChunk = 16 * 1024;

// Read sizes: most frames a client sends fit the small one; bodies and
// bursts of streams use one TLS record's worth.
inline constexpr std::size_t smallRead = 512;
inline constexpr std::size_t largeRead = 16 * 1024;

enum class TimerKind { none, idle, streams, working };

template <typename Stream>
struct Http2Session : std::enable_shared_from_this<Http2Session<Stream>> {
    using error_code = boost::system::error_code;

    explicit Http2Session(std::shared_ptr<BasicConnection<Stream>> c) : connection(std::move(c)) {}

    std::shared_ptr<BasicConnection<Stream>> connection;
    Owned<nghttp2_session, nghttp2_session_del> session;
    std::map<int32_t, Http2Stream> streams;
    std::deque<int32_t> waiting;  // complete requests beyond the connection's share of the pool
    StreamHistory history;        // how the client's recent streams ended
    FrameCursor frames;           // where the client's next frame begins
    // Reads go to a small buffer of the session while the client sends
    // little (request heads, PING, WINDOW_UPDATE), and to a record-sized
    // buffer from the heap only after a read filled the small one: an idle
    // connection, whose read is always pending, holds no 16 KiB of it.
    std::array<uint8_t, smallRead> smallInput;
    std::unique_ptr<uint8_t[]> largeInput;
    std::string output;
    bool writing = false;
    bool closed = false;
    std::size_t running = 0;    // handlers started and not answered yet
    std::size_t heldBytes = 0;  // request heads not yet taken and answers not yet sent
    TimerKind timerKind = TimerKind::none;
    bool progress = false;  // a stream moved since the timer was armed

    const HttpsSettings& settings() const { return connection->ctx.settings; }
    static Http2Session& of(void* userData) { return *static_cast<Http2Session*>(userData); }

    // ---- nghttp2 callbacks ----

    static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& self = of(userData);
        self.history.opened(frame->hd.stream_id);
        // The excess stream alone is refused; the client may retry it.
        if (self.streams.size() >= self.settings().maxConcurrentStreams ||
            self.heldBytes >= streamMemoryBudget(self.settings())) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        self.streams.try_emplace(frame->hd.stream_id);
        self.progress = true;
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
        auto& self = of(userData);
        auto found = self.streams.find(frame->hd.stream_id);
        if (found == self.streams.end() || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: ignored
        Http2Stream& stream = found->second;
        stream.headerBytes += nameLength + valueLength + 32;  // the size HPACK counts
        if (stream.headerBytes > self.settings().maxHeaderBytes) stream.headerTooLarge = true;
        if (stream.headerTooLarge || stream.started) return 0;
        stream.heldBytes += nameLength + valueLength + 32;
        self.heldBytes += nameLength + valueLength + 32;
        std::string key(reinterpret_cast<const char*>(name), nameLength);
        std::string text(reinterpret_cast<const char*>(value), valueLength);
        HttpRequest& request = stream.request;
        if (key == ":method") {
            request.method = std::move(text);
        } else if (key == ":path") {
            request.target = std::move(text);
        } else if (key == ":authority") {
            request.host = std::move(text);
        } else if (!key.empty() && key[0] != ':') {
            if (key == "host" && request.host.empty()) request.host = text;
            request.headers.emplace_back(std::move(key), std::move(text));
        }
        return 0;
    }

    static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t*, size_t length, void* userData) {
        auto& self = of(userData);
        auto found = self.streams.find(id);
        if (found == self.streams.end()) return 0;
        Http2Stream& stream = found->second;
        stream.bodyBytes += length;  // counted, dropped
        if (stream.bodyBytes > self.settings().maxBodyBytes && !stream.answered) {
            stream.answered = true;  // the rest of the body is dropped too
            self.respond(id, plainResponse(413), false);
        }
        return 0;
    }

    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
        auto& self = of(userData);
        if (frame->hd.type == NGHTTP2_RST_STREAM) self.history.reset(frame->hd.stream_id, true);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto found = self.streams.find(frame->hd.stream_id);
        if (found == self.streams.end()) return 0;
        self.progress = true;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !found->second.answered)
            self.requestComplete(found->first, found->second);
        return 0;
    }

    static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
        if (frame->hd.type == NGHTTP2_DATA) of(userData).progress = true;
        if (frame->hd.type == NGHTTP2_RST_STREAM) of(userData).history.reset(frame->hd.stream_id, false);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* userData) {
        auto& self = of(userData);
        self.history.closed(id);  // a reset, seen before, stays one
        auto found = self.streams.find(id);
        if (found == self.streams.end()) return 0;
        Http2Stream& stream = found->second;
        stream.cancelled->store(true);  // its handler, if not started, is not run
        self.heldBytes -= stream.heldBytes + (stream.body.size() - stream.sent);
        if (stream.counted) self.connection->requestEnded();
        self.streams.erase(found);  // a late answer for it is dropped
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* userData) {
        auto& stream = *static_cast<Http2Stream*>(source->ptr);
        if (stream.live && stream.sent == stream.body.size()) {
            // Taken only when the last piece is out: a client that reads
            // slowly gets the newest piece, not a backlog.
            stream.body = stream.live->take();
            stream.sent = 0;
            of(userData).heldBytes += stream.body.size();
            if (stream.body.empty()) return NGHTTP2_ERR_DEFERRED;
        }
        std::size_t n = std::min(length, stream.body.size() - stream.sent);
        std::memcpy(buffer, stream.body.data() + stream.sent, n);
        stream.sent += n;
        of(userData).heldBytes -= n;
        if (!stream.live && stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    // ---- the session ----

    bool start() {
        nghttp2_session_callbacks* rawCallbacks = nullptr;
        if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) return false;
        Owned<nghttp2_session_callbacks, nghttp2_session_callbacks_del> callbacks(rawCallbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), onDataChunk);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), onFrameReceived);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), onFrameSent);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), onStreamClose);

        nghttp2_option* rawOptions = nullptr;
        if (nghttp2_option_new(&rawOptions) != 0) return false;
        Owned<nghttp2_option, nghttp2_option_del> options(rawOptions);
        // Rapid-reset floods: a client that cancels streams faster than this gets GOAWAY.
        nghttp2_option_set_stream_reset_rate_limit(options.get(), settings().resetBurst, settings().resetRate);
        // Closed streams keep no memory in nghttp2; `history` remembers
        // what the rules for them need, in a bounded window.
        nghttp2_option_set_no_closed_streams(options.get(), 1);
        nghttp2_session* created = nullptr;
        int rv = nghttp2_session_server_new2(&created, callbacks.get(), this, options.get());
        session.reset(created);
        if (rv != 0) return false;

        // No SETTINGS_MAX_CONCURRENT_STREAMS: nghttp2 ends the whole connection
        // when an acknowledged limit is passed, where the excess streams
        // alone should be refused. onBeginHeaders refuses them.
        const nghttp2_settings_entry entries[] = {
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(settings().maxHeaderBytes)},
        };
        return nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, entries, std::size(entries)) == 0;
    }

    // wantLarge: the last read filled its buffer, so more is likely waiting.
    void read(bool wantLarge = false) {
        if (closed) return;
        if (wantLarge && !largeInput) largeInput = std::make_unique_for_overwrite<uint8_t[]>(largeRead);
        if (!wantLarge) largeInput.reset();
        auto into = largeInput ? boost::asio::buffer(largeInput.get(), largeRead) : boost::asio::buffer(smallInput);
        auto self = this->shared_from_this();
        connection->stream.async_read_some(into, [self, into](const error_code& ec, std::size_t n) {
            if (self->closed) return;
            if (ec) {
                self->close();
                return;
            }
            if (!self->receive(static_cast<const uint8_t*>(into.data()), n)) {
                self->close();
                return;
            }
            self->flush();
            self->updateTimer();
            if (!self->closed && nghttp2_session_want_read(self->session.get())) self->read(n == into.size());
        });
    }

    // Hands the client's bytes to nghttp2. A frame on a stream nghttp2 has
    // forgotten is judged first, with every frame before it already read;
    // nghttp2 then reads it too (HPACK and flow control stay in step), or
    // nothing more after a connection error. False: the session failed.
    bool receive(const uint8_t* data, std::size_t size) {
        const uint8_t* unread = data;
        const uint8_t* end = data + size;
        while (data < end) {
            data += frames.advance(data, static_cast<std::size_t>(end - data));
            if (!frames.headComplete() || frames.streamId() % 2 == 0) continue;  // only client streams are judged
            const uint8_t* headEnd = data - 1;  // nghttp2 acts on a head once its last byte arrives
            if (headEnd > unread &&
                nghttp2_session_mem_recv(session.get(), unread, static_cast<std::size_t>(headEnd - unread)) < 0)
                return false;
            unread = headEnd;
            judge();
        }
        return unread == end ||
               nghttp2_session_mem_recv(session.get(), unread, static_cast<std::size_t>(end - unread)) >= 0;
    }

    void judge() {
        int32_t id = frames.streamId();
        bool alive = nghttp2_session_find_stream(session.get(), id) != nullptr;
        switch (judgeFrame(history, frames.type(), id, alive)) {
            case FrameVerdict::pass: return;
            case FrameVerdict::streamClosed:
                nghttp2_session_terminate_session(session.get(), NGHTTP2_STREAM_CLOSED);
                return;
            case FrameVerdict::protocolError:
                nghttp2_session_terminate_session(session.get(), NGHTTP2_PROTOCOL_ERROR);
                return;
        }
    }

    // Sends what nghttp2 has queued; closes once neither side has more to say.
    void flush() {
        if (writing || closed) return;
        output.clear();
        while (output.size() < outputChunk) {
            const uint8_t* data = nullptr;
            ssize_t n = nghttp2_session_mem_send(session.get(), &data);
            if (n < 0) {
                close();
                return;
            }
            if (n == 0) break;
            output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (output.empty()) {
            std::string().swap(output);  // an idle connection keeps no output buffer
            if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get())) close();
            return;
        }
        writing = true;
        auto self = this->shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->close(); });
        boost::asio::async_write(connection->stream, boost::asio::buffer(output),
                                 [self](const error_code& ec, std::size_t) {
                                     self->writing = false;
                                     if (self->closed) return;
                                     self->connection->writeTimer.cancel();
                                     if (ec) {
                                         self->close();
                                         return;
                                     }
                                     self->flush();
                                     self->updateTimer();
                                 });
    }

    void close() {
        if (closed) return;
        closed = true;
        for (auto& [id, stream] : streams) stream.cancelled->store(true);
        connection->close();
    }

    // No stream: the idle time-out. Only streams waiting for the client
    // (request body, window updates): the request-read time-out, counted
    // from the last time a stream moved; a PING or a connection window
    // update does not restart it. A handler still at work: no time-out, our
    // own work is not the client's fault.
    void updateTimer() {
        if (closed) return;
        TimerKind kind = running > 0 ? TimerKind::working : streams.empty() ? TimerKind::idle : TimerKind::streams;
        if (kind == TimerKind::working) {
            connection->readTimer.cancel();
            timerKind = kind;
            return;
        }
        if (kind == timerKind && !(kind == TimerKind::streams && progress)) return;
        timerKind = kind;
        progress = false;
        auto after = kind == TimerKind::idle ? settings().idleTimeout : settings().requestReadTimeout;
        std::weak_ptr<Http2Session> weak = this->shared_from_this();
        armTimer(connection->readTimer, after, [weak] {
            auto self = weak.lock();
            if (!self || self->closed) return;
            self->timerKind = TimerKind::none;
            nghttp2_session_terminate_session(self->session.get(), NGHTTP2_NO_ERROR);  // GOAWAY, then close
            self->flush();
        });
    }

    void requestComplete(int32_t id, Http2Stream& stream) {
        stream.answered = true;
        if (stream.headerTooLarge) {
            respond(id, plainResponse(431), false);
            return;
        }
        stream.counted = true;
        connection->requestStarted();
        waiting.push_back(id);
        startWaiting();
    }

    // Starts waiting requests while the connection is within its share.
    void startWaiting() {
        while (running < std::max<std::size_t>(settings().workerSharePerConnection, 1) && !waiting.empty()) {
            int32_t id = waiting.front();
            waiting.pop_front();
            auto found = streams.find(id);
            if (found == streams.end()) continue;  // reset meanwhile
            Http2Stream& stream = found->second;
            stream.started = true;
            HttpRequest request = std::move(stream.request);
            heldBytes -= stream.heldBytes;
            stream.heldBytes = 0;
            request.bodyLength = stream.bodyBytes;
            splitTarget(request);
            request.peer = connection->peer;
            bool head = request.method == "HEAD";
            ++running;
            auto self = this->shared_from_this();
            runHandler(connection->ctx, connection->entry.address, stream.cancelled, std::move(request),
                       [self, id, head](HttpResponse answer) {
                           --self->running;
                           self->respond(id, std::move(answer), head);
                           self->startWaiting();
                           self->flush();
                           self->updateTimer();
                       });
        }
    }

    void respond(int32_t id, HttpResponse answer, bool head) {
        if (closed) return;
        auto found = streams.find(id);
        if (found == streams.end()) return;  // the client reset the stream meanwhile
        Http2Stream& stream = found->second;

        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":status", std::to_string(answer.status));
        AnswerHead finished = finishAnswerHead(answer);
        for (auto& [name, value] : finished.fields) fields.emplace_back(asciiLower(name), std::move(value));
        const bool live = isStreaming(answer) && !head;  // no length: the body goes on

        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        bool withBody = finished.bodyAllowed && !head && (!answer.body.empty() || live);
        nghttp2_data_provider provider{};
        if (live) {
            heldBytes -= stream.body.size() - stream.sent;
            stream.live = std::move(answer.stream);
            stream.body.clear();
            stream.sent = 0;
            provider.source.ptr = &stream;
            provider.read_callback = readBody;
        } else if (withBody) {
            heldBytes -= stream.body.size() - stream.sent;  // nothing, unless answered twice
            stream.body = std::move(answer.body);
            stream.sent = 0;
            heldBytes += stream.body.size();
            provider.source.ptr = &stream;  // std::map keeps its nodes in place until the stream closes
            provider.read_callback = readBody;
        }
        if (nghttp2_submit_response(session.get(), id, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0) {
            nghttp2_submit_rst_stream(session.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
            stream.live.reset();
            return;
        }
        if (live) {
            std::weak_ptr<Http2Session> weak = this->shared_from_this();
            stream.live->start([weak, id, context = connection->keepContext] {
                boost::asio::post(context->io, [weak, id] {
                    if (auto self = weak.lock()) self->resumeStream(id);
                });
            });
        }
    }

    // The stream's feed has something: let nghttp2 ask for it again.
    void resumeStream(int32_t id) {
        if (closed || streams.find(id) == streams.end()) return;
        nghttp2_session_resume_data(session.get(), id);
        flush();
        updateTimer();
    }
};

}  // namespace http2_detail

template <typename Stream>
void serveHttp2(std::shared_ptr<BasicConnection<Stream>> connection) {
    auto session = std::make_shared<http2_detail::Http2Session<Stream>>(std::move(connection));
    if (!session->start()) {
        session->close();
        return;
    }
    session->flush();
    session->updateTimer();
    session->read();
}

}  // namespace relaisd
