// /metrics of the real daemon on the emulated board, read by Prometheus'
// own tools: promtool checks the exposition, a prometheus server scrapes it
// over HTTPS with a login and answers queries about it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon_fixture.h"
#include "free_port.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// A channel name that needs every escape of the format.
const char* const trickyName = "Solar \"Dach\" \\ Süd";

// The expected lines below show this key's name under channel="2", so the configuration's channel
// index runs one below the label; versionJson feeds the build_info labels.
DaemonOptions boardWithTrickyName() {
    DaemonOptions options;
    options.config["name_adc1_ch1"] = trickyName;
    options.versionJson = R"({"version": "1.4.2", "build_date": "2026-12-01"})";
    return options;
}

// contentType is what curl's -w prints; body is read back from the file curl wrote.
struct Scrape {
    std::string contentType;
    std::string body;
};

Scrape scrape(const DaemonRun& daemon, std::vector<std::string> extra = {}) {
    // With -o the body goes to metrics.txt, so stdout holds only the %{content_type} text. These
    // flags are appended after the caller's, and each scrape overwrites the same file; after a
    // failed curl the body is whatever that file then holds.
    extra.insert(extra.end(), {"-w", "%{content_type}", "-o", (daemon.scratchDir() / "metrics.txt").string()});
    CommandResult r = daemon.curl("/metrics", extra);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::ifstream in(daemon.scratchDir() / "metrics.txt");
    return Scrape{r.out, std::string(std::istreambuf_iterator<char>(in), {})};
}

// promtool's verdict on the exposition, lint included; empty when clean.
std::string promtoolProblems(const DaemonRun& daemon, const std::string& body) {
    fs::path file = daemon.scratchDir() / "check.txt";
    std::ofstream(file) << body;
    // The exposition is fed on stdin, and 2>&1 folds promtool's stderr into r.out.
    CommandResult r = daemon.run({"sh", "-c", "promtool check metrics < '" + file.string() + "' 2>&1"});
    // Clean means exit 0 and no output at all, so a lint warning with a zero status still counts
    // as a problem.
    if (r.exitStatus == 0 && r.out.empty()) return {};
    return "status " + std::to_string(r.exitStatus) + ": " + r.out;
}

bool hasLine(const std::string& body, const std::string& line) {
    // Both newlines make it a whole-line match, so the body's first line, or a last line without a
    // trailing newline, can never match.
    return body.find("\n" + line + "\n") != std::string::npos;
}

// The value of a sample without labels.
double valueOf(const std::string& body, const std::string& name) {
    // The leading newline and trailing space skip labelled samples and longer names sharing the
    // prefix. For "\nfoo 3\n" with name "foo", at is 0 and substr(5) is "3\n", which stod reads as
    // 3. A missing sample gives -1.
    size_t at = body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(body.substr(at + name.size() + 2));
}

