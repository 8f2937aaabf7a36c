// serveHttps with a stand-in handler, driven over real TLS by curl, nghttp,
// openssl s_client and a small OpenSSL client of our own. The certificate is
// made at run time in a temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "http/listener.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

CommandResult run(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS client that sends raw bytes, for what curl hides from us.
struct TlsClient {
    explicit TlsClient(unsigned short port) {
        ctx = SSL_CTX_new(TLS_client_method());
        fd = connectTo(port);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(ssl, alpn, sizeof alpn);
        connected = fd >= 0 && SSL_connect(ssl) == 1;
    }
    ~TlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& bytes) { SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }
    std::string readSome(std::size_t most) {
        std::string text(most, '\0');
        int n = SSL_read(ssl, text.data(), static_cast<int>(most));
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return text;
    }
    std::string readAll() {  // until the server closes (or 10 s pass)
        std::string text, chunk;
        while (!(chunk = readSome(16384)).empty()) text += chunk;
        return text;
    }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool connected = false;
};

std::string queryValue(const std::string& query, const std::string& key) {
    auto at = query.find(key + "=");
    if (at == std::string::npos) return "";
    auto end = query.find('&', at);
    return query.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Echoes what it was given, sleeps, sends large bodies, throws; counts how
// many of its calls run at once.
struct StandIn {
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};

    HttpResponse operator()(const HttpRequest& request) {
        int now = ++inFlight;
        int seen = mostInFlight.load();
        while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {}
        HttpResponse response;
        response.headers = {{"Content-Type", "text/plain"}, {"X-Echo", "yes"}};
        if (request.path == "/slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(queryValue(request.query, "ms"))));
            response.body = "slept\n";
        } else if (request.path == "/large") {
            response.body.assign(std::stoul(queryValue(request.query, "n")), 'x');
        } else if (request.path == "/throw") {
            --inFlight;
            throw std::runtime_error("handler failed");
        } else {
            response.body = request.method + " " + request.path + " " + request.query + " " + request.host + " " +
                            std::to_string(request.bodyLength) + "\n";
        }
        --inFlight;
        return response;
    }
};

// The certificate pair and a captured standard error, for the whole process.
struct Scratch {
    fs::path dir;
    fs::path cert, key, otherKey, stderrLog;

    Scratch() {
        char pattern[] = "/tmp/http_transport.XXXXXX";
        dir = ::mkdtemp(pattern);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        otherKey = dir / "other-key.pem";
        stderrLog = dir / "stderr.log";
        auto made =
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                key.string() + " -out " + cert.string());
        if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.output);
        run("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out " + otherKey.string());
        // The server's diagnostics go to standard error; keep them for the checks.
        int log = ::open(stderrLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(log, STDERR_FILENO);
        ::close(log);
    }
    ~Scratch() { fs::remove_all(dir); }

    std::string logged() const { return readFile(stderrLog); }
};

Scratch& scratch() {
    static Scratch instance;
    return instance;
}

