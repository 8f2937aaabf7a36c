// The web interface of the real daemon: status and toggle over HTTP/1.1 and
// HTTP/2, HEAD, redirects, the page template's error reply and reload, and
// the start failures of the HTTPS server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// One reply as curl printed it, split at the first blank line into the header block and the body.
struct Reply {
    std::string head;  // status line and headers as curl prints them
    std::string body;
};

// curl -D - prints the header block, then the body; with -I (HEAD) it
// prints the header block alone.
Reply fetch(DaemonRun& daemon, std::string_view path, std::vector<std::string> extra = {}) {
    // Asks curl to dump headers to stdout unless the caller passed -I, which prints them already.
    // The flag is inserted at the front, so a protocol flag from the caller still follows it.
    if (std::find(extra.begin(), extra.end(), "-I") == extra.end()) extra.insert(extra.begin(), {"-D", "-"});
    CommandResult r = daemon.curl(path, extra);
    // EXPECT rather than ASSERT, so a failed curl is reported and the test goes on with whatever
    // output there was.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The first CRLF CRLF ends the header block. The head keeps the CRLF of its last header (split
    // + 2), so every header line, the last included, ends in CRLF for hasHeader. Without a blank
    // line, everything counts as head and the body is empty.
    const size_t split = r.out.find("\r\n\r\n");
    if (split == std::string::npos) return Reply{r.out, {}};
    return Reply{r.out.substr(0, split + 2), r.out.substr(split + 4)};
}

// Matches one whole header line without regard to case. Both a leading and a trailing CRLF are
// required, so the status line never matches. A value must also match in full: "content-type:
// application/json" does not match "content-type: application/json; charset=utf-8".
bool hasHeader(const Reply& reply, const std::string& line) {
    std::string head = reply.head;
    std::string wanted = line + "\r\n";
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
    return head.find("\r\n" + wanted) != std::string::npos;
}

// Looks the relay up by ID in the "relais" array and returns its state. A missing ID fails the
// test through ADD_FAILURE and returns false, so an EXPECT_FALSE on it still reports the failure.
bool relayState(const json::value& doc, int64_t id) {
    for (const json::value& r : doc.at("relais").as_array()) {
        if (r.at("id").as_int64() == id) return r.at("state").as_bool();
    }
    ADD_FAILURE() << "no relay " << id;
    return false;
}

// Each test runs once per curl protocol flag.
class WebE2E : public DaemonTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WebE2E, StatusAndToggle) {
    const std::string protocol = GetParam();
    // The status line curl prints starts with the protocol it spoke, so the prefix proves which
    // protocol was used.
    const std::string statusLine = protocol == "--http2" ? "HTTP/2 200" : "HTTP/1.1 200";
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    Reply status = fetch(daemon, "/api/status?id=3", {protocol});
    // rfind(x, 0) == 0 means the head starts with x.
    EXPECT_EQ(status.head.rfind(statusLine, 0), 0u) << status.head;
    EXPECT_TRUE(hasHeader(status, "content-type: application/json")) << status.head;
    // The body must start with the "v1" key and end in a newline, which pins both the key order
    // and the trailing line feed.
    ASSERT_EQ(status.body.rfind("{\"v1\":", 0), 0u) << status.body;
    ASSERT_EQ(status.body.back(), '\n');
    json::value doc = json::parse(status.body);
    const json::object& o = doc.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // boost::json keeps an object's keys in parse order, so this compares the order the daemon
    // wrote them in, not just the set.
    EXPECT_EQ(keys, (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5", "names", "relais", "version",
                                              "build_date"}));
    EXPECT_EQ(o.at("names").as_array().size(), 5u);
    EXPECT_FALSE(relayState(doc, 3));  // the query of /api/status is not looked at

    // Relay 3 starts off, so after one toggle the reply must show it on. This proves the toggle
    // reply carries the new state.
    Reply toggled = fetch(daemon, "/api/toggle?id=3", {protocol});
    EXPECT_EQ(toggled.head.rfind(statusLine, 0), 0u) << toggled.head;
    EXPECT_TRUE(relayState(json::parse(toggled.body), 3)) << toggled.body;

    // An invalid ID toggles nothing; a reserve relay stays off.
    for (const char* query : {"id=%203", "id=8"}) {
        // "%203" decodes to a space before the 3 and is not taken as an ID. ID 8 is a reserve
        // relay. Neither request may change relay 3 or switch relay 8 on.
        Reply same = fetch(daemon, std::string("/api/toggle?") + query, {protocol});
        json::value after = json::parse(same.body);
        EXPECT_TRUE(relayState(after, 3)) << query;
        EXPECT_FALSE(relayState(after, 8)) << query;
    }

    Reply page = fetch(daemon, "/", {protocol});
    EXPECT_TRUE(hasHeader(page, "content-type: text/html; charset=utf-8")) << page.head;
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.body.find("Hauptschalter"), std::string::npos);

    // A doubled slash in the path is answered with a permanent redirect to the collapsed path,
    // with the query kept.
    Reply redirect = fetch(daemon, "/api//status?x=1", {protocol});
    EXPECT_NE(redirect.head.find(" 301"), std::string::npos) << redirect.head;
    EXPECT_TRUE(hasHeader(redirect, "location: /api/status?x=1")) << redirect.head;
}

