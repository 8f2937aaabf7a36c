// HTTP/2 over one TLS connection with nghttp2: frames, HPACK and flow
// control are nghttp2's; we move bytes between it and the TLS stream and
// run each request stream's handler on the worker pool, so the streams of
// one connection are served at the same time. The nghttp2 session is only
// touched on the network thread; a worker's answer is posted back there.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <map>

#include "web/https_connection.h"

namespace relaisd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

struct Http2Stream {
    HttpRequest request;
    std::size_t headerBytes = 0;
    bool headerTooLarge = false;
    bool answered = false;  // handed to a worker or answered by the transport
    std::string body;       // the answer's body, sent through the data provider
    std::size_t sent = 0;
    std::shared_ptr<StreamingBody> live;  // an answer that stays open: body refilled from it
};

struct Http2Session : std::enable_shared_from_this<Http2Session> {
    explicit Http2Session(std::shared_ptr<Connection> c) : connection(std::move(c)) {}
    ~Http2Session() {
        if (session != nullptr) nghttp2_session_del(session);
    }

    std::shared_ptr<Connection> connection;
    nghttp2_session* session = nullptr;
    std::map<int32_t, Http2Stream> streams;
    std::array<uint8_t, 16384> input;  // not zeroed: an idle connection keeps its pages untouched
    std::string output;
    bool writing = false;
    bool closed = false;
    std::size_t running = 0;    // streams whose handler has not answered yet
    std::size_t streaming = 0;  // streams with an answer that stays open

    const HttpsSettings& settings() const { return connection->ctx.settings; }

    bool start();
    void read();
    void flush();
    void close();
    void updateTimer();
    void requestComplete(int32_t id, Http2Stream& stream);
    void respond(int32_t id, HttpResponse answer, bool head);
    void resumeStream(int32_t id);
};

Http2Session& sessionOf(void* userData) { return *static_cast<Http2Session*>(userData); }

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        sessionOf(userData).streams.try_emplace(frame->hd.stream_id);
    return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
             const uint8_t* value, size_t valueLength, uint8_t, void* userData) {
    auto& self = sessionOf(userData);
    auto found = self.streams.find(frame->hd.stream_id);
    if (found == self.streams.end() || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: ignored
    Http2Stream& stream = found->second;
    stream.headerBytes += nameLength + valueLength + 32;  // the size HPACK counts
    if (stream.headerBytes > self.settings().maxHeaderBytes) stream.headerTooLarge = true;
    if (stream.headerTooLarge) return 0;
    std::string key(reinterpret_cast<const char*>(name), nameLength);
    std::string text(reinterpret_cast<const char*>(value), valueLength);
    HttpRequest& request = stream.request;
    if (key == ":method") {
        request.method = std::move(text);
    } else if (key == ":path") {
        request.target = std::move(text);
    } else if (key == ":authority") {
        request.host = std::move(text);
    } else if (key[0] != ':') {
        if (key == "host" && request.host.empty()) request.host = text;
        request.headers.emplace_back(std::move(key), std::move(text));
    }
    return 0;
}

int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* userData) {
    auto& self = sessionOf(userData);
    auto found = self.streams.find(id);
    if (found == self.streams.end() || found->second.answered) return 0;
    Http2Stream& stream = found->second;
    if (stream.request.body.size() + length > self.settings().maxBodyBytes) {
        stream.answered = true;  // the rest of the body is dropped
        stream.request.body.clear();
        self.respond(id, plainResponse(413), false);
        return 0;
    }
    stream.request.body.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
    auto& self = sessionOf(userData);
    bool requestEnds = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                       (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!requestEnds) return 0;
    auto found = self.streams.find(frame->hd.stream_id);
    if (found != self.streams.end() && !found->second.answered) self.requestComplete(found->first, found->second);
    return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* userData) {
    auto& self = sessionOf(userData);
    auto found = self.streams.find(id);
    if (found != self.streams.end() && found->second.live) --self.streaming;
    self.streams.erase(id);  // a late answer for it is dropped; a stream's feed ends
    return 0;
}

ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Http2Stream*>(source->ptr);
    if (stream.live && stream.sent == stream.body.size()) {
        // Only taken when the last piece is out: a client that reads slowly
        // gets the newest piece, not a backlog.
        stream.body = stream.live->take();
        stream.sent = 0;
        if (stream.body.empty()) return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, stream.body.size() - stream.sent);
    std::memcpy(buffer, stream.body.data() + stream.sent, n);
    stream.sent += n;
    if (!stream.live && stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

bool Http2Session::start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);

    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Rapid-reset floods: a client that cancels streams faster than this gets GOAWAY.
    nghttp2_option_set_stream_reset_rate_limit(options, settings().resetBurst, settings().resetRate);
    int rv = nghttp2_session_server_new2(&session, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings().maxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(settings().maxHeaderBytes)},
    };
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries)) == 0;
}

