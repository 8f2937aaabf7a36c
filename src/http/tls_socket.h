// TLS run by OpenSSL straight on the non-blocking TCP socket. Each
// operation calls OpenSSL first and, when OpenSSL asks for it, waits for the
// socket to become readable or writable, then calls again. Nothing is
// buffered here: OpenSSL's own record buffers are released while the
// connection is idle (SSL_MODE_RELEASE_BUFFERS on the context), so an idle
// connection costs little more than its SSL object.
//
// The operations meet Asio's AsyncReadStream and AsyncWriteStream rules, so
// Beast's HTTP reads and writes and asio::async_write work on it: a
// completion is never run inside the initiating call, handlers run on the
// socket's executor, and one read and one write may be outstanding at once.
// Errors: end of stream is asio::error::eof, OpenSSL's errors come in Asio's
// ssl category with the value of ERR_get_error(), socket errors as they are.
#pragma once

#include <openssl/ssl.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>

#include <cstddef>
#include <memory>

#include "core/owned.h"

namespace relaisd {

// What one call into OpenSSL left to do.
enum class TlsWant { nothing, readable, writable };

struct TlsAttempt {
    TlsWant want = TlsWant::nothing;  // nothing: the operation is finished
    boost::system::error_code error;
    std::size_t bytes = 0;
};

// The bytes of one write: the caller's single buffer, or a gathered copy of
// several small ones so that they leave in one record (and one send).
struct TlsWriteData {
    std::unique_ptr<char[]> gathered;  // kept only until the write completes
    boost::asio::const_buffer bytes;
    std::size_t written = 0;
};

// At most this much of a multi-buffer write is gathered: one full record.
inline constexpr std::size_t tlsGatherLimit = 16 * 1024;

struct TlsSocket {
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = boost::asio::ip::tcp::socket;

    // Throws boost::system::system_error when OpenSSL cannot make the SSL object.
    TlsSocket(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& context);
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    executor_type get_executor() { return socket.get_executor(); }
    boost::asio::ip::tcp::socket& next_layer() { return socket; }
    boost::asio::ip::tcp::socket& lowest_layer() { return socket; }
    SSL* native_handle() { return ssl.get(); }

    // Handler: void(error_code).
    template <typename Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token);

    // Handler: void(error_code, std::size_t). Reads into the first non-empty buffer.
    template <typename MutableBufferSequence, typename Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token);

    // Handler: void(error_code, std::size_t). The caller's bytes must stay
    // unchanged until the handler runs (OpenSSL retries with them).
    template <typename ConstBufferSequence, typename Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token);

    // Sends close_notify and completes; does not wait for the peer's.
    template <typename Token>
    auto async_shutdown(Token&& token);

    boost::asio::ip::tcp::socket socket;
    Owned<SSL, SSL_free> ssl;
};

// One call of the matching OpenSSL function on a TLS socket; a closed socket
// gives asio::error::bad_descriptor without touching OpenSSL.
TlsAttempt tlsHandshakeOnce(TlsSocket& tls);
TlsAttempt tlsReadOnce(TlsSocket& tls, boost::asio::mutable_buffer into);
TlsAttempt tlsWriteOnce(TlsSocket& tls, TlsWriteData& data);  // writes records until done or blocked
TlsAttempt tlsShutdownOnce(TlsSocket& tls);

// The bytes a write takes from a buffer sequence: a single non-empty buffer
// as it is, several ones gathered up to tlsGatherLimit bytes.
template <typename ConstBufferSequence>
TlsWriteData tlsWriteData(const ConstBufferSequence& buffers) {
    TlsWriteData data;
    std::size_t total = 0;
    std::size_t nonEmpty = 0;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
        boost::asio::const_buffer buffer(*it);
        if (buffer.size() == 0) continue;
        if (nonEmpty++ == 0) {
            data.bytes = buffer;
            if (buffer.size() >= tlsGatherLimit) return data;
        }
        total += buffer.size();
        if (total >= tlsGatherLimit) break;
    }
    if (nonEmpty <= 1) return data;
    std::size_t size = total < tlsGatherLimit ? total : tlsGatherLimit;
    data.gathered = std::make_unique_for_overwrite<char[]>(size);
    boost::asio::buffer_copy(boost::asio::buffer(data.gathered.get(), size), buffers);
    data.bytes = boost::asio::const_buffer(data.gathered.get(), size);
    return data;
}

namespace tls_detail {

// The steps of one operation: call OpenSSL, wait for what it asks, call
// again, until it is finished. A result of the very first call is posted, so
// that no handler runs inside the initiating function.
template <typename Step, bool withBytes>
struct Operation {
    Operation(TlsSocket& socket, Step first) : tls(socket), step(std::move(first)) {}

    TlsSocket& tls;
    Step step;
    bool started = false;
    bool finishedAtStart = false;
    TlsAttempt result;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
        if (finishedAtStart) {
            finish(self);
            return;
        }
        bool first = !started;
        started = true;
        if (waitError) {  // cancelled or closed while waiting
            result.error = waitError;
            result.want = TlsWant::nothing;
        } else {
            result = step(tls);
        }
        if (result.want != TlsWant::nothing) {
            tls.socket.async_wait(result.want == TlsWant::readable ? boost::asio::socket_base::wait_read
                                                                   : boost::asio::socket_base::wait_write,
                                  std::move(self));
            return;
        }
        if (first) {
            finishedAtStart = true;
            boost::asio::post(tls.socket.get_executor(), std::move(self));
            return;
        }
        finish(self);
    }

    template <typename Self>
    void finish(Self& self) {
        if constexpr (withBytes)
            self.complete(result.error, result.bytes);
        else
            self.complete(result.error);
    }
};

struct HandshakeStep {
    TlsAttempt operator()(TlsSocket& tls) { return tlsHandshakeOnce(tls); }
};

struct ReadStep {
    boost::asio::mutable_buffer into;
    TlsAttempt operator()(TlsSocket& tls) { return tlsReadOnce(tls, into); }
};

struct WriteStep {
    TlsWriteData data;
    TlsAttempt operator()(TlsSocket& tls) { return tlsWriteOnce(tls, data); }
};

struct ShutdownStep {
    TlsAttempt operator()(TlsSocket& tls) { return tlsShutdownOnce(tls); }
};

}  // namespace tls_detail

template <typename Token>
auto TlsSocket::async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    if (type == boost::asio::ssl::stream_base::client)
        SSL_set_connect_state(ssl.get());
    else
        SSL_set_accept_state(ssl.get());
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::Operation<tls_detail::HandshakeStep, false>(*this, {}), token, socket);
}

template <typename MutableBufferSequence, typename Token>
auto TlsSocket::async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
        into = boost::asio::mutable_buffer(*it);
        if (into.size() > 0) break;
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::Operation<tls_detail::ReadStep, true>(*this, {into}), token, socket);
}

template <typename ConstBufferSequence, typename Token>
auto TlsSocket::async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::Operation<tls_detail::WriteStep, true>(*this, {tlsWriteData(buffers)}), token, socket);
}

template <typename Token>
auto TlsSocket::async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::Operation<tls_detail::ShutdownStep, false>(*this, {}), token, socket);
}

}  // namespace relaisd
