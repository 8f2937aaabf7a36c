// Both HTTP sessions fed raw bytes through an in-memory stream: framing,
// limits and the shape of what goes back, byte for byte where it matters.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/http2_stream_history.h"
#include "memory_session.h"

namespace relaisd {
namespace {

// Drives the HTTP/1.1 and HTTP/2 sessions through in-memory connections. A MemoryExchange's talk
// feeds bytes in and returns what the server wrote, and finish ends the connection and returns
// what is left. echo answers with the method, path and counted body length, so each answer shows
// what the server parsed. HTTP/1 output is checked by scanning its status lines. HTTP/2 is spoken
// either by Http2Client, a full nghttp2 client whose callbacks record each stream's status, body
// and reset, or by hand-built frames read back with framesOf. TestFeed and streamingOn add a
// streaming answer on /events whose pieces the test pushes.
HttpResponse echo(const HttpRequest& request) {
    HttpResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = request.method + " " + request.path + " " + std::to_string(request.bodyLength) + "\n";
    return response;
}

// The status codes of every answer, in order.
std::vector<int> statuses(const std::string& output) {
    std::vector<int> found;
    // Every status line in the output is matched, and echo bodies never contain such a line, so
    // each match is one answer.
    static const std::regex line("HTTP/1\\.[01] (\\d{3}) ");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
        found.push_back(std::stoi((*it)[1]));
    return found;
}

std::string fields(std::size_t count) {
    std::string text;
    // Each line is "X-F<i>: v\r\n", 9 to 12 bytes as i grows: fields(1200) totals 13,290 bytes and
    // fields(2000) 22,890, so the header limit lies between the two.
    for (std::size_t i = 0; i < count; ++i) text += "X-F" + std::to_string(i) + ": v\r\n";
    return text;
}

TEST(Http1Session, FramingAndLimits) {
    HttpsSettings settings;
    // With this limit a body of exactly 1000 bytes is accepted and 1001 draws a 413.
    settings.maxBodyBytes = 1000;
    struct Case {
        std::string name, input;
        std::vector<int> answers;
        // Left empty when the answer's body is not checked.
        std::string inBody = "";
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    // After an error the connection closes, so a request pipelined behind it is never answered and
    // only one 400 is listed. Transfer-Encoding over two lines combines to gzip, chunked, which
    // ends in chunked and is accepted. The chunk size 3e9 is hexadecimal for 1001, one byte over
    // the limit.
    const Case cases[] = {
        {"plain", get, {200}, "GET / 0\n"},
        {"pipelined", get + get, {200, 200}},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", {200}},
        {"no Host", "GET / HTTP/1.1\r\n\r\n" + get, {400}},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
        {"final coding not chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", {400}},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + get, {400}},
        {"identity", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", {400}},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", {400}},
        {"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {400}},
        {"codings over two lines",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         {200},
         "POST / 5\n"},
        {"length and coding",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         {400}},
        {"counted body",
         "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a') + get,
         {200, 200},
         "POST / 1000\n"},
        {"declared body too large", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n", {413}},
        {"chunked body too large",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'a') +
             "\r\n0\r\n\r\n",
         {413}},
        // 2,000 small fields, all in the first read, are measured too.
        {"many small fields", "GET / HTTP/1.1\r\nHost: t\r\n" + fields(2000) + "\r\n", {431}},
        {"one large field", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", {431}},
        {"just under the limit", "GET / HTTP/1.1\r\nHost: t\r\n" + fields(1200) + "\r\n", {200}},
        {"malformed field", "GET / HTTP/1.1\r\nHost: t\r\nno colon\r\n\r\n", {400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole input goes in at once, so the limits are checked on data that arrived in one
        // read.
        std::string output = exchange(Protocol::http1, c.input, settings, echo);
        EXPECT_EQ(statuses(output), c.answers) << output.substr(0, 300);
        if (!c.inBody.empty()) {
            EXPECT_NE(output.find("\r\n\r\n" + c.inBody), std::string::npos) << output;
        }
        // Every case that ends in an error must also announce that the connection closes.
        if (c.answers.back() >= 400) {
            EXPECT_NE(output.find("Connection: close\r\n"), std::string::npos) << output;
        }
    }
}

// ---- HTTP/2, spoken by nghttp2's client side --------------------------------

struct Http2Client {
    // A stream's record, made on first use by operator[]; a status of 0 means no :status field
    // arrived.
    struct Answer {
        int status = 0;
        uint32_t resetCode = 0;
        bool reset = false;
        std::string body;
    };

    // Each callback gets this object as its user data and files what it sees under the frame's
    // stream ID. nghttp2 keeps its own copies of the callbacks and options, so both are freed once
    // the session exists. The SETTINGS frame is queued so that the first bytes() carries it.
    Http2Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                          const uint8_t* value, size_t valueLength, uint8_t, void* self) {
                if (std::string_view(reinterpret_cast<const char*>(name), nameLength) == ":status")
                    static_cast<Http2Client*>(self)->answers[frame->hd.stream_id].status =
                        std::stoi(std::string(reinterpret_cast<const char*>(value), valueLength));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* self) {
                static_cast<Http2Client*>(self)->answers[id].body.append(reinterpret_cast<const char*>(data), length);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                auto& client = *static_cast<Http2Client*>(self);
                // RST_STREAM and GOAWAY are the only control frames the tests look at.
                if (frame->hd.type == NGHTTP2_RST_STREAM) {
                    client.answers[frame->hd.stream_id].reset = true;
                    client.answers[frame->hd.stream_id].resetCode = frame->rst_stream.error_code;
                }
                if (frame->hd.type == NGHTTP2_GOAWAY) client.goaway = true;
                return 0;
            });
        nghttp2_option* options = nullptr;
        nghttp2_option_new(&options);
        // The server's own limit, not the client's assumption, then decides which streams are
        // refused.
        nghttp2_option_set_peer_max_concurrent_streams(options, 1000);  // send them all at once
        nghttp2_session_client_new2(&session, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Http2Client() { nghttp2_session_del(session); }

    // A request's pseudo-header fields, as nghttp2 takes them (the nva point into fields).
    struct RequestHead {
        // Each nghttp2_nv points into the strings of fields, so fields must not change or move
        // after this loop.
        RequestHead(const std::string& method, const std::string& path)
            : fields{{":method", method}, {":scheme", "https"}, {":authority", "t"}, {":path", path}} {
            for (auto& [name, value] : fields)
                nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // Copying is forbidden because a copy's nva would still point into the original's strings.
        RequestHead(const RequestHead&) = delete;
        RequestHead& operator=(const RequestHead&) = delete;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<nghttp2_nv> nva;
    };

    // The body is a byte count kept in bodiesLeft. A deque never moves its elements on
    // emplace_back, so the pointer handed to nghttp2 stays valid while more requests are added.
    // The read callback fills with 'b' until the count reaches zero and then sets EOF. nghttp2
    // copies the header fields and the provider on submit, so both may go out of scope. Returns
    // the new stream ID.
    int32_t request(const std::string& method, const std::string& path, std::size_t bodyBytes = 0) {
        RequestHead head(method, path);
        nghttp2_data_provider provider{};
        provider.source.ptr = &bodiesLeft.emplace_back(bodyBytes);
        provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                    nghttp2_data_source* source, void*) -> ssize_t {
            auto* left = static_cast<std::size_t*>(source->ptr);
            std::size_t n = std::min(length, *left);
            std::memset(buffer, 'b', n);
            *left -= n;
            if (*left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        // With no provider the request ends on its HEADERS frame, which is what a GET needs.
        return nghttp2_submit_request(session, nullptr, head.nva.data(), head.nva.size(),
                                      bodyBytes ? &provider : nullptr, nullptr);
    }

    // A POST whose body has not begun: the stream stays open until end().
    int32_t open(const std::string& path) {
        RequestHead head("POST", path);
        // Stream ID -1 lets nghttp2 pick the next one, and without END_STREAM the stream stays
        // open.
        return nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, -1, nullptr, head.nva.data(), head.nva.size(),
                                      nullptr);
    }

    // Ends an open stream's request with an empty body.
    void end(int32_t id) {
        nghttp2_data_provider provider{};
        // The callback writes nothing and only sets EOF, which gives one empty DATA frame ending
        // the stream.
        provider.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t* flags, nghttp2_data_source*,
                                    void*) -> ssize_t {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        };
        nghttp2_submit_data(session, NGHTTP2_FLAG_END_STREAM, id, &provider);
    }

    std::string bytes() {
        std::string out;
        const uint8_t* data = nullptr;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
        return out;
    }

    void receive(const std::string& output) {
        nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(output.data()), output.size());
    }

    // Turns until neither side has more to say, then the client leaves.
    void converse(const HttpsSettings& settings) {
        MemoryExchange server(Protocol::http2, settings, echo);
        // The cap of 100 turns bounds the loop if the two sides kept answering each other.
        for (int turn = 0; turn < 100; ++turn) {
            std::string sent = bytes();
            std::string answer = server.talk(sent);
            if (sent.empty() && answer.empty()) break;
            receive(answer);
        }
        // Whatever the server writes while closing is still delivered, so late answers are
        // recorded.
        receive(server.finish());
    }

    nghttp2_session* session = nullptr;
    std::map<int32_t, Answer> answers;
    // A deque, because the read callbacks hold pointers to these counters.
    std::deque<std::size_t> bodiesLeft;  // of each request body still to send
    bool goaway = false;
};

TEST(Http2Session, ExcessStreamsAloneAreRefused) {
    HttpsSettings settings;
    // The server's settings are left at their defaults, which allow 100 open streams, as the
    // checks below show.
    Http2Client client;
    MemoryExchange server(Protocol::http2, settings, echo);
    // 103 requests open at once (their bodies not begun): the last three are refused.
    std::vector<int32_t> ids;
    for (int i = 0; i < 103; ++i) ids.push_back(client.open("/n" + std::to_string(i)));
    // A single talk carries all 103 HEADERS frames, so the refusals happen within one read.
    client.receive(server.talk(client.bytes()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        // Only streams 100 to 102 are reset, and each with REFUSED_STREAM, not a connection error.
        EXPECT_EQ(client.answers[ids[i]].reset, i >= 100);
        if (i >= 100) {
            EXPECT_EQ(client.answers[ids[i]].resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
        }
    }
    // The connection goes on: the hundred are answered once they end.
    for (std::size_t i = 0; i < 100; ++i) client.end(ids[i]);
    client.receive(server.talk(client.bytes()));
    client.receive(server.finish());
    // Refusing streams did not end the connection: no GOAWAY arrived.
    EXPECT_FALSE(client.goaway);
    for (std::size_t i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.answers[ids[i]].status, 200);
        EXPECT_EQ(client.answers[ids[i]].body, "POST /n" + std::to_string(i) + " 0\n");
    }
}

TEST(Http2Session, BodiesAreCountedAndDroppedUpToTheLimit) {
    HttpsSettings settings;
    settings.maxBodyBytes = 20000;
    Http2Client client;
    // Exactly at the limit, so it is accepted and echo reports all 20,000 bytes as counted.
    int32_t within = client.request("POST", "/a", 20000);
    // Over the limit, so this stream alone gets 413 while the GET beside it is answered normally.
    int32_t beyond = client.request("POST", "/b", 30000);
    int32_t plain = client.request("GET", "/c");
    client.converse(settings);
    EXPECT_EQ(client.answers[within].status, 200);
    EXPECT_EQ(client.answers[within].body, "POST /a 20000\n");
    EXPECT_EQ(client.answers[beyond].status, 413);
    EXPECT_EQ(client.answers[plain].body, "GET /c 0\n");
}

// ---- streaming answers (an event stream) ---------------------------------

// What streaming answers send: each holds only the newest piece pushed
// (a slow client skips older ones), and is counted while the transport
// still holds it.
struct TestFeed {
    struct Listener {
        // Holds one piece only: a push overwrites it, so a piece not yet taken is lost.
        std::string pending;
        std::function<void()> wake;
    };
    // Weak pointers, so a listener expires once the session releases the stream's closures; open()
    // counts those still alive.
    std::vector<std::weak_ptr<Listener>> listeners;

    void push(const std::string& piece) {
        for (auto& weak : listeners) {
            if (auto listener = weak.lock()) {
                listener->pending = piece;
                // wake stays empty until the session starts the stream; a push before that only
                // stores the piece.
                if (listener->wake) listener->wake();
            }
        }
    }
    std::size_t open() const {
        return std::count_if(listeners.begin(), listeners.end(), [](const auto& l) { return !l.expired(); });
    }
};

RequestHandler streamingOn(TestFeed& feed) {
    // Paths other than /events fall through to echo. For /events, the listener is shared by the
    // start and take closures held by the session, so it lives exactly as long as the session
    // keeps the stream.
    return [&feed](const HttpRequest& request) {
        if (request.path != "/events") return echo(request);
        auto listener = std::make_shared<TestFeed::Listener>();
        feed.listeners.push_back(listener);
        HttpResponse answer;
        answer.headers = {{"Content-Type", "text/event-stream"}};
        answer.stream = std::make_shared<StreamingBody>();
        answer.stream->start = [listener](std::function<void()> wake) { listener->wake = std::move(wake); };
        // exchange empties pending, so a second take before the next push returns an empty string.
        answer.stream->take = [listener] { return std::exchange(listener->pending, std::string()); };
        return answer;
    };
}

TEST(Http1Session, StreamingAnswerIsARequestInProgressUntilTheClientLeaves) {
    HttpsSettings settings;
    TestFeed feed;
    MemoryExchange server(Protocol::http1, settings, streamingOn(feed));
    std::string head = server.talk("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    // Without Content-Length or chunked coding, the body runs until the connection closes, which
    // Connection: close announces.
    EXPECT_NE(head.find("Connection: close\r\n\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;

    feed.push("one\n\n");
    // An empty talk still returns what the stream produced after the push woke it.
    EXPECT_EQ(server.talk(""), "one\n\n");
    feed.push("two\n\n");  // not taken before the next one: dropped
    feed.push("three\n\n");
    EXPECT_EQ(server.talk(""), "three\n\n");

    // Listening is work in progress: a newcomer from the same address at
    // its cap is turned away rather than evicting the listener.
    ConnectionTable& table = *server.context->table;
    ASSERT_EQ(table.size(), 1u);
    // Only one connection exists, and it counts one request in progress while it streams.
    EXPECT_EQ(table.entries.front()->inProgress.load(), 1u);
    // A further connection from this address is refused rather than the streaming one being
    // evicted, and the feed keeps its one listener.
    EXPECT_FALSE(table.admit("192.0.2.1", 256, 1));
    EXPECT_EQ(feed.open(), 1u);

    // Ending the connection releases the stream's closures, which expires the listener and empties
    // the table.
    server.finish();
    EXPECT_EQ(feed.open(), 0u) << "the stream ends with the connection";
    EXPECT_EQ(table.size(), 0u);
}

TEST(Http2Session, StreamingAnswersHoldNoHandlerShare) {
    HttpsSettings settings;
    settings.workerSharePerConnection = 2;
    // Five listeners and one plain GET fill the six streams, so the seventh request is refused.
    // The listeners exceed the share of 2, yet /after is still answered, so streaming answers hold
    // no share.
    settings.maxConcurrentStreams = 6;
    TestFeed feed;
    Http2Client client;
    std::vector<int32_t> listeners;
    for (int i = 0; i < 5; ++i) listeners.push_back(client.request("GET", "/events"));
    const int32_t plain = client.request("GET", "/after");
    const int32_t excess = client.request("GET", "/events");
    MemoryExchange server(Protocol::http2, settings, streamingOn(feed));
    // At most 20 turns, ending as soon as neither side has anything to send.
    auto turns = [&] {
        for (int turn = 0; turn < 20; ++turn) {
            std::string sent = client.bytes();
            std::string answer = server.talk(sent);
            if (sent.empty() && answer.empty()) break;
            client.receive(answer);
        }
    };
    turns();
    EXPECT_EQ(client.answers[plain].status, 200);
    EXPECT_EQ(client.answers[plain].body, "GET /after 0\n");
    EXPECT_TRUE(client.answers[excess].reset);
    EXPECT_EQ(client.answers[excess].resetCode, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(feed.open(), 5u);
    // The connection counts each of its five open listeners as a request in progress.
    EXPECT_EQ(server.context->table->entries.front()->inProgress.load(), 5u);

    // One push reaches all five listeners, each receiving the same piece.
    feed.push("event\n\n");
    turns();
    for (int32_t id : listeners) {
        EXPECT_EQ(client.answers[id].status, 200) << id;
        EXPECT_EQ(client.answers[id].body, "event\n\n") << id;
        EXPECT_FALSE(client.answers[id].reset) << id;
    }

    // A listener that leaves ends its feed alone; the others go on.
    nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, listeners[0], NGHTTP2_CANCEL);
    turns();
    EXPECT_EQ(feed.open(), 4u);
    EXPECT_EQ(server.context->table->entries.front()->inProgress.load(), 4u);
    client.receive(server.finish());
    EXPECT_EQ(feed.open(), 0u);
}

// ---- frames on streams that are not open, sent raw -------------------------

std::string frame(uint8_t type, uint8_t flags, int32_t id, std::string_view payload = {}) {
    // An HTTP/2 frame header is 9 bytes: a 24-bit length, the type, the flags and a 32-bit stream
    // ID, all big-endian.
    const auto length = static_cast<uint32_t>(payload.size());
    const auto stream = static_cast<uint32_t>(id);
    std::string out = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                       static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return out.append(payload);
}

// GET / of authority "t": :method, :scheme and :path from HPACK's static
// table, :authority a literal never indexed, so the block can be sent again
// without a dynamic table.
std::string get(int32_t id, bool endStream = true) {
    // Without END_STREAM the stream stays open, as the refused and reset cases need.
    const uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0);
    return frame(NGHTTP2_HEADERS, flags, id, std::string_view("\x82\x87\x84\x01\x01t", 6));
}
// A DATA frame with four payload bytes that ends the stream.
std::string data(int32_t id) { return frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, id, "test"); }
std::string windowUpdate(int32_t id) { return frame(NGHTTP2_WINDOW_UPDATE, 0, id, std::string_view("\0\0\0\x64", 4)); }
std::string cancel(int32_t id) { return frame(NGHTTP2_RST_STREAM, 0, id, std::string_view("\0\0\0\x08", 4)); }
std::string priority(int32_t id) { return frame(NGHTTP2_PRIORITY, 0, id, std::string_view("\0\0\0\0\x10", 5)); }
// PING goes on stream 0, and its payload has to be exactly eight bytes, as this one is.
std::string ping() { return frame(NGHTTP2_PING, 0, 0, "relaisd!"); }

struct WireFrame {
    uint8_t type = 0;
    uint8_t flags = 0;
    int32_t id = 0;
    std::string payload;
};

// Splits bytes into whole frames; a partial frame at the end is left out. The reserved top bit is
// masked off the stream ID.
std::vector<WireFrame> framesOf(std::string_view bytes) {
    std::vector<WireFrame> frames;
    auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    while (bytes.size() >= 9) {
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (bytes.size() < 9 + length) break;
        const auto id = static_cast<int32_t>((byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffffu);
        frames.push_back(
            {static_cast<uint8_t>(byte(3)), static_cast<uint8_t>(byte(4)), id, std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return frames;
}

uint32_t errorCodeOf(const WireFrame& frame) {
    // In GOAWAY the error code follows the 4-byte last stream ID; in RST_STREAM it is the first 4
    // bytes. Both are read big-endian.
    std::string_view code = std::string_view(frame.payload).substr(frame.type == NGHTTP2_GOAWAY ? 4 : 0, 4);
    uint32_t value = 0;
    for (char c : code) value = value << 8 | static_cast<uint8_t>(c);
    return value;
}

// RFC 9113 5.1: a frame on an idle stream, after the client's END_STREAM,
// after either side's reset, or on a lower stream ID never opened gets its
// error (or is allowed), whether the stream is still known to nghttp2 or
// only to the session's history.
TEST(Http2Session, FramesOnStreamsThatAreNotOpen) {
    // A marker outside the error codes the cases expect, meaning the connection must carry on.
    constexpr uint32_t none = ~0u;
    constexpr uint32_t protocolError = NGHTTP2_PROTOCOL_ERROR;
    constexpr uint32_t streamClosed = NGHTTP2_STREAM_CLOSED;
    struct Case {
        std::string name;
        std::vector<std::string> turns;  // each answered before the next is sent
        // The answer to the last turn, as GOAWAY or RST_STREAM; none: the connection goes on.
        uint32_t error;
        // Set to 1 only for the cases where our side resets a stream, so that stream 3 is refused.
        std::size_t maxStreams = 100;
    };
    // Stream 1 stays open, so stream 3 is refused (reset by us).
    const std::string refused = get(1, false) + get(3, false);
    // 257 streams answered one by one: stream 1 is older than the history.
    std::vector<std::string> forgotten;
    // Streams 1, 3, … up to 2 * window + 1 make window + 1 streams, each in its own turn.
    for (int32_t id = 1; id <= 2 * StreamHistory::window + 1; id += 2) forgotten.push_back(get(id));
    // Copies the given turns and appends one more, so every case gets its own list.
    auto after = [](std::vector<std::string> turns, std::string last) {
        turns.push_back(std::move(last));
        return turns;
    };
    // Frames on idle streams draw a connection PROTOCOL_ERROR, and PRIORITY is allowed on every
    // state. After an answer, DATA and HEADERS draw STREAM_CLOSED, while WINDOW_UPDATE and
    // RST_STREAM are allowed. After our own reset, frames are dropped. Opening stream 5 closes the
    // lower unused stream 3. Past the history, HEADERS on stream 1 is a PROTOCOL_ERROR, but on
    // stream 3, still remembered, a STREAM_CLOSED.
    const Case cases[] = {
        {"idle: DATA", {data(1)}, protocolError},
        {"idle: WINDOW_UPDATE", {windowUpdate(1)}, protocolError},
        {"idle: PRIORITY", {priority(1)}, none},
        // The frame in the same read as the request, before its answer.
        {"half-closed: DATA", {get(1) + data(1)}, streamClosed},
        {"half-closed: HEADERS", {get(1) + get(1)}, streamClosed},
        {"half-closed: WINDOW_UPDATE", {get(1) + windowUpdate(1)}, none},
        {"answered: DATA", {get(1), data(1)}, streamClosed},
        {"answered: HEADERS", {get(1), get(1)}, streamClosed},
        {"answered: WINDOW_UPDATE", {get(1), windowUpdate(1)}, none},
        {"answered: RST_STREAM", {get(1), cancel(1)}, none},
        {"answered: PRIORITY", {get(1), priority(1)}, none},
        {"reset by the client: DATA", {get(1, false) + cancel(1), data(1)}, streamClosed},
        {"reset by the client: DATA in the same read", {get(1, false) + cancel(1) + data(1)}, streamClosed},
        {"reset by the client: HEADERS", {get(1, false) + cancel(1), get(1)}, streamClosed},
        {"reset by the client: WINDOW_UPDATE", {get(1, false) + cancel(1), windowUpdate(1)}, streamClosed},
        {"reset by us: DATA dropped", {refused, data(3)}, none, 1},
        {"reset by us: HEADERS dropped", {refused, get(3)}, none, 1},
        {"lower, never used: HEADERS", {get(5), get(3)}, protocolError},
        {"lower, never used: HEADERS in the same read", {get(5) + get(3)}, protocolError},
        {"lower, never used: DATA", {get(5), data(3)}, protocolError},
        {"lower, never used: RST_STREAM", {get(5), cancel(3)}, none},
        {"forgotten: DATA dropped", after(forgotten, data(1)), none},
        {"forgotten: HEADERS", after(forgotten, get(1)), protocolError},
        {"remembered: HEADERS", after(forgotten, get(3)), streamClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsSettings settings;
        settings.maxConcurrentStreams = c.maxStreams;
        MemoryExchange server(Protocol::http2, settings, echo);
        // Every case starts with the client preface and an empty SETTINGS frame, and that answer
        // is discarded.
        server.talk(std::string(http2Preface) + frame(NGHTTP2_SETTINGS, 0, 0));
        std::string last;
        // Only the output of the last turn is kept and checked.
        for (const std::string& turn : c.turns) last = server.talk(turn);
        // A PING goes after the last turn, so an acknowledging PING proves the connection still
        // answers.
        if (c.error == none) last += server.talk(ping());
        std::vector<uint32_t> errors;  // of GOAWAY and RST_STREAM frames
        bool pong = false;
        for (const WireFrame& f : framesOf(last)) {
            if (f.type == NGHTTP2_GOAWAY || f.type == NGHTTP2_RST_STREAM) errors.push_back(errorCodeOf(f));
            if (f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK) != 0) pong = true;
        }
        if (c.error == none) {
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_TRUE(pong);
        } else {
            // Exactly one GOAWAY or RST_STREAM frame with that code must appear; the check does
            // not tell which of the two kinds it was.
            EXPECT_EQ(errors, std::vector<uint32_t>{c.error});
        }
    }
}

}  // namespace
}  // namespace relaisd
