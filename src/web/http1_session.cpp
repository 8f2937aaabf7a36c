// HTTP/1.1 over one TLS connection: keep-alive, requests strictly one after
// the other (pipelined ones wait in the read buffer), HEAD without body.
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/post.hpp>

#include <optional>

#include "web/https_connection.h"

namespace relaisd {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// The state of one connection. Every asynchronous step captures a shared_ptr to it, so it lives
// while any read, write or timer callback is pending. Control runs awaitRequest, readHeader, then
// continueThenReadBody or readBody, then dispatch and write. From there it goes back to
// awaitRequest on keep-alive, to closeGracefully otherwise, or into startStream for a streaming
// 200 answer.
struct Http1Session : std::enable_shared_from_this<Http1Session> {
    explicit Http1Session(std::shared_ptr<Connection> c) : connection(std::move(c)) {}

    std::shared_ptr<Connection> connection;
    boost::beast::flat_buffer buffer;
    // It is optional because each request gets a fresh parser through emplace: a Beast parser
    // reads only one message.
    std::optional<http::request_parser<http::string_body>> parser;
    // This is a member because async_write needs the message alive until it completes.
    http::response<http::string_body> response;
    std::shared_ptr<StreamingBody> stream;  // an answer that stays open
    // These bytes must stay untouched while a write of them is in flight. streamWriting marks
    // that, so pumpStream never starts a second write over them.
    std::string streamOut;
    bool streamWriting = false;

    const HttpsSettings& settings() const { return connection->ctx.settings; }

    // Between requests: wait for the first byte under the idle time-out,
    // then give the whole request the (shorter) request-read time-out.
    void awaitRequest() {
        // Bytes already in the buffer are a pipelined request, so it is parsed at once without the
        // idle wait.
        if (buffer.size() > 0) {
            readHeader();
            return;
        }
        auto self = shared_from_this();
        armTimer(connection->readTimer, settings().idleTimeout, [self] { self->connection->close(); });
        connection->stream.async_read_some(buffer.prepare(4096), [self](const error_code& ec, std::size_t n) {
            if (ec) {
                self->connection->close();
                return;
            }
            // commit makes the bytes just read visible to the parser in readHeader.
            self->buffer.commit(n);
            self->readHeader();
        });
    }

    void readHeader() {
        auto self = shared_from_this();
        // readBody does not arm readTimer again, so this one request-read limit covers the header
        // and the body together.
        armTimer(connection->readTimer, settings().requestReadTimeout, [self] { self->connection->close(); });
        parser.emplace();
        // Oversized requests become header_limit or body_limit errors, which readFailed answers
        // with 431 and 413.
        parser->header_limit(static_cast<std::uint32_t>(settings().maxHeaderBytes));
        parser->body_limit(settings().maxBodyBytes);
        http::async_read_header(connection->stream, buffer, *parser, [self](const error_code& ec, std::size_t) {
            if (ec) {
                self->readFailed(ec);
                return;
            }
            auto& head = self->parser->get();
            // is_done right after the header means the request has no body (say a GET without
            // Content-Length), so it is handled at once.
            if (self->parser->is_done()) {
                self->dispatch();
            } else if (boost::beast::iequals(head[http::field::expect], "100-continue")) {
                self->continueThenReadBody();
            } else {
                self->readBody();
            }
        });
    }

    void continueThenReadBody() {
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        auto self = shared_from_this();
        asio::async_write(connection->stream, asio::buffer(goOn), [self](const error_code& ec, std::size_t) {
            if (ec) {
                self->connection->close();
                return;
            }
            self->readBody();
        });
    }

    void readBody() {
        auto self = shared_from_this();
        http::async_read(connection->stream, buffer, *parser, [self](const error_code& ec, std::size_t) {
            if (ec) {
                self->readFailed(ec);
                return;
            }
            self->dispatch();
        });
    }

    // A broken or vanished client is simply closed; a request we refuse gets
    // its status first.
    void readFailed(const error_code& ec) {
        connection->readTimer.cancel();
        // A header that is too large gets 431 and a body that is too large gets 413. Any other
        // Beast parse error gets 400. end_of_stream and partial_message mean the client closed, so
        // nobody is left to answer.
        if (ec == http::error::header_limit) {
            answerAndClose(431);
        } else if (ec == http::error::body_limit) {
            answerAndClose(413);
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            answerAndClose(400);
        } else {
            connection->close();
        }
    }

    // Beast writes HTTP/1.1 as version 11. head and keepAlive both false make write send the body,
    // then close gracefully.
    void answerAndClose(int status) { write(plainResponse(status), 11, false, false); }

    void dispatch() {
        connection->readTimer.cancel();
        // release moves the message out of the parser, leaving the parser empty until the next
        // emplace.
        auto message = parser->release();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.host = std::string(message[http::field::host]);
        // The headers keep their wire order, duplicates included; requestHeader later returns the
        // first match.
        for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
        request.body = std::move(message.body());
        splitTarget(request);

        // These are taken now because message is a local of this call, while the answer may arrive
        // later through runHandler's callback.
        bool head = message.method() == http::verb::head;
        bool keepAlive = message.keep_alive();
        unsigned version = message.version();
        auto self = shared_from_this();
        runHandler(connection->ctx, std::move(request), [self, head, keepAlive, version](HttpResponse answer) {
            self->write(std::move(answer), version, head, keepAlive);
        });
    }

