// HTTP/1.1 over one connection: keep-alive, requests strictly one after the
// other (pipelined ones wait in the read buffer), HEAD without body. Strict
// framing: a request whose length a proxy in front of us could read
// differently is refused. Request bodies are counted and dropped as they
// arrive; the read buffer is the only memory a request holds. A streaming
// answer (an event stream) ends the connection when it ends.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <optional>

#include "http/connection.h"
#include "text/ascii.h"

namespace relaisd {

namespace http1_detail {

// A request body that is counted and dropped; no handler reads one.
struct DroppedBody {
    struct value_type {
        std::uint64_t received = 0;
    };

    struct reader {
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& received) : count(received) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t n = boost::asio::buffer_size(buffers);
            count.received += n;
            ec = {};
            return n;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }
        value_type& count;
    };
};

using RequestParser = boost::beast::http::request_parser<DroppedBody>;

// 0 when the head frames its message soundly, else the status to refuse it
// with (RFC 9112: one Host in HTTP/1.1; a transfer coding list must end in
// chunked, which HTTP/1.0 does not know).
int framingFault(const RequestParser& parser);

// The first chunk of a new request, and the room left for pipelined bytes.
inline constexpr std::size_t readChunk = 4096;
// The read an idle connection waits in: a request head of a script or
// browser usually fits; a longer one takes one more read. Kept small because
// every idle connection holds it.
inline constexpr std::size_t idleRead = 1024;

template <typename Stream>
struct Http1Session : std::enable_shared_from_this<Http1Session<Stream>> {
    using error_code = boost::system::error_code;

    explicit Http1Session(std::shared_ptr<BasicConnection<Stream>> c)
        : connection(std::move(c)), buffer(connection->ctx.settings.maxHeaderBytes + readChunk) {}

    std::shared_ptr<BasicConnection<Stream>> connection;
    boost::beast::flat_buffer buffer;  // at most the header limit and one read
    std::optional<RequestParser> parser;
    boost::beast::http::response<boost::beast::http::string_body> response;
    std::shared_ptr<StreamingBody> live;  // an answer that stays open; a request in progress while set
    std::string liveOut;
    bool liveWriting = false;

    const HttpsSettings& settings() const { return connection->ctx.settings; }

    // Between requests: wait for the first byte under the idle time-out,
    // then give the whole request the (shorter) request-read time-out.
    void awaitRequest() {
        if (buffer.size() > 0) {
            readHeader();
            return;
        }
        buffer.shrink_to_fit();  // an idle connection keeps no read buffer
        auto self = this->shared_from_this();
        armTimer(connection->readTimer, settings().idleTimeout, [self] { self->connection->close(); });
        connection->stream.async_read_some(buffer.prepare(idleRead), [self](const error_code& ec, std::size_t n) {
            if (ec) {
                self->connection->close();
                return;
            }
            self->buffer.commit(n);
            self->readHeader();
        });
    }

