// TlsSocket against a blocking OpenSSL client on a thread of its own, over
// loopback TCP: what the HTTP tests do not reach (a read and a write
// outstanding at once, partial writes over small socket buffers, data held
// inside OpenSSL, the ways a peer can leave, cancellation).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "http/tls_socket.h"

namespace relaisd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A throw-away self-signed P-256 certificate, made once in memory.
void useFreshCertificate(SSL_CTX* ctx) {
    // EVP_EC_gen makes a new P-256 key on each call. The certificate is self-signed: the subject
    // name is reused as the issuer, and the certificate is signed with its own key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Serial 1, valid from now until 86400 s later. The client context below sets no verification,
    // so a well-formed certificate is all the handshake needs.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    // Length -1 lets OpenSSL measure the string itself. Location -1 appends the entry, and set 0
    // starts a new RDN for it.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // The context keeps its own references to the certificate and key, so the local handles are
    // released right after.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// One connected, handshaken pair: `server` is ours, `client` a blocking
// OpenSSL client whose socket times out after 10 s.
struct TlsSocketTest : ::testing::Test {
    // Only the test thread runs this context. The peer thread talks to the server only through
    // blocking OpenSSL calls on its own descriptor.
    asio::io_context io{1};
    asio::ssl::context context{asio::ssl::context::tls_server};
    // Optional so that a test can destroy the TlsSocket and build a new one for each fresh
    // connection, as the peer-leaving cases do.
    std::optional<TlsSocket> server;
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL* client = nullptr;
    // -1 means there is no client descriptor. dropClient and the cases that close the descriptor
    // themselves put it back to -1.
    int clientFd = -1;

    void SetUp() override {
        SSL_CTX* native = context.native_handle();
        // The server context that every TlsSocket here is built with: OpenSSL may free its buffers
        // while idle.
        SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_set_num_tickets(native, 0);  // no unread ticket may turn the client's close into a reset
        useFreshCertificate(native);
    }

    void TearDown() override {
        // The client SSL and descriptor go first, then the context they were made from.
        dropClient();
        SSL_CTX_free(clientContext);
    }

    void dropClient() {
        // SSL_free takes null, so dropClient may run before connect or twice in a row.
        SSL_free(client);
        client = nullptr;
        // The guard keeps a descriptor that a case already closed, and marked -1, from being
        // closed again.
        if (clientFd >= 0) ::close(clientFd);
        clientFd = -1;
    }

    // smallBuffers: 4 KiB socket buffers on both ends, so that large writes block.
    void connect(bool smallBuffers = false) {
        // Port 0 lets the kernel choose a free port, which local_endpoint reports below.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The timeouts bound every blocking SSL_read and SSL_write on the client. A server that
        // stalls then fails the test instead of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(clientFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(clientFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        // Only the client's receive buffer and the server's send buffer are shrunk, and together
        // they carry all server-to-client data. The receive buffer is set before connect so it is
        // in force when the connection is set up.
        int small = 4096;
        if (smallBuffers) ::setsockopt(clientFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(acceptor.local_endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connect completes against the listen backlog, so the blocking accept on this same thread
        // returns at once.
        ASSERT_EQ(::connect(clientFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        tcp::socket accepted = acceptor.accept();
        if (smallBuffers) accepted.set_option(asio::socket_base::send_buffer_size(small));
        server.emplace(std::move(accepted), context);

        client = SSL_new(clientContext);
        SSL_set_fd(client, clientFd);
        bool clientDone = false;
        // SSL_connect blocks, so it runs on its own thread while io drives the server half.
        // clientDone is read only after the join.
        std::thread handshake([&] { clientDone = SSL_connect(client) == 1; });
        std::optional<error_code> serverDone;
        server->async_handshake(asio::ssl::stream_base::server, [&](const error_code& ec) { serverDone = ec; });
        // run_for returns once the handshake handler has run and no work is left, or after 10 s.
        // restart is needed before io can run again.
        io.run_for(10s);
        io.restart();
        // Joined before any ASSERT: an early return with a joinable thread would call
        // std::terminate.
        handshake.join();
        ASSERT_TRUE(clientDone);
        ASSERT_TRUE(serverDone.has_value());
        ASSERT_FALSE(*serverDone) << serverDone->message();
    }

    // SSL_read returns at most one record per call, so this loops until total bytes have arrived.
    // It stops at the first close or error, and the caller then sees a shorter string.
    std::string clientRead(std::size_t total) {
        std::string text;
        char chunk[16384];
        while (text.size() < total) {
            int n = SSL_read(client, chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

    void clientWrite(const std::string& bytes) {
        // Without partial-write mode, SSL_write returns the full length or fails, so comparing
        // with the size checks the whole write.
        ASSERT_EQ(SSL_write(client, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }
};

// The i/251 term shifts the letter sequence every 251 bytes. For example, byte 251 is 'q' where
// the 26-letter cycle alone would give 'p', so chunks taken at different offsets rarely look
// alike.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

TEST_F(TlsSocketTest, AReadAndALargeWriteOutstandingAtOnceBothComplete) {
    // With small buffers, the 1 MiB body cannot leave before the client starts reading, so the
    // write stays outstanding.
    connect(true);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string body = pattern(1024 * 1024 + 17);

    std::string received;
    bool closeNotifySeen = false;
    std::thread peer([&] {
        std::this_thread::sleep_for(100ms);  // let the server's write fill the socket buffers first
        // The client sends "ping" only after reading the whole response. The server's read
        // therefore stays pending through the entire write.
        received = clientRead(head.size() + body.size());
        clientWrite("ping");
        char rest[16];
        // After ping, the server's read handler starts async_shutdown. Here SSL_read returns 0
        // with SSL_ERROR_ZERO_RETURN only when a close_notify has arrived.
        int n = SSL_read(client, rest, sizeof rest);
        closeNotifySeen = n == 0 && SSL_get_error(client, n) == SSL_ERROR_ZERO_RETURN;
    });

    std::array<char, 64> input{};
    std::optional<error_code> readDone, writeDone, shutdownDone;
    std::size_t readBytes = 0, written = 0;
    // The shutdown is chained into the read handler, so it starts only after ping, and ping
    // follows the client's receipt of every written byte.
    server->async_read_some(asio::buffer(input), [&](const error_code& ec, std::size_t n) {
        readDone = ec;
        readBytes = n;
        server->async_shutdown([&](const error_code& ec) { shutdownDone = ec; });
    });
    // Two buffers in one async_write: written must equal the sum of both sizes.
    asio::async_write(*server, std::array{asio::buffer(head), asio::buffer(body)},
                      [&](const error_code& ec, std::size_t n) {
                          writeDone = ec;
                          written = n;
                      });
    // 20 s covers a megabyte pushed through 4 KiB buffers.
    io.run_for(20s);
    peer.join();

    ASSERT_TRUE(writeDone.has_value());
    EXPECT_FALSE(*writeDone) << writeDone->message();
    EXPECT_EQ(written, head.size() + body.size());
    // Compared with == rather than EXPECT_EQ, so a mismatch prints only the received size and not
    // a megabyte of text.
    EXPECT_TRUE(received == head + body) << "received " << received.size() << " bytes";
    ASSERT_TRUE(readDone.has_value());
    EXPECT_FALSE(*readDone) << readDone->message();
    EXPECT_EQ(std::string(input.data(), readBytes), "ping");
    ASSERT_TRUE(shutdownDone.has_value());
    EXPECT_FALSE(*shutdownDone) << shutdownDone->message();
    EXPECT_TRUE(closeNotifySeen);
}

TEST_F(TlsSocketTest, SmallBuffersOfOneWriteLeaveInOneRecord) {
    connect();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    std::optional<error_code> writeDone;
    asio::async_write(*server, std::array{asio::buffer(head), asio::buffer(std::string_view("hello"))},
                      [&](const error_code& ec, std::size_t) { writeDone = ec; });
    io.run_for(10s);
    ASSERT_TRUE(writeDone.has_value());
    EXPECT_FALSE(*writeDone);
    char chunk[512];
    int n = SSL_read(client, chunk, sizeof chunk);  // one SSL_read returns at most one record
    // A single SSL_read returning head and body together shows that both buffers went out in one
    // record.
    EXPECT_EQ(std::string(chunk, n > 0 ? static_cast<std::size_t>(n) : 0), head + "hello");
}

TEST_F(TlsSocketTest, DataAlreadyInsideOpenSslIsReadWithoutWaitingForTheSocket) {
    connect();
    const std::string sent = pattern(1000);
    clientWrite(sent);  // one record; the client then stays silent with the connection open
    std::string got;
    // All 1000 bytes come in one record. After the first 10-byte read, the other 990 sit decrypted
    // inside OpenSSL while the socket stays silent. A read that waited for socket readiness would
    // stall until run_for ends.
    std::array<char, 10> small{};
    std::optional<error_code> failed;
    // Held in a std::function so the handler can re-arm the next read through the captured
    // reference, until every sent byte has arrived.
    std::function<void()> readNext = [&] {
        server->async_read_some(asio::buffer(small), [&](const error_code& ec, std::size_t n) {
            if (ec) {
                failed = ec;
                return;
            }
            got.append(small.data(), n);
            if (got.size() < sent.size()) readNext();
        });
    };
    readNext();
    io.run_for(5s);
    EXPECT_FALSE(failed.has_value()) << failed->message();
    EXPECT_EQ(got, sent);
}

TEST_F(TlsSocketTest, HowThePeerLeavesDecidesTheReadError) {
    // leave acts out the client's departure on its SSL and descriptor. expected accepts the error
    // the server's pending read must end with.
    struct Case {
        const char* name;
        std::function<void(SSL*, int&)> leave;
        std::function<bool(const error_code&)> expected;
    };
    const Case cases[] = {
        {"close_notify, then close",
         [](SSL* ssl, int& fd) {
             // SSL_shutdown sends close_notify, then the write half of TCP is closed. This clean
             // TLS close and a bare FIN between records are both expected as eof.
             SSL_shutdown(ssl);
             ::shutdown(fd, SHUT_WR);
         },
         [](const error_code& ec) { return ec == asio::error::eof; }},
        {"TCP close between records", [](SSL*, int& fd) { ::shutdown(fd, SHUT_WR); },
         [](const error_code& ec) { return ec == asio::error::eof; }},
        {"TCP close within a record",
         [](SSL*, int& fd) {
             const char partial[] = "\x17\x03\x03\x00\x40truncated";  // promises 64 bytes, sends 9
             ::send(fd, partial, sizeof partial - 1, 0);
             ::shutdown(fd, SHUT_WR);
         },
         [](const error_code& ec) { return ec == asio::ssl::error::stream_truncated; }},
        {"reset",
         [](SSL*, int& fd) {
             linger abort{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             ::close(fd);  // with unread data or zero linger: a reset
             // Already closed here, so -1 keeps dropClient from closing it a second time.
             fd = -1;
         },
         [](const error_code& ec) { return ec == asio::error::connection_reset; }},
    };
    // Each case needs a new connection, because the previous case's peer is gone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dropClient();
        // The old TlsSocket is destroyed before io is restarted, since the previous run_for left
        // io stopped.
        server.reset();
        io.restart();
        connect();
        std::array<char, 64> input{};
        std::optional<error_code> readDone;
        int calls = 0;
        // calls counts handler invocations: each departure must end the read exactly once.
        server->async_read_some(asio::buffer(input), [&](const error_code& ec, std::size_t) {
            ++calls;
            readDone = ec;
        });
        io.poll();  // the read now waits on the socket
        // The departure comes only after the read is waiting, so the error reaches a read that is
        // blocked on the socket.
        c.leave(client, clientFd);
        io.run_for(5s);
        EXPECT_EQ(calls, 1);
        ASSERT_TRUE(readDone.has_value());
        // The category name tells an asio error from an SSL error when the check fails.
        EXPECT_TRUE(c.expected(*readDone)) << readDone->category().name() << ": " << readDone->message();
    }
}

// No SIGPIPE handler is installed in this test: once the read has taken the
// reset, the write meets EPIPE, which must come as an error code rather than
// a signal that ends the process.
TEST_F(TlsSocketTest, WritingAfterThePeerResetFailsWithAnError) {
    connect();
    // A zero linger time turns close into a reset.
    linger abort{1, 0};
    ::setsockopt(clientFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(clientFd);
    // -1 so that TearDown does not close the descriptor again.
    clientFd = -1;
    const std::string body = pattern(256 * 1024);
    std::array<char, 64> input{};
    std::optional<error_code> readDone, writeDone;
    // The write starts inside the read handler, so it meets a connection that the read has already
    // seen reset.
    server->async_read_some(asio::buffer(input), [&](const error_code& ec, std::size_t) {
        readDone = ec;
        asio::async_write(*server, asio::buffer(body), [&](const error_code& ec, std::size_t) { writeDone = ec; });
    });
    io.run_for(5s);
    ASSERT_TRUE(readDone.has_value());
    EXPECT_EQ(*readDone, asio::error::connection_reset) << readDone->message();
    ASSERT_TRUE(writeDone.has_value());
    EXPECT_EQ(*writeDone, asio::error::broken_pipe) << writeDone->message();
}

TEST_F(TlsSocketTest, ClosingTheSocketEndsAPendingReadAndWriteOnceEach) {
    // Small buffers and a 4 MiB body the client never reads keep the write pending, while the read
    // waits for data that never comes.
    connect(true);
    const std::string body = pattern(4 * 1024 * 1024);  // the client never reads: the write blocks
    int readCalls = 0, writeCalls = 0;
    error_code readError, writeError;
    std::array<char, 64> input{};
    server->async_read_some(asio::buffer(input), [&](const error_code& ec, std::size_t) {
        ++readCalls;
        readError = ec;
    });
    asio::async_write(*server, asio::buffer(body), [&](const error_code& ec, std::size_t) {
        ++writeCalls;
        writeError = ec;
    });
    // After 200 ms both operations are surely waiting on the socket.
    asio::steady_timer later(io, 200ms);
    std::optional<error_code> afterClose;
    later.async_wait([&](const error_code&) {
        error_code ignored;
        // The TCP socket under TLS is closed directly, with no close_notify. Each pending
        // operation must then complete once, with an error.
        server->socket.shutdown(tcp::socket::shutdown_both, ignored);
        server->socket.close(ignored);
        // A read started on the closed socket fails at once with bad_descriptor, instead of
        // waiting or reporting something else.
        server->async_read_some(asio::buffer(input), [&](const error_code& ec, std::size_t) { afterClose = ec; });
    });
    io.run_for(5s);
    EXPECT_EQ(readCalls, 1);
    EXPECT_EQ(writeCalls, 1);
    EXPECT_TRUE(readError);
    EXPECT_TRUE(writeError);
    ASSERT_TRUE(afterClose.has_value());
    EXPECT_EQ(*afterClose, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace relaisd
