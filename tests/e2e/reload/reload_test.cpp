// Reload on SIGHUP with the real daemon on the emulated board: what changes
// takes effect without a GPIO drive or a card packet, what cannot change is
// named once, a bad file changes nothing; and the signals that only get a
// log line leave the daemon serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

const std::string reloadedLine = "[✅] Konfiguration neu geladen.\n";
const std::string refusedLine = "[❌] Neu laden abgelehnt, die laufende Konfiguration bleibt: ";

void writeConfig(const DaemonRun& run, json::object config) {
    config["web_port"] = ":" + std::to_string(run.port());
    std::ofstream(run.workDir() / "config.json") << json::serialize(config);
}

// Sends SIGHUP and waits for the outcome line of this (the n-th) reload.
bool reload(DaemonRun& run, const std::string& outcome, size_t nth = 1) {
    run.sendSignal(SIGHUP);
    return run.waitFor([&] {
        const std::string out = run.stdoutText();
        size_t count = 0;
        for (size_t at = out.find(outcome); at != std::string::npos; at = out.find(outcome, at + 1)) ++count;
        return count >= nth;
    });
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// What a reload must never do: drive a pin or send to the card.
size_t hardwareEvents(const DaemonRun& run) {
    return eventsOf(run.trace(), "gpio").size() + eventsOf(run.trace(), "usb_packet").size();
}

json::object status(const DaemonRun& run) {
    CommandResult r = run.curl("/api/status");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    json::value v = json::parse(r.out);
    return v.as_object();
}

// ID -> {name, state} from the status document.
std::map<int64_t, std::pair<std::string, bool>> relaysIn(const json::object& doc) {
    std::map<int64_t, std::pair<std::string, bool>> out;
    for (const json::value& r : doc.at("relais").as_array()) {
        const json::object& o = r.as_object();
        out[o.at("id").as_int64()] = {json::value_to<std::string>(o.at("name")), o.at("state").as_bool()};
    }
    return out;
}

// The daemon itself: emuboard's child.
pid_t daemonPid(const DaemonRun& run) {
    std::ifstream children("/proc/" + std::to_string(run.pid()) + "/task/" + std::to_string(run.pid()) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
}

int64_t historyInterval(const DaemonRun& run) {
    CommandResult r = run.curl("/api/history");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return json::parse(r.out).at("interval_ms").as_int64();
}

// Starts of the bus rounds in the board's trace (µs): the configuration
// write of channel 0.
std::vector<int64_t> roundStarts(const DaemonRun& run) {
    std::vector<int64_t> starts;
    for (const json::object& e : eventsOf(run.trace(), "i2c"))
        if (e.at("address").as_int64() == 72 && e.at("write").as_string() == "01c3e3")
            starts.push_back(e.at("t_us").as_int64());
    return starts;
}

// The median gap between rounds [from, end) of `starts`, in ms.
int64_t medianGapMs(std::vector<int64_t> starts, size_t from) {
    std::vector<int64_t> gaps;
    for (size_t i = from + 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    if (gaps.empty()) return -1;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2] / 1000;
}

// The ids of the status events in a stream's bytes so far.
std::vector<uint64_t> eventIds(const std::string& stream) {
    std::vector<uint64_t> ids;
    for (size_t at = stream.find("\nid: "); at != std::string::npos; at = stream.find("\nid: ", at + 1))
        ids.push_back(std::stoull(stream.substr(at + 5)));
    return ids;
}

TEST_F(DaemonTest, NamesFactorsLoginsAndStateDirectoryTakeEffectWithoutSwitching) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    ASSERT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);  // on, and stays on through the reload
    const size_t before = hardwareEvents(daemon);

    json::object config = defaultConfig();
    json::array& relais = config["relais_pins"].as_array();
    relais[1].as_object()["name"] = "Reserve Batterie";  // ID 2: protected from now on
    relais[2].as_object()["name"] = "Solarfeld";         // ID 3, on
    relais[7].as_object()["name"] = "Pumpe 2";           // ID 8: no longer protected
    config["name_adc1_ch0"] = "Akku";
    config["factor_adc2_ch0"] = 2.0;
    CommandResult hash = daemon.run({"openssl", "passwd", "-6", "geheim"});
    ASSERT_EQ(hash.exitStatus, 0) << hash.err;
    hash.out.pop_back();  // its line feed
    config["web_users"] = json::array{json::object{{"name", "anna"}, {"password_hash", hash.out}}};
    std::filesystem::create_directory(daemon.workDir() / "zustand");
    config["state_dir"] = "zustand";
    writeConfig(daemon, config);
    ASSERT_TRUE(reload(daemon, reloadedLine)) << daemon.stdoutText() << daemon.stderrText();
    EXPECT_EQ(hardwareEvents(daemon), before) << "a reload switched something";

    EXPECT_EQ(daemon.curl("/api/status", {"-o", "/dev/null", "-w", "%{http_code}"}).out, "401");
    const std::vector<std::string> login{"-u", "anna:geheim"};
    CommandResult answer = daemon.curl("/api/status", login);
    ASSERT_EQ(answer.exitStatus, 0) << answer.err;
    const json::object doc = json::parse(answer.out).as_object();
    auto relays = relaysIn(doc);
    EXPECT_EQ(relays[2], std::make_pair(std::string("Reserve Batterie"), false));
    EXPECT_EQ(relays[3], std::make_pair(std::string("Solarfeld"), true));
    EXPECT_EQ(relays[8], std::make_pair(std::string("Pumpe 2"), false));
    EXPECT_EQ(json::value_to<std::string>(doc.at("names").as_array()[0]), "Akku");
    EXPECT_NEAR(doc.at("v5").to_number<double>(), 1.25 * 2.0, 0.01);

    ASSERT_EQ(daemon.curl("/api/toggle?id=2", login).exitStatus, 0);
    EXPECT_TRUE(
        daemon.waitForStdout("[⚠️] Schalten blockiert: 'Reserve Batterie' (ID 2) ist als Reserve geschützt!"));
    EXPECT_EQ(hardwareEvents(daemon), before);
    answer = daemon.curl("/api/toggle?id=8", login);
    ASSERT_EQ(answer.exitStatus, 0);
    EXPECT_TRUE(relaysIn(json::parse(answer.out).as_object())[8].second)
        << "the relay renamed out of \"reserve\" stays locked";

    // The stop path saves the history into the new state directory.
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.stderrText();
    EXPECT_TRUE(std::filesystem::exists(daemon.workDir() / "zustand" / "history.bin"));
}