    void write(HttpResponse answer, unsigned version, bool head, bool keepAlive) {
        // Only a 200 stream for a non-HEAD request is streamed. Any other answer that carries a
        // stream has the stream dropped and is sent framed.
        if (answer.stream && answer.status == 200 && !head) {
            startStream(std::move(answer), version);
            return;
        }
        response = {};
        response.version(version);
        response.result(static_cast<unsigned>(answer.status));
        response.reason(statusText(answer.status));
        bool hasDate = false;
        for (auto& [name, value] : answer.headers) {
            // Framing headers, and any name or value holding CR or LF (or a colon in the name),
            // are dropped. A handler can therefore neither split the response nor contradict the
            // Content-Length set below.
            if (isFramingHeader(name) || name.find_first_of("\r\n:") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos)
                continue;
            if (boost::beast::iequals(name, "date")) hasDate = true;
            response.insert(name, value);
        }
        if (!hasDate) response.set(http::field::date, httpDate());
        // 1xx, 204 and 304 get neither body nor Content-Length. For HEAD, the length a GET would
        // get is still sent, but the body is not.
        bool bodyAllowed = answer.status >= 200 && answer.status != 204 && answer.status != 304;
        if (bodyAllowed) {
            response.set(http::field::content_length, std::to_string(answer.body.size()));
            if (!head) response.body() = std::move(answer.body);
        }
        response.keep_alive(keepAlive);

        auto self = shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->connection->close(); });
        // On completion, an error closes the connection, keep-alive waits for the next request,
        // and anything else ends with a TLS shutdown.
        http::async_write(connection->stream, response, [self, keepAlive](const error_code& ec, std::size_t) {
            self->connection->writeTimer.cancel();
            if (ec) {
                self->connection->close();
            } else if (keepAlive) {
                self->awaitRequest();
            } else {
                self->closeGracefully();
            }
        });
    }

    // A streaming answer: the head without a length and with
    // "Connection: close", then the body as it comes; the connection ends
    // with it. Nothing else is read from the client meanwhile.
    void startStream(HttpResponse answer, unsigned version) {
        // The head is built by hand rather than through Beast because the body has no known
        // length. Version 10 is HTTP/1.0; anything else answers as 1.1.
        std::string head = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
        bool hasDate = false;
        for (auto& [name, value] : answer.headers) {
            if (isFramingHeader(name) || name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos)
                continue;
            if (boost::beast::iequals(name, "date")) hasDate = true;
            head += name + ": " + value + "\r\n";
        }
        if (!hasDate) head += "Date: " + httpDate() + "\r\n";
        // With no length, the client learns the body has ended only when the connection closes.
        head += "Connection: close\r\n\r\n";
        stream = std::move(answer.stream);
        streamOut = std::move(head);
        streamWriting = true;
        auto self = shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->connection->close(); });
        asio::async_write(connection->stream, asio::buffer(streamOut), [self](const error_code& ec, std::size_t) {
            self->streamWriting = false;
            self->connection->writeTimer.cancel();
            if (ec) {
                self->connection->close();
                return;
            }
            // Reading starts only once the head is out, and only to notice the client leaving.
            self->watchForClose();
            // The wake callback holds only a weak pointer and posts onto the io context. A wake
            // therefore runs pumpStream on that context and does nothing once the session is gone.
            std::weak_ptr<Http1Session> weak = self;
            self->stream->start([weak, context = self->connection->keepContext] {
                asio::post(context->io, [weak] {
                    if (auto session = weak.lock()) session->pumpStream();
                });
            });
            // This immediate pump takes whatever was queued before start registered the wake.
            self->pumpStream();
        });
    }

    void pumpStream() {
        // It returns while a write is in flight, because that write's completion pumps again, or
        // once the stream was dropped. An empty take means nothing is queued yet; the next wake
        // resumes the pump.
        if (streamWriting || !stream) return;
        streamOut = stream->take();
        if (streamOut.empty()) return;
        streamWriting = true;
        auto self = shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->connection->close(); });
        asio::async_write(connection->stream, asio::buffer(streamOut), [self](const error_code& ec, std::size_t) {
            self->streamWriting = false;
            self->connection->writeTimer.cancel();
            if (ec) {
                self->connection->close();
                // Dropping stream releases the StreamingBody, and the check at the top turns later
                // wakes into no-ops.
                self->stream.reset();
                return;
            }
            self->pumpStream();
        });
    }

    // The only way to learn that a listening client has gone: its close.
    void watchForClose() {
        auto self = shared_from_this();
        // Whatever the client sends now, pipelined bytes included, is discarded; only a failed
        // read, meaning its close or reset, matters.
        buffer.consume(buffer.size());
        connection->stream.async_read_some(buffer.prepare(4096), [self](const error_code& ec, std::size_t) {
            if (ec) {
                self->connection->close();
                self->stream.reset();
                return;
            }
            self->watchForClose();
        });
    }

    // close_notify, then our half of the TCP connection; what the client
    // still sends (say the rest of a refused body) is read and dropped until
    // it closes, so that the answer reaches it. A client that keeps sending
    // is cut off by the handshake time-out.
    void closeGracefully() {
        auto self = shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->connection->close(); });
        // The shutdown runs under the write time-out, so a client that never acknowledges
        // close_notify cannot hold it open.
        connection->stream.async_shutdown([self](const error_code& ec) {
            self->connection->writeTimer.cancel();
            if (ec) {
                self->connection->close();
                return;
            }
            armTimer(self->connection->readTimer, self->settings().handshakeTimeout,
                     [self] { self->connection->close(); });
            drainThenClose(self->connection);
        });
    }
};

}  // namespace

void serveHttp1(std::shared_ptr<Connection> connection) {
    // The session keeps itself alive through the callbacks that awaitRequest starts; the
    // shared_ptr made here is dropped at once.
    std::make_shared<Http1Session>(std::move(connection))->awaitRequest();
}

}  // namespace relaisd