// Test names may not hold '-' or '.', so each flag is mapped to a plain name.
INSTANTIATE_TEST_SUITE_P(Protocols, WebE2E, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) { return std::string(info.param) == "--http2" ? "Http2" : "Http11"; });

TEST_F(DaemonTest, ToggleWhoseVoltageOverflowsSaysTheSwitchHappened) {
    DaemonOptions options;
    options.config["factor_adc1_ch1"] = 1e308;  // 2.0 V times this is infinite
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    Reply toggled = fetch(daemon, "/api/toggle?id=3");
    // The reply is a 500 with a JSON error, yet it still lists relay 3 as on: the switch happened
    // before the voltage failed.
    EXPECT_NE(toggled.head.find(" 500"), std::string::npos) << toggled.head;
    EXPECT_TRUE(hasHeader(toggled, "content-type: application/json")) << toggled.head;
    json::value doc = json::parse(toggled.body);
    EXPECT_EQ(doc.at("error").as_string(), "Spannung von Kanal 1 ist nicht endlich");
    EXPECT_TRUE(relayState(doc, 3)) << toggled.body;  // a client that sees this does not toggle again
    // The trace must show the latch pattern was really sent over USB, so the 500 did not undo the
    // switch.
    auto latched = daemon.waitForTrace([](const json::object& e) {
        return isEvent(e, "usb_latch") && e.at("pattern").as_string() == "00000010";
    });
    EXPECT_TRUE(latched.has_value());

    // Status keeps failing the same way with the exact error body, because reading the voltage
    // overflows on every request.
    Reply status = fetch(daemon, "/api/status");
    EXPECT_NE(status.head.find(" 500"), std::string::npos) << status.head;
    EXPECT_EQ(status.body, "{\"error\":\"Spannung von Kanal 1 ist nicht endlich\"}\n");
}