void Http2Session::read() {
    if (closed) return;
    auto self = shared_from_this();
    connection->stream.async_read_some(asio::buffer(input), [self](const error_code& ec, std::size_t n) {
        if (self->closed) return;
        if (ec) {
            self->close();
            return;
        }
        ssize_t used = nghttp2_session_mem_recv(self->session, self->input.data(), n);
        if (used < 0) {
            self->close();
            return;
        }
        self->flush();
        self->updateTimer();
        if (nghttp2_session_want_read(self->session)) self->read();
    });
}

// Sends what nghttp2 has queued; closes once neither side has more to say.
void Http2Session::flush() {
    if (writing || closed) return;
    output.clear();
    while (output.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
            close();
            return;
        }
        if (n == 0) break;
        output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (output.empty()) {
        if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) close();
        return;
    }
    writing = true;
    auto self = shared_from_this();
    armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->close(); });
    asio::async_write(connection->stream, asio::buffer(output), [self](const error_code& ec, std::size_t) {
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

void Http2Session::close() {
    if (closed) return;
    closed = true;
    connection->close();
}

// No stream: the idle time-out. Only streams waiting for the client (request
// body, window updates): the request-read time-out. A handler still at
// work: no time-out, our own work is not the client's fault.
void Http2Session::updateTimer() {
    if (closed) return;
    if (running > 0 || streaming > 0) {
        connection->readTimer.cancel();
        return;
    }
    auto after = streams.empty() ? settings().idleTimeout : settings().requestReadTimeout;
    std::weak_ptr<Http2Session> weak = shared_from_this();
    armTimer(connection->readTimer, after, [weak] {
        auto self = weak.lock();
        if (!self || self->closed) return;
        nghttp2_session_terminate_session(self->session, NGHTTP2_NO_ERROR);  // GOAWAY, then close
        self->flush();
    });
}

void Http2Session::requestComplete(int32_t id, Http2Stream& stream) {
    stream.answered = true;
    if (stream.headerTooLarge) {
        respond(id, plainResponse(431), false);
        return;
    }
    HttpRequest request = std::move(stream.request);
    splitTarget(request);
    bool head = request.method == "HEAD";
    ++running;
    auto self = shared_from_this();
    runHandler(connection->ctx, std::move(request), [self, id, head](HttpResponse answer) {
        --self->running;
        self->respond(id, std::move(answer), head);
        self->flush();
        self->updateTimer();
    });
}

void Http2Session::respond(int32_t id, HttpResponse answer, bool head) {
    if (closed) return;
    auto found = streams.find(id);
    if (found == streams.end()) return;  // the client reset the stream meanwhile
    Http2Stream& stream = found->second;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(answer.status));
    bool hasDate = false;
    for (auto& [name, value] : answer.headers) {
        if (isFramingHeader(name) || name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            continue;
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "date") hasDate = true;
        fields.emplace_back(std::move(lower), value);
    }
    if (!hasDate) fields.emplace_back("date", httpDate());
    bool bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
    const bool live = answer.stream && answer.status == 200 && !head;  // no length: the body goes on
    if (bodyAllowed && !live) fields.emplace_back("content-length", std::to_string(answer.body.size()));

    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                       value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    bool withBody = bodyAllowed && !head && (!answer.body.empty() || live);
    nghttp2_data_provider provider{};
    if (live) {
        stream.live = std::move(answer.stream);
        stream.body.clear();
        stream.sent = 0;
        provider.source.ptr = &stream;
        provider.read_callback = readBody;
    } else if (withBody) {
        stream.body = std::move(answer.body);
        stream.sent = 0;
        provider.source.ptr = &stream;  // std::map keeps its nodes in place until the stream closes
        provider.read_callback = readBody;
    }
    if (nghttp2_submit_response(session, id, nva.data(), nva.size(), withBody ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        stream.live.reset();
        return;
    }
    if (live) {
        ++streaming;
        std::weak_ptr<Http2Session> weak = shared_from_this();
        stream.live->start([weak, id, context = connection->keepContext] {
            asio::post(context->io, [weak, id] {
                if (auto self = weak.lock()) self->resumeStream(id);
            });
        });
    }
}

// The stream's feed has something: let nghttp2 ask for it again.
void Http2Session::resumeStream(int32_t id) {
    if (closed || streams.find(id) == streams.end()) return;
    nghttp2_session_resume_data(session, id);
    flush();
}

}  // namespace

void serveHttp2(std::shared_ptr<Connection> connection) {
    auto session = std::make_shared<Http2Session>(std::move(connection));
    if (!session->start()) {
        session->close();
        return;
    }
    session->flush();
    session->updateTimer();
    session->read();
}

}  // namespace relaisd