TEST_F(DaemonTest, AFileThatDoesNotLoadChangesNothing) {
    struct Case {
        const char* name;
        std::string configText;
        const char* reason;
    };
    json::object badInterval = defaultConfig();
    badInterval["sample_interval_ms"] = 5;
    json::object longInterval = defaultConfig();
    longInterval["sample_interval_ms"] = 60001;
    json::object renamed = defaultConfig();
    renamed["name_adc1_ch0"] = "Akku";
    renamed["ssl_key"] = "fehlt.pem";
    const Case cases[] = {
        {"not JSON", "{\"web_port\": ", "Fehler beim Parsen der config.json: "},
        {"an interval below the range", json::serialize(badInterval),
         "Fehler beim Parsen der config.json: Feld \"sample_interval_ms\": 5 liegt außerhalb von 100 bis 60000 "
         "(Millisekunden)\n"},
        {"an interval above the range", json::serialize(longInterval),
         "Feld \"sample_interval_ms\": 60001 liegt außerhalb von 100 bis 60000 (Millisekunden)\n"},
        {"a key file that is missing", json::serialize(renamed), "fehlt.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRun run;
        run.start();
        ASSERT_TRUE(run.listening()) << run.stderrText();
        std::string text = c.configText;
        for (size_t at; (at = text.find("${PORT}")) != std::string::npos;)
            text.replace(at, 7, std::to_string(run.port()));
        std::ofstream(run.workDir() / "config.json") << text;
        ASSERT_TRUE(reload(run, refusedLine)) << run.stdoutText();
        const std::string out = run.stdoutText();
        EXPECT_EQ(count(out, "[❌]"), 1u) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_EQ(out.find(reloadedLine), std::string::npos);
        EXPECT_EQ(json::value_to<std::string>(status(run).at("names").as_array()[0]), "Batterie");
        EXPECT_EQ(historyInterval(run), 1000);
        EXPECT_FALSE(run.exited());
    }
}

TEST_F(DaemonTest, KeysThatNeedTheHardwareAreNamedAndTheRestApplied) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    const size_t before = hardwareEvents(daemon);
    json::object config = defaultConfig();
    config["i2c_bus"] = "2";
    config["ads1115_address_2"] = 74;
    config["relais_pins"].as_array()[0].as_object()["gpio"] = "GPIO27";
    config["sample_interval_ms"] = 500;  // no restart needed: taken
    config["name_adc1_ch1"] = "Dach";
    writeConfig(daemon, config);
    ASSERT_TRUE(reload(daemon, reloadedLine)) << daemon.stdoutText();
    EXPECT_NE(daemon.stdoutText().find("[⚠️] Neu laden: \"i2c_bus\", \"ads1115_address_2\", \"relais_pins\" "
                                       "geändert; nicht übernommen, dafür ist ein Neustart nötig.\n"),
              std::string::npos)
        << daemon.stdoutText();
    EXPECT_EQ(historyInterval(daemon), 500);
    const json::object doc = status(daemon);
    EXPECT_EQ(json::value_to<std::string>(doc.at("names").as_array()[1]), "Dach");
    // Still the running bus and converters: channel 4 reads 1.25 V × 10.
    EXPECT_NEAR(doc.at("v5").to_number<double>(), 12.5, 0.05);
    EXPECT_EQ(hardwareEvents(daemon), before);
}