// The server logs from its own thread: wait up to 5 s for the line.
bool eventuallyLogged(const std::string& text, std::size_t after) {
    for (int i = 0; i < 100; ++i) {
        if (scratch().logged().find(text, after) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The servers run on detached threads until the process ends, so OpenSSL's
// exit handler must not free its locks under them (the daemon itself ends
// with _exit).
const bool openSslKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Runs serveHttps on its own thread for the rest of the process; returns
// once the port accepts connections, or with the error serveHttps gave.
struct RunningServer {
    unsigned short port = 0;
    std::shared_ptr<StandIn> standIn = std::make_shared<StandIn>();
    std::string url(const std::string& target) const { return "https://127.0.0.1:" + std::to_string(port) + target; }
};

RunningServer startServer(HttpsSettings settings = {}, ImmediateHandler immediate = {}) {
    RunningServer server;
    server.port = static_cast<unsigned short>(freePort());
    // Two network threads unless a test says otherwise, whatever this
    // machine's default: the connections and the shared table then cross
    // threads in every test.
    if (settings.networkThreads == 0) settings.networkThreads = 2;
    settings.listenAddress = "127.0.0.1:" + std::to_string(server.port);
    settings.certFile = scratch().cert;
    settings.keyFile = scratch().key;
    auto failure = std::make_shared<std::promise<std::string>>();
    auto failed = failure->get_future();
    std::thread([settings, standIn = server.standIn, failure, immediate] {
        Error error = serveHttps(
            settings, [standIn](const HttpRequest& r) { return (*standIn)(r); }, immediate);
        failure->set_value(error.text);
    }).detach();
    for (int i = 0; i < 250; ++i) {
        if (failed.wait_for(0ms) == std::future_status::ready) throw std::runtime_error(failed.get());
        int fd = connectTo(server.port);
        if (fd >= 0) {
            ::close(fd);
            return server;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("server did not start");
}

class WebTransport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = startServer(); }
    static RunningServer server;
};
RunningServer WebTransport::server;

TEST_F(WebTransport, AlpnChoosesTheProtocolAndBothServeTheHandler) {
    struct Case {
        std::string flag, version;
    };
    for (const Case& c : {Case{"--http1.1", "1.1"}, Case{"--http2", "2"}}) {
        SCOPED_TRACE(c.flag);
        auto get = run("curl -sk -D - " + c.flag + " -w '%{http_version}' '" + server.url("/echo?a=1&b=%20") + "'");
        EXPECT_EQ(get.status, 0) << get.output;
        EXPECT_NE(get.output.find("GET /echo a=1&b=%20 127.0.0.1:" + std::to_string(server.port) + " 0\n" + c.version),
                  std::string::npos)
            << get.output;
        std::string lower = get.output;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_NE(lower.find("x-echo: yes"), std::string::npos) << get.output;
        EXPECT_NE(lower.find("date: "), std::string::npos) << get.output;
        EXPECT_NE(lower.find("content-length: "), std::string::npos) << get.output;

        auto post = run("curl -sk " + c.flag + " --data-binary hello " + server.url("/echo"));
        EXPECT_EQ(post.output, "POST /echo  127.0.0.1:" + std::to_string(server.port) + " 5\n");

        auto failing = run("curl -sk " + c.flag + " -o /dev/null -w '%{http_code}' " + server.url("/throw"));
        EXPECT_EQ(failing.output, "500");
    }
}

TEST_F(WebTransport, HeadSendsTheLengthOfTheBodyButNoBody) {
    TlsClient client(server.port);
    ASSERT_TRUE(client.connected);
    client.send("HEAD /large?n=1000 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string answer = client.readAll();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 1000\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\r\n\r\n") + 4, answer.size()) << answer;

    auto h2 = run("nghttp -v -H ':method: HEAD' '" + server.url("/large?n=1000") + "'");
    EXPECT_NE(h2.output.find("content-length: 1000"), std::string::npos) << h2.output;
    EXPECT_EQ(h2.output.find("recv DATA"), std::string::npos) << h2.output;
    EXPECT_EQ(h2.output.find("xxxx"), std::string::npos) << h2.output;
}

TEST_F(WebTransport, Http2StreamsOfOneConnectionRunAtTheSameTime) {
    std::string urls;
    for (int i = 0; i < 6; ++i) urls += " '" + server.url("/slow?ms=300&i=" + std::to_string(i)) + "'";
    auto result = run("nghttp" + urls);
    EXPECT_EQ(result.status, 0) << result.output;
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = result.output.find("slept\n", at)) != std::string::npos; at += 6) ++answers;
    EXPECT_EQ(answers, 6u) << result.output;
    EXPECT_GE(server.standIn->mostInFlight.load(), 2);
}