TEST_F(DaemonTest, MetricsShowTheBoardAndPassPromtool) {
    daemon.start(boardWithTrickyName());
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Sets the emulated reading that the exposition later shows as channel 1's 3.3.
    daemon.control("set 1 72 0 3.3");
    // Makes relay 3 read 1 and gives the toggle route its single 200.
    ASSERT_EQ(daemon.curl("/api/toggle?id=3").exitStatus, 0);

    // --http1.1 makes this scrape the one open HTTP/1.1 connection and leaves h2 at 0.
    Scrape first = scrape(daemon, {"--http1.1"});
    // The Prometheus text format's content type, matched exactly.
    EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(promtoolProblems(daemon, first.body), "");
    // Whole lines, so label order and value formatting (2, not 2.0) count; the tricky name appears
    // with backslash escapes for its quotes and backslash, while ü stays as is.
    for (const std::string line : {
             R"(relaisd_build_info{version="1.4.2",build_date="2026-12-01"} 1)",
             R"(relaisd_voltage_volts{channel="1",name="Batterie"} 3.3)",
             R"(relaisd_voltage_volts{channel="2",name="Solar \"Dach\" \\ Süd"} 2)",
             R"(relaisd_voltage_volts{channel="5",name="Generator"} 12.5)",
             R"(relaisd_voltage_valid{channel="1",name="Batterie"} 1)",
             R"(relaisd_relay_on{id="1",name="Hauptschalter"} 0)",
             R"(relaisd_relay_on{id="3",name="Solar"} 1)",
             R"(relaisd_relay_on{id="8",name="Reserve"} 0)",
             R"(relaisd_http_requests_total{route="toggle",code="200"} 1)",
             R"(relaisd_open_connections{protocol="http/1.1"} 1)",
             R"(relaisd_open_connections{protocol="h2"} 0)",
             R"(relaisd_refused_connections_total 0)",
             R"(relaisd_event_stream_subscribers 0)",
         })
        EXPECT_TRUE(hasLine(first.body, line)) << line << "\n" << first.body;
    // The daemon's start, in Unix seconds: within the test's minutes.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double started = valueOf(first.body, "process_start_time_seconds");
    // A missing sample's -1 fails this bound; 300 s allows for a slow start.
    EXPECT_GT(started, now - 300) << first.body;
    EXPECT_LE(started, now);
    EXPECT_EQ(first.body.find("relaisd_mqtt_"), std::string::npos);   // no broker configured
    EXPECT_EQ(first.body.find("relaisd_guard_"), std::string::npos);  // no guards configured

    // A plain-HTTP client fails the handshake (as do the fixture's bare
    // connects); the first scrape is counted.
    const double failedHandshakes = valueOf(first.body, "relaisd_tls_handshake_failures_total");
    // The counter read above already includes earlier failures, so only this plain-HTTP request
    // should add to it.
    EXPECT_EQ(daemon.run({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(daemon.port()) + "/"})
                  .exitStatus,
              0);
    // A bus that fails: no made-up voltage, the channel marked invalid.
    daemon.control("fault 1 eio");
    // --http2 flips the connection counts: the first scrape's HTTP/1.1 connection is gone, and
    // this one is h2.
    Scrape failing = scrape(daemon, {"--http2"});
    EXPECT_EQ(promtoolProblems(daemon, failing.body), "");
    // Searching for newline plus brace finds only samples; HELP and TYPE lines start with "#" and
    // may remain.
    EXPECT_EQ(failing.body.find("\nrelaisd_voltage_volts{"), std::string::npos) << failing.body;
    // The metrics route shows 1 with two scrapes made, so the scrape being served is not yet in
    // its own count.
    for (const std::string line : {
             R"(relaisd_voltage_valid{channel="1",name="Batterie"} 0)",
             R"(relaisd_voltage_valid{channel="5",name="Generator"} 0)",
             R"(relaisd_http_requests_total{route="metrics",code="200"} 1)",
             R"(relaisd_open_connections{protocol="http/1.1"} 0)",
             R"(relaisd_open_connections{protocol="h2"} 1)",
         })
        EXPECT_TRUE(hasLine(failing.body, line)) << line << "\n" << failing.body;
    // Exactly one more failure: the plain-HTTP curl.
    EXPECT_EQ(valueOf(failing.body, "relaisd_tls_handshake_failures_total"), failedHandshakes + 1);
    // The log numbers the failing channel 0, while the labels number it 1.
    EXPECT_NE(daemon.stdoutText().find("Fehler beim Lesen von Kanal 0"), std::string::npos);

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// A prometheus server on loopback with its own storage, ended with the test.
class PrometheusServer {
  public:
    // Argument strings are built before the fork, and the server's readiness is not awaited;
    // query() returns nothing until it answers, so callers poll.
    PrometheusServer(const fs::path& dir, const std::string& config) : dir_(dir), port_(freePort()) {
        fs::create_directories(dir_ / "data");
        std::ofstream(dir_ / "prometheus.yml") << config;
        const std::string configFile = (dir_ / "prometheus.yml").string();
        const std::string storage = "--storage.tsdb.path=" + (dir_ / "data").string();
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
        const std::string log = (dir_ / "prometheus.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Both stderr and stdout of the server go to prometheus.log; if that file can't be
            // opened the child exits with 127.
            FILE* out = std::freopen(log.c_str(), "w", stderr);
            if (out == nullptr) ::_exit(127);
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            ::execlp("prometheus", "prometheus", ("--config.file=" + configFile).c_str(), storage.c_str(),
                     listen.c_str(), "--log.level=warn", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Kills and reaps only a forked child; a failed fork leaves pid_ at -1 and nothing to stop.
    ~PrometheusServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Not copyable, so one server process is never killed and reaped twice.
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // The value of the query's one series now, or nothing.
    std::optional<std::string> query(const DaemonRun& daemon, const std::string& expression) const {
        // --get with --data-urlencode puts the encoded expression in the URL, so braces, quotes
        // and backslashes survive.
        CommandResult r =
            daemon.run({"curl", "-s", "--max-time", "5", "--get", "--data-urlencode", "query=" + expression,
                        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query"});
        if (r.exitStatus != 0) return std::nullopt;
        boost::system::error_code ec;
        json::value doc = json::parse(r.out, ec);
        if (ec || !doc.is_object()) return std::nullopt;
        const json::value* result = doc.as_object().if_contains("data");
        if (result == nullptr || !result->is_object()) return std::nullopt;
        const json::value* series = result->as_object().if_contains("result");
        // Zero series (not scraped yet) or several both give nothing, so the caller keeps polling.
        if (series == nullptr || !series->is_array() || series->as_array().size() != 1) return std::nullopt;
        // An instant-vector value is [timestamp, "value"], and index 1 is the value as text, such
        // as "2.75".
        return std::string(series->as_array()[0].at("value").as_array()[1].as_string());
    }

    std::string log() const {
        std::ifstream in(dir_ / "prometheus.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    fs::path dir_;
    int port_;
    pid_t pid_ = -1;
};

TEST_F(DaemonTest, PrometheusScrapesOverHttpsWithLogin) {
    // openssl passwd -6 prints a SHA-512 crypt hash followed by a newline.
    CommandResult hash = daemon.run({"openssl", "passwd", "-6", "scrape secret"});
    ASSERT_EQ(hash.exitStatus, 0) << hash.err;
    // Drops that newline; the status check above comes first.
    hash.out.pop_back();
    DaemonOptions options = boardWithTrickyName();
    options.config["web_users"] =
        json::array{json::object{{"name", "prometheus"}, {"password_hash", hash.out}, {"may_switch", false}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Without credentials /metrics answers 401, so the scrapes below only succeed with the login.
    EXPECT_EQ(daemon.curl("/metrics", {"-o", "/dev/null", "-w", "%{http_code}"}).out, "401");

    const std::string target = "127.0.0.1:" + std::to_string(daemon.port());
    // One-second scrapes keep the polls short; ca_file is the daemon's own certificate, so
    // Prometheus verifies it, and the basic_auth password is the one hashed above.
    PrometheusServer prometheus(daemon.scratchDir() / "prometheus",
                                "global:\n"
                                "  scrape_interval: 1s\n"
                                "  scrape_timeout: 1s\n"
                                "scrape_configs:\n"
                                "  - job_name: relaisd\n"
                                "    scheme: https\n"
                                "    tls_config:\n"
                                "      ca_file: " +
                                    (daemon.workDir() / "cert.pem").string() +
                                    "\n"
                                    "    basic_auth:\n"
                                    "      username: prometheus\n"
                                    "      password: scrape secret\n"
                                    "    static_configs:\n"
                                    "      - targets: ['" +
                                    target + "']\n");

    // Polls for up to 60 s with 200 ms pauses. It returns "" on success, or the last value and the
    // server's log, so EXPECT_EQ shows why it failed.
    auto valueBecomes = [&](const std::string& expression, const std::string& wanted) {
        std::optional<std::string> last;
        bool seen = daemon.waitFor(
            [&] {
                last = prometheus.query(daemon, expression);
                if (last != wanted) std::this_thread::sleep_for(200ms);
                return last == wanted;
            },
            60s);
        // A nullopt never equals `wanted`, so a failed query shows as "(none)".
        return seen ? std::string() : expression + " is " + last.value_or("(none)") + "\n" + prometheus.log();
    };
    // up is 1 only after a scrape passed both TLS and the login.
    EXPECT_EQ(valueBecomes(R"(up{job="relaisd"})", "1"), "");
    EXPECT_EQ(valueBecomes(R"(relaisd_voltage_volts{channel="1",name="Batterie"})", "1"), "");
    // The escaped name arrives as written in the configuration.
    EXPECT_EQ(valueBecomes("relaisd_voltage_volts{name=\"" + std::string("Solar \\\"Dach\\\" \\\\ Süd") + "\"}", "2"),
              "");

    // Each scrape reads the board afresh.
    daemon.control("set 1 72 0 2.75");
    // A new reading appears within the polling, so it is not cached between scrapes.
    EXPECT_EQ(valueBecomes(R"(relaisd_voltage_volts{channel="1"})", "2.75"), "");

    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// Guards appear only when configured, their names escaped as label values.
TEST_F(DaemonTest, GuardsAreShownWithTheirTrips) {
    DaemonOptions options;
    // A 100 ms sampling interval lets the guard react within the wait below.
    options.config["sample_interval_ms"] = 100;
    // The first guard trips at once below 0.5 and stays tripped for 600 s; the second only watches
    // for values above 30.
    options.config["guards"] = json::array{json::object{{"name", "Tief \"Süd\" \\1"},
                                                        {"channel", "adc1_ch0"},
                                                        {"below", 0.5},
                                                        {"for_s", 0},
                                                        {"release", 0.8},
                                                        {"release_for_s", 600},
                                                        {"id", 3},
                                                        {"action", "off"}},
                                           json::object{{"name", "Hoch"},
                                                        {"channel", "adc1_ch1"},
                                                        {"above", 30},
                                                        {"for_s", 1},
                                                        {"release", 20},
                                                        {"release_for_s", 1},
                                                        {"id", 3},
                                                        {"action", "off"}}};
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // 0.3 is below the first guard's 0.5.
    daemon.control("set 1 72 0 0.3");
    // The C++ text is backslash-one, the end of the first guard's name, then the log line's
    // closing quote.
    ASSERT_TRUE(daemon.waitForStdout("\\1' ausgelöst: ")) << daemon.stdoutText();
    Scrape s = scrape(daemon, {});
    EXPECT_EQ(promtoolProblems(daemon, s.body), "");
    // Tripped and trips_total read 1 for the tripped guard and 0 for the other, each name escaped
    // like a label value.
    for (const std::string line : {
             R"(relaisd_guard_tripped{guard="Tief \"Süd\" \\1"} 1)",
             R"(relaisd_guard_tripped{guard="Hoch"} 0)",
             R"(relaisd_guard_trips_total{guard="Tief \"Süd\" \\1"} 1)",
             R"(relaisd_guard_trips_total{guard="Hoch"} 0)",
         })
        EXPECT_TRUE(hasLine(s.body, line)) << line << "\n" << s.body;
}

}  // namespace
}  // namespace relaisd::e2e