// A TLS client connection, for the certificate a handshake shows and for
// one request over a connection made earlier.
struct TlsClient {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    int fd = -1;

    explicit TlsClient(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const timeval patience{10, 0};  // no read waits for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        const unsigned char alpn[] = "\x08http/1.1";
        SSL_CTX_set_alpn_protos(context.get(), alpn, sizeof alpn - 1);
        ssl.reset(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) != 1) ssl.reset();
    }
    ~TlsClient() {
        ssl.reset();
        if (fd >= 0) ::close(fd);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    std::string subject() const {
        if (!ssl) return "no handshake";
        std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl.get()), X509_free);
        if (!peer) return "no certificate";
        char text[256];
        X509_NAME_oneline(X509_get_subject_name(peer.get()), text, sizeof text);
        return text;
    }

    bool sendGet(const std::string& path, const char* connection) {
        if (!ssl) return false;
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: " + connection + "\r\n\r\n";
        return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0;
    }

    // What arrives next on an open answer; empty once it is closed (or
    // after 10 s of silence).
    std::string readSome() {
        char buffer[4096];
        const int n = ssl ? SSL_read(ssl.get(), buffer, sizeof buffer) : 0;
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    // The whole answer to a GET that closes the connection.
    std::string get(const std::string& path) {
        if (!sendGet(path, "close")) return {};
        std::string answer;
        char buffer[4096];
        for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        return answer;
    }
};

TEST_F(DaemonTest, ANewCertificateServesNewHandshakesAndOpenConnectionsGoOn) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    TlsClient early(daemon.port());
    ASSERT_EQ(early.subject(), "/CN=localhost");

    // Another pair in other files; a key that does not belong to it is refused first.
    const std::string dir = daemon.workDir().string();
    CommandResult made =
        daemon.run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=erneuert", "-keyout", dir + "/key2.pem", "-out", dir + "/cert2.pem"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    json::object config = defaultConfig();
    config["ssl_cert"] = "cert2.pem";
    writeConfig(daemon, config);
    ASSERT_TRUE(reload(daemon, refusedLine)) << daemon.stdoutText();
    EXPECT_NE(daemon.stdoutText().find("does not match"), std::string::npos) << daemon.stdoutText();
    EXPECT_EQ(TlsClient(daemon.port()).subject(), "/CN=localhost");

    config["ssl_key"] = "key2.pem";
    writeConfig(daemon, config);
    ASSERT_TRUE(reload(daemon, reloadedLine)) << daemon.stdoutText();
    EXPECT_EQ(TlsClient(daemon.port()).subject(), "/CN=erneuert");

    EXPECT_EQ(early.subject(), "/CN=localhost");
    const std::string answer = early.get("/api/status");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// A new sample_interval_ms: the stream open before the reload stays open