// An empty "web_port" listens on 443 on all interfaces. The daemon runs in a
// network namespace of its own, so the port is free and nothing else on the
// machine is touched.
TEST_F(DaemonTest, EmptyWebPortListensOnTheHttpsPort) {
    // Where network namespaces cannot be made, the test is skipped rather than failed.
    if (daemon.run({"unshare", "-n", "true"}).exitStatus != 0) GTEST_SKIP() << "no network namespaces here";
    DaemonOptions options;
    options.config["web_port"] = "";
    // Starts the daemon in a new network namespace, brings up its loopback, then execs the daemon.
    // The trailing "sh" becomes $0, so "$@" holds exactly the daemon's command line.
    options.wrapper = {"unshare", "-n", "--", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
    // The port lives inside the namespace and cannot be reached from here, so the fixture must not
    // wait for it.
    options.waitUntilListening = false;
    daemon.start(options);
    // nsenter joins the daemon's network namespace by its PID, so curl reaches the daemon's 443.
    // -k accepts the test certificate.
    std::vector<std::string> inside = {"nsenter", "-t", std::to_string(daemon.pid()), "-n", "--",
                                       "curl", "-sk", "--max-time", "10"};
    auto fetchInside = [&](const std::string& url) {
        std::vector<std::string> argv = inside;
        argv.push_back(url);
        return daemon.run(argv, 15s);
    };
    CommandResult status;
    // Retries until a fetch succeeds or the daemon has exited. Stopping on exit lets the ASSERT
    // below report the daemon's output instead of waiting out the 60 s.
    ASSERT_TRUE(daemon.waitFor([&] {
        status = fetchInside("https://127.0.0.1/api/status");
        return status.exitStatus == 0 || daemon.exited();
    }, 60s)) << daemon.stderrText();
    ASSERT_EQ(status.exitStatus, 0) << daemon.stdoutText() << daemon.stderrText();
    EXPECT_EQ(status.out.rfind("{\"v1\":", 0), 0u) << status.out;
    EXPECT_EQ(fetchInside("https://[::1]:443/api/status").exitStatus, 0);  // all interfaces, IPv6 too
    // With an empty port the start line has nothing between "Port " and "...".
    EXPECT_NE(daemon.stdoutText().find("Verschlüsselter HTTPS-Webserver gestartet auf Port ...\n"), std::string::npos)
        << daemon.stdoutText();
    // SIGTERM must end the daemon with status 0.
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

TEST_F(DaemonTest, HeadToggles) {
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // A HEAD request to the toggle endpoint still switches relay 4 and answers without a body.
    Reply head = fetch(daemon, "/api/toggle?id=4", {"-I"});
    EXPECT_NE(head.head.find(" 200"), std::string::npos) << head.head;
    EXPECT_TRUE(hasHeader(head, "content-type: application/json")) << head.head;
    EXPECT_EQ(head.body, "");
    // A later status confirms that relay 4 really went on.
    EXPECT_TRUE(relayState(json::parse(fetch(daemon, "/api/status").body), 4));

    Reply page = fetch(daemon, "/", {"-I"});
    EXPECT_TRUE(hasHeader(page, "content-type: text/html; charset=utf-8")) << page.head;
    EXPECT_EQ(page.body, "");
}

TEST_F(DaemonTest, TemplateMissingThenAdded) {
    DaemonOptions options;
    // The work directory gets no index.html, so every page request fails to load the template.
    options.indexPage = false;
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    // A path that is not an API path is served by the template as well, and fails the same way.
    Reply missing = fetch(daemon, "/favicon.ico");
    EXPECT_NE(missing.head.find(" 500"), std::string::npos) << missing.head;
    EXPECT_TRUE(hasHeader(missing, "content-type: text/plain; charset=utf-8")) << missing.head;
    EXPECT_TRUE(hasHeader(missing, "x-content-type-options: nosniff")) << missing.head;
    EXPECT_EQ(missing.body, "Template nicht gefunden: open web/static/index.html: No such file or directory\n");
    // The API does not depend on the template and keeps answering 200.
    EXPECT_EQ(fetch(daemon, "/api/status").head.find(" 200") != std::string::npos, true);

    fs::create_directories(daemon.workDir() / "web/static");
    std::ofstream(daemon.workDir() / "web/static/index.html") << "<!DOCTYPE html><p>{{Version}} {{V1}}</p>";
    Reply first = fetch(daemon, "/");
    // Placeholders are filled from the daemon's state: the version and the value of V1.
    EXPECT_EQ(first.body, "<!DOCTYPE html><p>0.2.2 0</p>");
    // The daemon keeps the last parse for the same bytes: an edit, one of
    // the same size (within the same second) and a broken one show at once,
    // over both protocols.
    struct Step {
        const char* content;
        const char* status;
        std::string body;
    };
    // Each step rewrites the template and expects its effect at once. "neu" to "neX" keeps the
    // size and, written at once, likely the modification time too, so only the bytes differ. The
    // unclosed section gives a 500, and restoring valid content recovers.
    const std::vector<Step> steps = {
        {"<!DOCTYPE html><p>neu</p>", " 200", "<!DOCTYPE html><p>neu</p>"},
        {"<!DOCTYPE html><p>neX</p>", " 200", "<!DOCTYPE html><p>neX</p>"},
        {"<!DOCTYPE html><p>{{#Relais}}</p>", " 500",
         "Template nicht gefunden: web/static/index.html: File ended before all sections were closed\n"},
        {"<!DOCTYPE html><p>neX</p>", " 200", "<!DOCTYPE html><p>neX</p>"},
    };
    for (const Step& step : steps) {
        // Truncating rewrites the file in place, and the next fetch must already see the new
        // bytes.
        std::ofstream(daemon.workDir() / "web/static/index.html", std::ios::trunc) << step.content;
        for (const char* protocol : {"--http1.1", "--http2"}) {
            Reply reply = fetch(daemon, "/", {protocol});
            EXPECT_NE(reply.head.find(step.status), std::string::npos) << step.content << " " << reply.head;
            EXPECT_EQ(reply.body, step.body) << step.content << " " << protocol;
        }
    }
}

// A line that starts with a date and time stamp, as the daemon writes a fatal error to stderr.
const std::regex fatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+\n)");

// Without cert.pem the daemon prints its start line, then fails to start HTTPS and exits with
// status 1.
TEST_F(DaemonTest, MissingCertificateStopsAfterTheStartLine) {
    DaemonOptions options;
    options.certificate = false;
    options.waitUntilListening = false;
    daemon.start(options);
    EXPECT_EQ(daemon.waitForExit(20s), 1);
    const std::string startLine = "Verschlüsselter HTTPS-Webserver gestartet auf Port :" +
                                  std::to_string(daemon.port()) + "...\n";
    const std::string out = daemon.stdoutText();
    // Keeps the substr below in range when stdout is shorter than the expected line.
    ASSERT_GE(out.size(), startLine.size()) << out;
    // The start line must be the very last thing on stdout.
    EXPECT_EQ(out.substr(out.size() - startLine.size()), startLine);
    EXPECT_TRUE(std::regex_search(daemon.stderrText(), fatalLine)) << daemon.stderrText();
    EXPECT_NE(daemon.stderrText().find("cert.pem"), std::string::npos) << daemon.stderrText();
}

TEST_F(DaemonTest, PortWithoutColonStops) {
    DaemonOptions options;
    // A web_port value without the leading colon makes the daemon exit with status 1 before it
    // ever listens.
    options.config["web_port"] = "${PORT}";
    options.waitUntilListening = false;
    daemon.start(options);
    EXPECT_EQ(daemon.waitForExit(20s), 1);
    EXPECT_FALSE(daemon.listening());
    EXPECT_TRUE(std::regex_search(daemon.stderrText(), fatalLine)) << daemon.stderrText();
}

}  // namespace
}  // namespace relaisd::e2e