TEST_F(WebTransport, OnlyTls12And13AreAccepted) {
    struct Case {
        std::string flags;
        bool accepted;
        std::string protocol;
    };
    const Case cases[] = {
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, ""},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, ""},
        {"-tls1_2", true, "TLSv1.2"},
        {"-tls1_3", true, "TLSv1.3"},
        // TLS 1.2 only with forward secrecy and authenticated encryption;
        // only the groups X25519 and P-256.
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true, "TLSv1.2"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false, ""},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false, ""},
        {"-tls1_3 -groups P-384", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::size_t loggedBefore = scratch().logged().size();
        auto result = run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) + " -alpn h2,http/1.1 " +
                          c.flags + " </dev/null");
        if (c.accepted) {
            EXPECT_EQ(result.status, 0) << result.output;
            // The handshake summary; the session block of TLS 1.3 only follows
            // once a ticket has arrived, which s_client may not wait for.
            EXPECT_NE(result.output.find("New, " + c.protocol + ", Cipher is"), std::string::npos) << result.output;
            EXPECT_NE(result.output.find("ALPN protocol: h2"), std::string::npos) << result.output;
        } else {
            EXPECT_NE(result.status, 0) << result.output;
            EXPECT_TRUE(eventuallyLogged("http: TLS handshake error from 127.0.0.1:", loggedBefore));
        }
    }
    auto http11 =
        run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) + " -alpn http/1.1 </dev/null");
    EXPECT_NE(http11.output.find("ALPN protocol: http/1.1"), std::string::npos) << http11.output;
}

