/*
 * Runs a mosquitto broker as a child process for one test and a libmosquitto client that talks to
 * it over TLS. The broker's constructor writes a self-signed certificate, a password file and a
 * configuration; start() forks and execs the broker, and stop() or the destructor ends it. The
 * client connects in its constructor, and libmosquitto's network thread then calls back through
 * the user pointer into connectedNow() and received(). Those two update state under lock_ and
 * notify changed_, which the constructor and waitFor() block on.
 */
#include "broker.h"
#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace relaisd::e2e {
namespace {

// Probes the port with a plain TCP connect; the socket is closed whether or not the connect
// worked.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Runs a command to its end; throws when it fails.
void mustRun(const std::vector<std::string>& argv) {
    // Output goes to /dev/null; an exec failure exits with 127, so it throws like any nonzero exit
    // or death by signal.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

}  // namespace

// The port is fixed here and kept across start() and stop(), so a restarted broker listens where
// clients and the daemon already point.
Broker::Broker(fs::path dir) : dir_(std::move(dir)), port_(freePort()) {
    fs::create_directories(dir_);
    mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
             "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
             (dir_ / "key.pem").string(), "-out", caFile().string()});
    mustRun({"mosquitto_passwd", "-b", "-c", (dir_ / "passwd").string(), kMqttUser, kMqttPassword});
    std::ofstream conf(dir_ / "mosquitto.conf");
    // Without persistence a restarted broker has no retained messages; anonymous clients are
    // refused, and the listener binds to loopback only.
    conf << "user root\npersistence false\nallow_anonymous false\n"
         << "password_file " << (dir_ / "passwd").string() << "\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "certfile " << caFile().string() << "\nkeyfile " << (dir_ / "key.pem").string() << "\n";
}

Broker::~Broker() { stop(); }

void Broker::start() {
    // The child appends to broker.log, so the logs of several starts pile up in one file.
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open((dir_ / "broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string conf = (dir_ / "mosquitto.conf").string();
        // Debian installs the broker in /usr/sbin, often not in a user's PATH.
        ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), "-v", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls for up to 1000 × 10 ms = 10 s and returns even if the port never opened.
    for (int i = 0; i < 1000 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
}

void Broker::stop() {
    // A pid of -1 makes repeated stops, and the destructor after a stop, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string Broker::log() const {
    std::ifstream in(dir_ / "broker.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// The user pointer is the Client given to mosquitto_new; the payload is copied by its length, so
// an empty payload (a deleted retained value) arrives as "".
void onMessage(mosquitto*, void* user, const mosquitto_message* m) {
    static_cast<Client*>(user)->received(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), m->retain});
}

// rc 0 is the broker's acceptance; any other code stores false.
void onConnect(mosquitto*, void* user, int rc) { static_cast<Client*>(user)->connectedNow(rc == 0); }

}  // namespace

// A null id with a clean session lets libmosquitto pick a random id. A failed connect returns
// before the loop starts, leaving connected() false; otherwise this waits up to 20 s for the
// connect callback.
Client::Client(const Broker& broker, const std::vector<std::string>& filters) : filters_(filters) {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_username_pw_set(client_, kMqttUser, kMqttPassword);
    mosquitto_tls_set(client_, broker.caFile().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_connect_callback_set(client_, onConnect);
    if (mosquitto_connect(client_, "localhost", broker.port(), 30) != MOSQ_ERR_SUCCESS) return;
    mosquitto_loop_start(client_);
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, 20s, [&] { return connected_; });
}

Client::~Client() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

// Subscribing here, at QoS 1, renews the filters on every reconnect, not only the first.
void Client::connectedNow(bool ok) {
    if (ok)
        for (const std::string& f : filters_) mosquitto_subscribe(client_, nullptr, f.c_str(), 1);
    std::lock_guard guard(lock_);
    connected_ = ok;
    changed_.notify_all();
}

bool Client::connected() const {
    std::lock_guard guard(lock_);
    return connected_;
}

void Client::received(Message m) {
    std::lock_guard guard(lock_);
    messages_.push_back(std::move(m));
    changed_.notify_all();
}

void Client::publish(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

std::vector<Message> Client::messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

// The predicate runs under lock_ at the start and on each notify. Only the newest message on the
// topic is tested: with "OFF" then "ON" recorded, waiting for "OFF" keeps waiting until a later
// "OFF" arrives. On timeout the result is empty.
std::optional<std::string> Client::waitFor(const std::string& topic,
                                           const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    std::optional<std::string> found;
    changed_.wait_for(guard, timeout, [&] {
        for (auto m = messages_.rbegin(); m != messages_.rend(); ++m) {
            if (m->topic != topic) continue;
            if (match(m->payload)) found = m->payload;
            return found.has_value();  // only the newest message on the topic counts
        }
        return false;
    });
    return found;
}

// Exact equality, so an empty `payload` waits for a deleted retained value.
std::optional<std::string> Client::waitFor(const std::string& topic, const std::string& payload,
                                           std::chrono::milliseconds timeout) {
    return waitFor(
        topic, [&](const std::string& p) { return p == payload; }, timeout);
}

}  // namespace relaisd::e2e