    void readHeader() {
        namespace http = boost::beast::http;
        auto self = this->shared_from_this();
        armTimer(connection->readTimer, settings().requestReadTimeout, [self] { self->connection->close(); });
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(settings().maxHeaderBytes));
        parser->body_limit(settings().maxBodyBytes);
        http::async_read_header(connection->stream, buffer, *parser, [self](const error_code& ec, std::size_t used) {
            if (ec) {
                self->readFailed(ec);
                return;
            }
            // The parser checks its limit only while a head is incomplete; a
            // whole head in one read is measured here.
            if (used > self->settings().maxHeaderBytes) {
                self->answerAndClose(431);
                return;
            }
            if (int status = framingFault(*self->parser); status != 0) {
                self->answerAndClose(status);
                return;
            }
            auto& head = self->parser->get();
            if (self->parser->is_done()) {
                self->dispatch();
            } else if (equalsIgnoringCase(head[http::field::expect], "100-continue")) {
                self->continueThenReadBody();
            } else {
                self->readBody();
            }
        });
    }

    void continueThenReadBody() {
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        auto self = this->shared_from_this();
        boost::asio::async_write(connection->stream, boost::asio::buffer(goOn),
                                 [self](const error_code& ec, std::size_t) {
                                     if (ec) {
                                         self->connection->close();
                                         return;
                                     }
                                     self->readBody();
                                 });
    }

    void readBody() {
        auto self = this->shared_from_this();
        boost::beast::http::async_read(connection->stream, buffer, *parser, [self](const error_code& ec, std::size_t) {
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
        namespace http = boost::beast::http;
        connection->readTimer.cancel();
        if (ec == http::error::header_limit ||
            (ec == http::error::buffer_overflow && !(parser && parser->is_header_done()))) {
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

    void answerAndClose(int status) { write(plainResponse(status), 11, false, false, false); }

    void dispatch() {
        namespace http = boost::beast::http;
        connection->readTimer.cancel();
        auto& message = parser->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.host = std::string(message[http::field::host]);
        request.peer = connection->peer;
        for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
        request.bodyLength = message.body().received;
        splitTarget(request);

        bool head = message.method() == http::verb::head;
        bool keepAlive = message.keep_alive();
        unsigned version = message.version();
        parser.reset();
        connection->requestStarted();
        auto self = this->shared_from_this();
        runHandler(connection->ctx, connection->entry.address, connection->gone, std::move(request),
                   [self, head, keepAlive, version](HttpResponse answer) {
                       self->write(std::move(answer), version, head, keepAlive, true);
                   });
    }

    void write(HttpResponse answer, unsigned version, bool head, bool keepAlive, bool requested) {
        namespace http = boost::beast::http;
        if (isStreaming(answer) && !head && requested) {
            startStream(std::move(answer), version);
            return;
        }
        response = {};
        response.version(version);
        response.result(static_cast<unsigned>(answer.status));
        response.reason(statusText(answer.status));
        AnswerHead finished = finishAnswerHead(answer);
        for (const auto& [name, value] : finished.fields) response.insert(name, value);
        if (finished.bodyAllowed && !head) response.body() = std::move(answer.body);
        response.keep_alive(keepAlive);

        auto self = this->shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->connection->close(); });
        http::async_write(connection->stream, response,
                          [self, keepAlive, requested](const error_code& ec, std::size_t) {
                              self->connection->writeTimer.cancel();
                              self->response = {};
                              if (requested) self->connection->requestEnded();
                              if (ec) {
                                  self->connection->close();
                              } else if (keepAlive) {
                                  self->awaitRequest();
                              } else {
                                  StreamOps<Stream>::closeGently(self->connection);
                              }
                          });
    }

    // A streaming answer: the head without a length and with "Connection:
    // close", then the body as it comes, until the client leaves. It stays
    // a request in progress all along, so a newcomer never evicts it.
    void startStream(HttpResponse answer, unsigned version) {
        std::string head = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
        for (const auto& [name, value] : finishAnswerHead(answer).fields) head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        live = std::move(answer.stream);
        sendLive(std::move(head), true);
    }

    void sendLive(std::string bytes, bool first) {
        liveOut = std::move(bytes);
        liveWriting = true;
        auto self = this->shared_from_this();
        armTimer(connection->writeTimer, settings().writeTimeout, [self] { self->connection->close(); });
        boost::asio::async_write(connection->stream, boost::asio::buffer(liveOut),
                                 [self, first](const error_code& ec, std::size_t) {
                                     self->liveWriting = false;
                                     self->connection->writeTimer.cancel();
                                     if (ec || !self->live) {
                                         self->endStream();
                                         return;
                                     }
                                     if (first) self->beginFeed();
                                     self->pumpStream();
                                 });
    }

    void beginFeed() {
        watchForClose();
        std::weak_ptr<Http1Session> weak = this->shared_from_this();
        live->start([weak, context = connection->keepContext] {
            boost::asio::post(context->io, [weak] {
                if (auto session = weak.lock()) session->pumpStream();
            });
        });
    }

    void pumpStream() {
        if (liveWriting || !live) return;
        std::string next = live->take();
        if (!next.empty()) sendLive(std::move(next), false);
    }

    // The only way to learn that a listening client has gone: its close.
    // What it sends meanwhile is dropped.
    void watchForClose() {
        auto self = this->shared_from_this();
        buffer.consume(buffer.size());
        connection->stream.async_read_some(buffer.prepare(readChunk), [self](const error_code& ec, std::size_t) {
            if (ec) {
                self->endStream();
                return;
            }
            self->watchForClose();
        });
    }

    void endStream() {
        if (live) {
            live.reset();  // ends the subscription
            connection->requestEnded();
        }
        connection->close();
    }
};

}  // namespace http1_detail

template <typename Stream>
void serveHttp1(std::shared_ptr<BasicConnection<Stream>> connection) {
    std::make_shared<http1_detail::Http1Session<Stream>>(std::move(connection))->awaitRequest();
}

}  // namespace relaisd