TEST_F(WebTransport, PlainHttpGetsTheBadRequestLineAndIsLogged) {
    const char* requests[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n",  // absolute form
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",           // HTTP/2 with prior knowledge
        "M-SEARCH * HTTP/1.1\r\nHost: x\r\n\r\n",     // a method with a hyphen
    };
    for (std::string request : requests) {
        SCOPED_TRACE(request.substr(0, 16));
        std::size_t loggedBefore = scratch().logged().size();
        int fd = connectTo(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        std::string answer;
        char chunk[512];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
        EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
        std::string expected = "http: TLS handshake error from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                               ": client sent an HTTP request to an HTTPS server\n";
        EXPECT_TRUE(eventuallyLogged(expected, loggedBefore)) << scratch().logged();
    }
}

TEST_F(WebTransport, RequestsBeyondTheLimitsAreRefusedAndClosed) {
    struct Case {
        std::string name, request, statusLine;
    };
    const Case cases[] = {
        {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"oversized body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
        {"malformed", "GET / HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsClient client(server.port);
        ASSERT_TRUE(client.connected);
        client.send(c.request);
        std::string answer = client.readAll();  // returns only because the server closes
        EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    }
    auto h2 = run("curl -sk --http2 -o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(20000, 'a') + "' " +
                  server.url("/echo"));
    EXPECT_EQ(h2.output, "431");
}

// curl, told not to wait for "100 Continue", is still sending a body we
// refuse when the answer goes out; a send that fails makes it give up. The
// daemon must read and drop the rest instead of resetting the connection,
// or curl reports a send failure instead of the answer.
TEST_F(WebTransport, ARefusedBodyStillInFlightDoesNotCostTheAnswer) {
    fs::path body = scratch().dir / "large-body";
    std::ofstream(body) << std::string(3'000'000, 'a');
    for (int round = 0; round < 6; ++round) {
        auto result = run("curl -sk --http1.1 -H 'Expect:' --data-binary @" + body.string() +
                          " -o /dev/null -w '%{http_code}' " + server.url("/echo"));
        EXPECT_EQ(result.output, "413") << "round " << round;
    }
    fs::remove(body);
}

long peakKib() {  // this process' VmHWM
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A body is counted as it arrives and dropped: a large one, accepted, costs
// the server no more than its read buffers, in either protocol.
TEST(WebTransportBodies, LargeBodiesAreCountedNotKept) {
    HttpsSettings settings;
    settings.maxBodyBytes = 64 * 1024 * 1024;
    RunningServer roomy = startServer(settings);
    fs::path body = scratch().dir / "body-flood";
    {
        std::ofstream out(body, std::ios::binary);
        std::string chunk(1 << 20, 'a');
        for (int i = 0; i < 24; ++i) out << chunk;
    }
    for (std::string flag : {"--http1.1", "--http2"}) {
        long before = peakKib();
        auto result = run("curl -sk " + flag + " --data-binary @" + body.string() + " " + roomy.url("/echo"));
        EXPECT_EQ(result.output, "POST /echo  127.0.0.1:" + std::to_string(roomy.port) + " 25165824\n") << flag;
#ifndef __SANITIZE_ADDRESS__  // ASan keeps freed blocks (OpenSSL's record buffers) in quarantine
        EXPECT_LT(peakKib() - before, 8 * 1024) << flag << ": 24 MiB of body raised the peak by more than 8 MiB";
#else
        (void)before;
#endif
    }
    fs::remove(body);
}

TEST_F(WebTransport, KeepAliveServesPipelinedRequestsInOrder) {
    TlsClient client(server.port);
    ASSERT_TRUE(client.connected);
    client.send(
        "GET /echo?n=1 HTTP/1.1\r\nHost: t\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string answer = client.readAll();
    auto first = answer.find("GET /echo n=1 t 0\n");
    auto second = answer.find("GET /echo n=2 t 0\n");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_LT(first, second);
}

TEST_F(WebTransport, AClientThatGoesAwayMidAnswerHurtsNoOneElse) {
    {
        TlsClient leaving(server.port);
        ASSERT_TRUE(leaving.connected);
        leaving.send("GET /large?n=30000000 HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_FALSE(leaving.readSome(1000).empty());
    }  // closed with most of the answer unread
    {
        TlsClient impatient(server.port);
        ASSERT_TRUE(impatient.connected);
        impatient.send("GET /slow?ms=300 HTTP/1.1\r\nHost: t\r\n\r\n");
    }  // gone before its handler answers
    run("curl -sk --http2 --max-time 0.5 -o /dev/null " + server.url("/large?n=30000000"));
    std::this_thread::sleep_for(400ms);
    for (std::string flag : {"--http1.1", "--http2"}) {
        auto after = run("curl -sk " + flag + " " + server.url("/echo"));
        EXPECT_EQ(after.output, "GET /echo  127.0.0.1:" + std::to_string(server.port) + " 0\n") << flag;
    }
}

TEST(WebTransportPool, ManySlowRequestsStayWithinThePool) {
    HttpsSettings settings;
    settings.workerThreads = 2;
    settings.workerQueue = 2;
    RunningServer small = startServer(settings);
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 12; ++i) {
        answers.push_back(std::async(std::launch::async, [&small] {
            TlsClient client(small.port);
            client.send("GET /slow?ms=400 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
            return client.readAll();
        }));
    }
    int served = 0, refused = 0;
    for (auto& answer : answers) {
        std::string text = answer.get();
        if (text.rfind("HTTP/1.1 200 ", 0) == 0) ++served;
        if (text.rfind("HTTP/1.1 503 ", 0) == 0) {
            ++refused;
            EXPECT_NE(text.find("\r\nRetry-After: 1\r\n"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(served + refused, 12);
    EXPECT_GE(served, 4);
    EXPECT_GE(refused, 1);
    EXPECT_LE(small.standIn->mostInFlight.load(), 2);
}

// At the cap a newcomer closes the connection that has waited longest
// without a request in progress; only when every one is at work is it
// turned away. Idle connections end after the idle time-out anyway.
TEST(WebTransportLimits, ANewcomerClosesTheLongestWaitingConnectionUnlessAllAreAtWork) {
    HttpsSettings settings;
    settings.idleTimeout = 1500ms;
    settings.maxConnections = 2;
    RunningServer limited = startServer(settings);
    std::this_thread::sleep_for(100ms);  // the start-up probe connection has gone
    const std::string echo = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
    {
        TlsClient first(limited.port);
        std::this_thread::sleep_for(50ms);
        TlsClient second(limited.port);
        ASSERT_TRUE(first.connected && second.connected);
        TlsClient third(limited.port);
        ASSERT_TRUE(third.connected);
        third.send(echo);
        EXPECT_EQ(third.readSome(4096).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(first.readAll(), "");  // the longest waiting one made room
        second.send(echo);
        EXPECT_EQ(second.readSome(4096).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    std::this_thread::sleep_for(200ms);
    {
        const std::string slow = "GET /slow?ms=1000 HTTP/1.1\r\nHost: t\r\n\r\n";
        TlsClient a(limited.port), b(limited.port);
        ASSERT_TRUE(a.connected && b.connected);
        a.send(slow);
        b.send(slow);
        std::this_thread::sleep_for(300ms);  // both requests are at work
        TlsClient refused(limited.port);
        EXPECT_FALSE(refused.connected);
        EXPECT_EQ(a.readSome(4096).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_EQ(b.readSome(4096).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(a.readAll(), "");  // returns when the server closes the idle connection
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

// The keep-alive goes out only while every network thread's loop turns. A
// connection's immediate handler runs on its network thread, so one that
// takes a second holds up that thread; each of two connections, which the
// acceptor gives to different threads, holds up its own in turn.
TEST(WebTransportKeepAlive, OneHeldUpNetworkThreadStopsTheCalls) {
    HttpsSettings settings;
    settings.networkThreads = 2;
    settings.keepAliveInterval = 10ms;
    auto calls = std::make_shared<std::atomic<int>>(0);
    settings.keepAlive = [calls] { ++*calls; };
    RunningServer server = startServer(settings, [](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.path != "/hold") return std::nullopt;
        std::this_thread::sleep_for(1s);
        return HttpResponse{200, {}, "held\n"};
    });
    std::this_thread::sleep_for(100ms);  // the start-up probe connection has gone
    TlsClient first(server.port), second(server.port);
    ASSERT_TRUE(first.connected && second.connected);
    for (TlsClient* held : {&first, &second}) {
        held->send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
        std::this_thread::sleep_for(300ms);
        const int early = calls->load();
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(calls->load(), early) << "no call while a loop is held up";
        EXPECT_EQ(held->readSome(4096).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        const int after = calls->load();
        std::this_thread::sleep_for(200ms);
        EXPECT_GT(calls->load(), after) << "the calls resume";
    }
}

TEST(WebTransportStart, ListenAndCertificateFailuresAreReturned) {
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    std::string busyAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    fs::path notPem = scratch().dir / "not-a-cert.pem";
    std::ofstream(notPem) << "hello\n";
    fs::path missing = scratch().dir / "missing.pem";
    std::string freeAddress = "127.0.0.1:" + std::to_string(freePort());
    struct Case {
        std::string address, cert, key, expected;
    };
    const std::string cert = scratch().cert, key = scratch().key;
    const Case cases[] = {
        {"8443", cert, key, "listen tcp 8443: address 8443: missing port in address"},
        {"1:2:3", cert, key, "listen tcp 1:2:3: address 1:2:3: too many colons in address"},
        {busyAddress, cert, key, "listen tcp " + busyAddress + ": bind: Address already in use"},
        {freeAddress, missing, key, "open " + missing.string() + ": No such file or directory"},
        {freeAddress, notPem, key, "tls: failed to load certificate from " + notPem.string() + ": "},
        {freeAddress, cert, scratch().otherKey,
         "tls: private key in " + scratch().otherKey.string() + " does not match the certificate in " + cert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.cert);
        auto done = std::async(std::launch::async, [&c] {
            HttpsSettings settings;
            settings.listenAddress = c.address;
            settings.certFile = c.cert;
            settings.keyFile = c.key;
            return serveHttps(settings, [](const HttpRequest&) { return HttpResponse{}; }).text;
        });
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        std::string text = done.get();
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
    ::close(busy);

    // After a certificate failure the listening socket is closed again.
    int again = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = htons(static_cast<unsigned short>(std::stoi(freeAddress.substr(freeAddress.rfind(':') + 1))));
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(again, 1), 0);
    ::close(again);
}

}  // namespace
}  // namespace relaisd
