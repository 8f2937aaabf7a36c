// Who may switch, against the real daemon over TLS: toggles from foreign
// pages refused, the headers that keep the page from being framed, and the
// optional login with its back-off and its start-up checks.
#include <gtest/gtest.h>

#include <crypt.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>

#include "daemon_fixture.h"

namespace relaisd::e2e {
namespace {

namespace json = boost::json;

// The head keeps the CRLF that ends its last header line and is lower-cased, so has() can match
// whole lines regardless of case.
struct Reply {
    std::string head;  // status line and headers, lower-cased
    std::string body;
};

// "-D -" makes curl write the response headers to stdout ahead of the body; it goes in front so
// the caller's options follow it. A failing curl is reported but the reply is still returned.
Reply fetch(DaemonRun& daemon, std::string_view path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-D", "-"});
    CommandResult r = daemon.curl(path, extra);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const size_t split = r.out.find("\r\n\r\n");
    Reply reply{r.out.substr(0, split + 2), split == std::string::npos ? "" : r.out.substr(split + 4)};
    std::transform(reply.head.begin(), reply.head.end(), reply.head.begin(), ::tolower);
    return reply;
}

// The expected line is lower-cased and must sit between two CRLFs, so only a complete header line
// matches, never the status line or a header prefix.
bool has(const Reply& reply, std::string line) {
    std::transform(line.begin(), line.end(), line.begin(), ::tolower);
    return reply.head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Reads the three characters after the first space: "HTTP/1.1 403 Forbidden" and "HTTP/2 403" both
// give 403; no space gives 0.
int status(const Reply& reply) {
    const size_t space = reply.head.find(' ');
    return space == std::string::npos ? 0 : std::stoi(reply.head.substr(space + 1, 3));
}

// Counts every latch in the whole trace, the startup reset included.
size_t latches(const DaemonRun& daemon) { return eventsOf(daemon.trace(), "usb_latch").size(); }

// The parameter is the curl option choosing HTTP/1.1 or HTTP/2.
class ForeignPages : public DaemonTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ForeignPages, CannotSwitchButThePageItselfCan) {
    const std::string protocol = GetParam();
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    // Waiting for the startup latch first keeps latchesBefore from missing it.
    ASSERT_TRUE(daemon.waitFor([&] { return latches(daemon) >= 1; }));  // the start-up reset
    const std::string own = "https://localhost:" + std::to_string(daemon.port());
    const std::string outBefore = daemon.stdoutText();
    const size_t latchesBefore = latches(daemon);

    // Four foreign request shapes: a cross-site image fetch, an Origin on another host, an
    // "Origin: null" POST, and same-site with an Origin on another port.
    const std::vector<std::vector<std::string>> foreign = {
        {"-H", "Sec-Fetch-Site: cross-site", "-H", "Sec-Fetch-Mode: no-cors", "-H", "Sec-Fetch-Dest: image"},
        {"-H", "Origin: http://127.0.0.2:8080"},
        {"-H", "Origin: null", "-X", "POST"},
        {"-H", "Sec-Fetch-Site: same-site", "-H", "Origin: https://localhost:1"},
    };
    // Taken by value so the protocol option can be appended to a copy.
    for (std::vector<std::string> headers : foreign) {
        headers.push_back(protocol);
        Reply refused = fetch(daemon, "/api/toggle?id=2", headers);
        EXPECT_EQ(status(refused), 403) << refused.head;
        EXPECT_EQ(refused.body, "Schalten von einer fremden Seite aus ist nicht erlaubt\n");
        EXPECT_TRUE(has(refused, "content-type: text/plain; charset=utf-8")) << refused.head;
    }
    EXPECT_EQ(daemon.stdoutText(), outBefore) << "a refused toggle prints nothing";
    EXPECT_EQ(latches(daemon), latchesBefore) << "a refused toggle reaches no relay";