// and its rounds come at the new pace, from 2 s to 100 ms. The pace is read
// from the board's trace, with bounds far apart.
TEST_F(DaemonTest, ANewIntervalSetsThePaceOfAnOpenStream) {
    DaemonOptions options;
    options.config["sample_interval_ms"] = 2000;
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    const size_t switched = hardwareEvents(daemon);

    TlsClient stream(daemon.port());
    ASSERT_TRUE(stream.sendGet("/api/events", "keep-alive"));
    std::string received;
    auto readUntil = [&](size_t events) {
        while (eventIds(received).size() < events) {
            const std::string more = stream.readSome();
            if (more.empty()) return false;  // closed, or silent for 10 s
            received += more;
        }
        return true;
    };
    ASSERT_TRUE(readUntil(2)) << received;  // the first round at once, the second 2 s later
    const std::vector<int64_t> slow = roundStarts(daemon);
    ASSERT_GE(slow.size(), 2u);

    json::object config = defaultConfig();
    config["sample_interval_ms"] = 100;
    writeConfig(daemon, config);
    ASSERT_TRUE(reload(daemon, reloadedLine)) << daemon.stdoutText();
    const size_t reloadedAt = roundStarts(daemon).size();
    const size_t seen = eventIds(received).size();
    ASSERT_TRUE(readUntil(seen + 10)) << received;  // at 2 s a round, 20 s: beyond the read's patience
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;

    const std::vector<uint64_t> ids = eventIds(received);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end())
        << received;
    const std::vector<int64_t> starts = roundStarts(daemon);
    EXPECT_GE(medianGapMs(slow, 0), 1000);
    EXPECT_GE(starts.size(), reloadedAt + 10);
    const int64_t fast = medianGapMs(starts, reloadedAt);
    EXPECT_GE(fast, 0);
    EXPECT_LT(fast, 1000);
    EXPECT_EQ(historyInterval(daemon), 100);
    EXPECT_EQ(hardwareEvents(daemon), switched);
}

TEST_F(DaemonTest, SignalsThatWouldEndItAreNotedAndIgnored) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    ASSERT_EQ(daemon.curl("/api/toggle?id=1").exitStatus, 0);  // the mains on
    const size_t before = hardwareEvents(daemon);
    const pid_t pid = daemonPid(daemon);
    ASSERT_GT(pid, 0);

    struct Case {
        int signal;
        const char* line;
    };
    const Case cases[] = {
        {SIGUSR1, "[⚠️] Signal SIGUSR1 (10) ignoriert: Beenden nur mit SIGTERM oder SIGINT.\n"},
        {SIGUSR2, "[⚠️] Signal SIGUSR2 (12) ignoriert"},
        {SIGALRM, "[⚠️] Signal SIGALRM (14) ignoriert"},
        {SIGVTALRM, "[⚠️] Signal SIGVTALRM (26) ignoriert"},
        {SIGPROF, "[⚠️] Signal SIGPROF (27) ignoriert"},
        {SIGXCPU, "[⚠️] Signal SIGXCPU (24) ignoriert"},
        {SIGXFSZ, "[⚠️] Signal SIGXFSZ (25) ignoriert"},
        {SIGPIPE, "[⚠️] Signal SIGPIPE (13) ignoriert"},
        {SIGIO, "[⚠️] Signal SIGPOLL (29) ignoriert"},
        {SIGPWR, "[⚠️] Signal SIGPWR (30) ignoriert"},
        {SIGSTKFLT, "[⚠️] Signal SIGSTKFLT (16) ignoriert"},
        {SIGRTMIN + 2, "[⚠️] Signal SIGRTMIN+2 "},
        {SIGRTMAX, "[⚠️] Signal SIGRTMIN+"},
    };
    // qemu-user keeps some real-time signals for itself and renumbers the
    // others between host and guest, so under it those rows say nothing
    // about the daemon.
    const char* emulator = std::getenv("RELAISD_E2E_EMULATOR");
    const bool emulated = emulator != nullptr && *emulator != '\0';
    for (const Case& c : cases) {
        if (emulated && c.signal >= SIGRTMIN) continue;
        SCOPED_TRACE(c.line);
        // Twice: one line a minute per signal is enough for the journal.
        ASSERT_EQ(::kill(pid, c.signal), 0);
        ASSERT_EQ(::kill(pid, c.signal), 0);
        EXPECT_TRUE(daemon.waitForStdout(c.line)) << daemon.stdoutText();
    }
    EXPECT_EQ(status(daemon).at("relais").as_array()[0].as_object().at("state").as_bool(), true);
    EXPECT_EQ(count(daemon.stdoutText(), "Signal SIGUSR1 (10)"), 1u);
    EXPECT_FALSE(daemon.exited());
    EXPECT_EQ(hardwareEvents(daemon), before);

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.stderrText();
}

}  // namespace
}  // namespace relaisd::e2e
