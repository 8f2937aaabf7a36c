// The OpenSSL calls behind TlsSocket and the mapping of their outcome to
// what to wait for or which error to report.
#include "http/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "http/latency_probe.h"

namespace relaisd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// What SSL_get_error says about a call that returned `result`; takes the
// call's error off OpenSSL's queue so that the next operation starts clean.
// systemError is errno as it was right after the call.
TlsAttempt outcome(SSL* ssl, int result, int systemError) {
    TlsAttempt attempt;
    int reason = SSL_get_error(ssl, result);
    unsigned long queued = ERR_get_error();
    ERR_clear_error();
    switch (reason) {
        case SSL_ERROR_NONE: break;
        case SSL_ERROR_WANT_READ: attempt.want = TlsWant::readable; break;
        case SSL_ERROR_WANT_WRITE: attempt.want = TlsWant::writable; break;
        case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
            attempt.error = asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            if (queued != 0)
                attempt.error = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            else if (systemError != 0)
                attempt.error = error_code(systemError, boost::system::system_category());
            else
                attempt.error = asio::error::eof;  // the peer closed the connection
            break;
        case SSL_ERROR_SSL:
            // OpenSSL 3 reports a TCP close without close_notify as an error;
            // at the end of a record it is the end of the stream, within a
            // record (bytes of it still held) a truncation.
            if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                attempt.error = SSL_has_pending(ssl) ? error_code(asio::ssl::error::stream_truncated)
                                                     : error_code(asio::error::eof);
            else
                attempt.error = error_code(static_cast<int>(queued), asio::error::get_ssl_category());
            break;
        default: attempt.error = error_code(static_cast<int>(queued), asio::error::get_ssl_category()); break;
    }
    return attempt;
}

int clampedLength(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// The BIO between OpenSSL and the descriptor: recv and send, so that a peer
// that went away gives EPIPE rather than SIGPIPE, and so that the calls stay
// plain socket calls (OpenSSL's own socket BIO uses read and write).
int descriptorOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int bioRead(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do n = ::recv(descriptorOf(bio), into, static_cast<std::size_t>(size), 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        latencyProbe(Probe::received);
        return static_cast<int>(n);
    }
    if (n == 0) {
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // OpenSSL asks BIO_eof() to tell a close from an error
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
}

int bioWrite(BIO* bio, const char* from, int size) {
    BIO_clear_retry_flags(bio);
    latencyProbe(Probe::sending);
    ssize_t n;
    do n = ::send(descriptorOf(bio), from, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
}

long bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default: return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketBioMethod() {
    static BIO_METHOD* method = [] {  // one for the process, never freed
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "relaisd socket");
        if (m != nullptr) {
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_ctrl(m, bioControl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

TlsAttempt closedSocket() {
    TlsAttempt attempt;
    attempt.error = asio::error::bad_descriptor;
    return attempt;
}

// One OpenSSL call on a clean error queue, with errno taken right after it,
// before anything else can change it.
struct OpenSslCall {
    int result;
    int systemError;
};

template <typename Call>
OpenSslCall callOpenSsl(Call call) {
    ERR_clear_error();
    errno = 0;
    int result = call();
    return {result, errno};
}

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket&& tcp, asio::ssl::context& context)
    : socket(std::move(tcp)), ssl(SSL_new(context.native_handle())) {
    BIO_METHOD* method = socketBioMethod();
    BIO* bio = ssl && method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        ERR_clear_error();
        throw boost::system::system_error(ec, "tls: cannot set up the connection");
    }
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO; the BIO does not own the descriptor
    // OpenSSL may return after each record and is called again with the
    // rest; a write retried after a wait may come from a moved buffer.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read what the socket has in one call instead of header and body apart;
    // the read buffer is still released once it is empty.
    SSL_set_read_ahead(ssl.get(), 1);
    if (socket.is_open()) {
        error_code ignored;
        socket.non_blocking(true, ignored);
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.native_handle())));
    }
}

// Every call first checks the socket: once Connection::close() has closed
// it, its descriptor number may already belong to another connection.

TlsAttempt tlsHandshakeOnce(TlsSocket& tls) {
    if (!tls.socket.is_open()) return closedSocket();
    auto [result, systemError] = callOpenSsl([&] { return SSL_do_handshake(tls.ssl.get()); });
    if (result == 1) return {};
    return outcome(tls.ssl.get(), result, systemError);
}

TlsAttempt tlsReadOnce(TlsSocket& tls, asio::mutable_buffer into) {
    if (into.size() == 0) return {};
    if (!tls.socket.is_open()) return closedSocket();
    auto [result, systemError] =
        callOpenSsl([&] { return SSL_read(tls.ssl.get(), into.data(), clampedLength(into.size())); });
    if (result > 0) return {TlsWant::nothing, {}, static_cast<std::size_t>(result)};
    return outcome(tls.ssl.get(), result, systemError);
}

// With partial writes OpenSSL returns after each record; the loop goes on
// with the rest. After a wait the same remaining bytes are offered again,
// as OpenSSL requires for a write it could not finish.
TlsAttempt tlsWriteOnce(TlsSocket& tls, TlsWriteData& data) {
    while (data.written < data.bytes.size()) {
        if (!tls.socket.is_open()) {
            TlsAttempt closed = closedSocket();
            closed.bytes = data.written;
            return closed;
        }
        const char* from = static_cast<const char*>(data.bytes.data()) + data.written;
        auto [result, systemError] = callOpenSsl(
            [&] { return SSL_write(tls.ssl.get(), from, clampedLength(data.bytes.size() - data.written)); });
        if (result <= 0) {
            TlsAttempt attempt = outcome(tls.ssl.get(), result, systemError);
            attempt.bytes = data.written;
            return attempt;
        }
        data.written += static_cast<std::size_t>(result);
    }
    return {TlsWant::nothing, {}, data.written};
}

// One SSL_shutdown sends close_notify; 0 (the peer's not yet seen) is done
// for us, as is 1.
TlsAttempt tlsShutdownOnce(TlsSocket& tls) {
    if (!tls.socket.is_open()) return closedSocket();
    auto [result, systemError] = callOpenSsl([&] { return SSL_shutdown(tls.ssl.get()); });
    if (result >= 0) return {};
    TlsAttempt attempt = outcome(tls.ssl.get(), result, systemError);
    if (attempt.want == TlsWant::readable) return {};  // only the peer's close_notify is missing
    return attempt;
}

}  // namespace relaisd