    // The page's own requests and clients without these headers switch as before.
    Reply same = fetch(daemon, "/api/toggle?id=2",
                       {protocol, "-H", "Sec-Fetch-Site: same-origin", "-H", "Origin: " + own});
    // The same-origin request turns ID 2 on, the request with only a matching Origin turns it off
    // again, and a plain request without either header turns ID 3 on: three new latches.
    EXPECT_EQ(status(same), 200) << same.head;
    EXPECT_NE(same.body.find(R"({"id":2,"name":"Batterie","state":true})"), std::string::npos) << same.body;
    Reply older = fetch(daemon, "/api/toggle?id=2", {protocol, "-H", "Origin: " + own});
    EXPECT_NE(older.body.find(R"({"id":2,"name":"Batterie","state":false})"), std::string::npos) << older.body;
    Reply script = fetch(daemon, "/api/toggle?id=3", {protocol});
    EXPECT_NE(script.body.find(R"({"id":3,"name":"Solar","state":true})"), std::string::npos) << script.body;
    // Polls because the latch events are read from the trace after the replies have arrived.
    EXPECT_TRUE(daemon.waitFor([&] { return latches(daemon) == latchesBefore + 3; }));
}

TEST_P(ForeignPages, PageCannotBeFramedAndNoAnswerIsSniffed) {
    const std::string protocol = GetParam();
    daemon.start();
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();
    Reply page = fetch(daemon, "/", {protocol});
    EXPECT_EQ(status(page), 200);
    for (const char* line : {"content-type: text/html; charset=utf-8", "content-security-policy: frame-ancestors 'none'",
                             "x-frame-options: DENY", "x-content-type-options: nosniff", "referrer-policy: no-referrer"})
        EXPECT_TRUE(has(page, line)) << line << "\n" << page.head;
    // API answers, including a bad id and a doubled slash, carry nosniff and no-referrer but no
    // X-Frame-Options.
    for (const char* path : {"/api/status", "/api/toggle?id=abc", "/api//status"}) {
        Reply api = fetch(daemon, path, {protocol});
        EXPECT_TRUE(has(api, "x-content-type-options: nosniff")) << path << "\n" << api.head;
        EXPECT_TRUE(has(api, "referrer-policy: no-referrer")) << path << "\n" << api.head;
        EXPECT_EQ(api.head.find("x-frame-options"), std::string::npos) << path;
    }
    EXPECT_EQ(page.head.find("strict-transport-security"), std::string::npos);
}

// Test names cannot hold the dashes of the options, so the suffix is Http2 or Http11.
INSTANTIATE_TEST_SUITE_P(Protocols, ForeignPages, ::testing::Values("--http1.1", "--http2"),
                         [](const auto& info) { return std::string(info.param) == "--http2" ? "Http2" : "Http11"; });

// "$y$" asks libxcrypt for a yescrypt setting; count 0 and a null random buffer let it choose the
// default cost and its own salt, so every call gives a different hash.
std::string yescrypt(const char* password) {
    crypt_data scratch{};
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting), nullptr);
    return crypt_r(password, setting, &scratch);
}

// Two users with two hash schemes: anna's password holds a colon and a non-ASCII letter, gast has
// a SHA-512 crypt hash from the openssl CLI and may not switch.
TEST_F(DaemonTest, LoginGuardsEveryPathOverTls) {
    CommandResult sha512 = daemon.run({"openssl", "passwd", "-6", "nur schauen"});
    ASSERT_EQ(sha512.exitStatus, 0) << sha512.err;
    // openssl ends its output with a line feed, which must not become part of the stored hash.
    sha512.out.pop_back();  // its line feed
    DaemonOptions options;
    options.config["web_users"] = json::array{
        json::object{{"name", "anna"}, {"password_hash", yescrypt("Geheim:1 ä")}},
        json::object{{"name", "gast"}, {"password_hash", sha512.out}, {"may_switch", false}},
    };
    daemon.start(options);
    ASSERT_TRUE(daemon.listening()) << daemon.stderrText();

    // Without credentials every path, the event stream and the history included, answers 401 with
    // the Basic challenge.
    for (const char* path : {"/", "/api/status", "/api/toggle?id=2", "/api/events", "/api/history"}) {
        Reply anonymous = fetch(daemon, path);
        EXPECT_EQ(status(anonymous), 401) << path;
        EXPECT_TRUE(has(anonymous, "www-authenticate: Basic realm=\"relaisd\", charset=\"UTF-8\"")) << anonymous.head;
        EXPECT_EQ(anonymous.body, "Anmeldung erforderlich\n");
    }
    const std::vector<std::string> anna = {"-u", "anna:Geheim:1 ä"};
    Reply page = fetch(daemon, "/", anna);
    EXPECT_EQ(status(page), 200);
    EXPECT_NE(page.body.find("Hauptschalter"), std::string::npos);
    Reply toggled = fetch(daemon, "/api/toggle?id=2", {"-u", "anna:Geheim:1 ä", "--http2"});
    EXPECT_NE(toggled.body.find(R"({"id":2,"name":"Batterie","state":true})"), std::string::npos) << toggled.body;

    Reply look = fetch(daemon, "/api/status", {"-u", "gast:nur schauen"});
    EXPECT_EQ(status(look), 200);
    EXPECT_EQ(status(fetch(daemon, "/api/history", {"-u", "gast:nur schauen", "--http2"})), 200);
    // gast may read status and history, but a toggle is refused with 403.
    Reply refused = fetch(daemon, "/api/toggle?id=2", {"-u", "gast:nur schauen"});
    EXPECT_EQ(status(refused), 403);
    EXPECT_EQ(refused.body, "Dieser Benutzer darf nicht schalten\n");

    // Wrong passwords: 401 four times, then the back-off; one log line, no password.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(status(fetch(daemon, "/api/status", {"-u", "anna:raten" + std::to_string(i)})), 401);
    // The fifth wrong password in a row gives 429 with Retry-After 2; after that even anna's right
    // password waits, since the back-off is kept per address.
    Reply throttled = fetch(daemon, "/api/status", {"-u", "anna:raten4"});
    EXPECT_EQ(status(throttled), 429) << throttled.head;
    EXPECT_TRUE(has(throttled, "retry-after: 2")) << throttled.head;
    EXPECT_EQ(status(fetch(daemon, "/api/status", anna)), 429) << "the address waits, whatever it sends";
    const std::string err = daemon.stderrText();
    const std::string logLine = "Web-Anmeldung fehlgeschlagen von 127.0.0.1 (Benutzer \"anna\")";
    EXPECT_NE(err.find(logLine), std::string::npos) << err;
    // find and rfind agree only when the line occurs once.
    EXPECT_EQ(err.find(logLine), err.rfind(logLine)) << "one line per burst:\n" << err;
    EXPECT_EQ(err.find("raten"), std::string::npos) << err;
    EXPECT_EQ(daemon.stdoutText().find("anna"), std::string::npos);
}

// Each case gets its own DaemonRun inside the loop, so that run and its scratch directory are
// removed before the next case starts.
TEST_F(DaemonTest, UnusableWebUsersStopTheStart) {
    const struct {
        json::array users;
        const char* message;
    } cases[] = {
        {{json::object{{"name", "anna"}, {"password_hash", "Geheim"}}},
         "Fehler beim Parsen der config.json: \"web_users\": Element 1: \"password_hash\" ist kein unterstützter Hash"},
        {{json::object{{"name", "a:b"}, {"password_hash", "$6$x$y"}}},
         "Fehler beim Parsen der config.json: \"web_users\": Element 1: \"name\" darf keinen Doppelpunkt"},
        {{json::object{{"name", "anna"}, {"may_switch", "ja"}}},
         "Fehler beim Parsen der config.json: Feld \"may_switch\": erwartet einen Wahrheitswert, gefunden ein Text"},
    };
    for (const auto& c : cases) {
        DaemonRun run;
        DaemonOptions options;
        options.config["web_users"] = c.users;
        options.waitUntilListening = false;
        run.start(options);
        EXPECT_EQ(run.waitForExit(20s), 1) << c.message;
        EXPECT_NE(run.stderrText().find(c.message), std::string::npos) << run.stderrText();
        EXPECT_EQ(run.stdoutText(), "") << "stopped before any stage touched the board";
    }
}

}  // namespace
}  // namespace relaisd::e2e
