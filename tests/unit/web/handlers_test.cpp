#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "web/live_data.h"
#include "web/login.h"
#include "web/page.h"
#include "web/server.h"

namespace relaisd {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs each test in a fresh working directory with stand-in callbacks that
// record the order in which they are called.
class WebHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "relaisd-web-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        previous = fs::current_path();
        fs::current_path(dir);

        server.port = ":0";
        server.readVoltFunc = [this](int ch) {
            calls.push_back("volt" + std::to_string(ch));
            return volts[static_cast<size_t>(ch)];
        };
        server.toggleFunc = [this](int32_t id, const SwitchCause& cause) {
            calls.push_back("toggle" + std::to_string(id));
            causes.push_back(cause);
            for (RelaisData& r : relais) {
                if (r.ID == id) r.State = !r.State;
            }
        };
        server.getRelais = [this] {
            calls.push_back("relais");
            return relais;
        };
        server.versionFunc = [this] {
            calls.push_back("version");
            return std::pair<std::string, std::string>{"1.4.0", "2024-05-01"};
        };
        server.getNamesFunc = [this] {
            calls.push_back("names");
            return names;
        };
    }

    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(dir);
    }

    void writeTemplate(const std::string& content) {
        fs::create_directories("web/static");
        std::ofstream("web/static/index.html", std::ios::trunc) << content;
    }

    HttpResponse get(const std::string& path, const std::string& query = "", const std::string& method = "GET",
                     const Headers& headers = {}, LoginGate* login = nullptr) {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.query = query;
        r.target = query.empty() ? path : path + "?" + query;
        r.host = "board:8443";
        r.peer = "192.0.2.7:40000";
        r.headers = headers;
        return serveRequest(server, r, login);
    }

    // The page as a fresh parse of the template file renders it with the
    // fixture's data; empty when the file does not parse.
    std::string freshRender() {
        Result<PageTemplate> fresh = loadPageTemplate(indexTemplatePath);
        if (!fresh) {
            ADD_FAILURE() << fresh.error().text;
            return {};
        }
        StatusResponse data;
        data.Names = names;
        data.Relais = relais;
        data.Version = "1.4.0";
        data.BuildDate = "2024-05-01";
        return renderPage(*fresh, data);
    }

    fs::path dir, previous;
    Server server;
    std::vector<std::string> calls;
    std::vector<SwitchCause> causes;  // of every toggle
    std::vector<double> volts{12, 0.1 + 0.2, 0, 230.5, -1e-7};
    std::vector<std::string> names{"Batterie", "Solar", "Wind", "Netz", "Grüße"};
    std::vector<RelaisData> relais{{1, "Hauptschalter", false}, {3, "Pumpe", true}, {4, "Reserve", false}};
};

// Every answer: no sniffing, no referrer; the page's answers: no framing.
const Headers noFraming{{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}};
const Headers noSniffing{{"X-Content-Type-Options", "nosniff"}};
const Headers noReferrer{{"Referrer-Policy", "no-referrer"}};

Headers operator+(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Headers htmlPage = Headers{{"Content-Type", "text/html; charset=utf-8"}} + noFraming + noSniffing + noReferrer;
const Headers json = Headers{{"Content-Type", "application/json"}} + noSniffing + noReferrer;
const Headers plainTextError =
    Headers{{"Content-Type", "text/plain; charset=utf-8"}} + noSniffing + noFraming + noReferrer;

TEST_F(WebHandlers, MissingTemplateGivesThePlainTextError) {
    for (const char* path : {"/", "/favicon.ico", "/api/status/"}) {
        calls.clear();
        HttpResponse res = get(path);
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.headers, plainTextError);
        EXPECT_EQ(res.body, "Template nicht gefunden: open web/static/index.html: No such file or directory\n");
        EXPECT_EQ(calls, std::vector<std::string>{"version"});
    }
    // The API keeps working without the page.
    EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(WebHandlers, UnparsableTemplateGivesTheParserReasonAndLogsNothing) {
    writeTemplate("<!DOCTYPE html><p>{{#Relais}}{{Name}}</p>");
    ::testing::internal::CaptureStderr();
    HttpResponse res = get("/");
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.headers, plainTextError);
    EXPECT_EQ(res.body,
              "Template nicht gefunden: web/static/index.html: File ended before all sections were closed\n");
    EXPECT_EQ(logged, "");
    EXPECT_EQ(calls, std::vector<std::string>{"version"});
}

TEST_F(WebHandlers, TemplateIsADirectory) {
    fs::create_directories("web/static/index.html");
    HttpResponse res = get("/");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "Template nicht gefunden: read web/static/index.html: Is a directory\n");
}

TEST_F(WebHandlers, PageGetsTheContractDataAndIsSniffedAsHtml) {
    writeTemplate(
        "<!DOCTYPE html>\n"
        "<p>{{V1}} {{V2}} {{V3}} {{V4}} {{V5}}</p>"
        "<ul>{{#Names}}<li>{{Names}}</li>{{/Names}}</ul>"
        "{{#Relais}}<i>{{ID}}:{{Name}}:{{State}}{{#State}}!{{/State}}</i>{{/Relais}}"
        "<footer>{{Version}} {{BuildDate}}</footer>");
    HttpResponse res = get("/");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, htmlPage);
    EXPECT_EQ(res.body,
              "<!DOCTYPE html>\n"
              "<p>0 0 0 0 0</p>"
              "<ul><li>Batterie</li><li>Solar</li><li>Wind</li><li>Netz</li><li>Grüße</li></ul>"
              "<i>1:Hauptschalter:false</i><i>3:Pumpe:true!</i><i>4:Reserve:false</i>"
              "<footer>1.4.0 2024-05-01</footer>");
    // The voltages are never read for the page.
    EXPECT_EQ(calls, (std::vector<std::string>{"version", "names", "relais"}));
}

TEST_F(WebHandlers, HostileValuesAreEscapedByContext) {
    relais = {{2, "<script>&\"'", false}, {5, "javascript:alert(1)", true}};
    names = {"</script><b>"};
    writeTemplate(
        "<!DOCTYPE html>"
        "{{#Relais}}<button title=\"{{Name}}\" data-id={{ID}}>{{Name}}</button>"
        "<a href=\"{{Name}}\">x</a>{{/Relais}}"
        "<script>var r = [{{#Relais}}{id: {{ID}}, on: {{State}}, name: \"{{Name}}\"}{{/Relais}}];"
        "var n = '{{#Names}}{{Names}}{{/Names}}';</script>");
    HttpResponse res = get("/");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body,
              "<!DOCTYPE html>"
              "<button title=\"&lt;script&gt;&amp;&quot;&#39;\" data-id=2>&lt;script&gt;&amp;&quot;&#39;</button>"
              "<a href=\"&lt;script&gt;&amp;&quot;&#39;\">x</a>"
              "<button title=\"javascript:alert(1)\" data-id=5>javascript:alert(1)</button>"
              "<a href=\"#\">x</a>"  // a script URL is replaced
              "<script>var r = [{id: 2, on: false, name: \"\\x3cscript\\x3e\\x26\\x22\\x27\"}"
              "{id: 5, on: true, name: \"javascript:alert(1)\"}];"
              "var n = '\\x3c/script\\x3e\\x3cb\\x3e';</script>");
}

TEST_F(WebHandlers, DefaultPageRendersWithHostileNames) {
    fs::create_directories("web/static");
    fs::copy_file(fs::path(RELAISD_SOURCE_DIR) / "web/static/index.html", "web/static/index.html");
    relais = {{1, "Haupt<schalter>", true}, {2, "</script><script>alert(1)</script>", false},
              {3, "\" onclick=\"alert(1)", false}, {9, "RESERVE & Co", false}};
    names = {"<b>Batterie</b>", "Solar", "Wind", "Netz", "Öl"};
    HttpResponse res = get("/");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers, htmlPage);
    for (const char* raw : {"<schalter>", "</script><script>alert", "\" onclick=\"", "<b>Batterie", "RESERVE & Co"}) {
        EXPECT_EQ(res.body.find(raw), std::string::npos) << raw;
    }
    EXPECT_NE(res.body.find("&lt;b&gt;Batterie&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(res.body.find("name: \"\\x3c/script\\x3e\\x3cscript\\x3ealert(1)\\x3c/script\\x3e\""),
              std::string::npos);
    EXPECT_NE(res.body.find("title=\"Relais 3: &quot; onclick=&quot;alert(1) umschalten\""), std::string::npos);
    EXPECT_NE(res.body.find("{id: 9, name: \"RESERVE \\x26 Co\", state: false}"), std::string::npos);
    EXPECT_NE(res.body.find("Version 1.4.0 &middot; Build 2024-05-01"), std::string::npos);
}

// The last successful parse is kept for the same bytes only: an edit, one
// of the same size (within the same second), a broken one and a return to
// earlier bytes all show with the next request.
TEST_F(WebHandlers, ChangedTemplateIsUsedByTheNextRequest) {
    const std::string broken = "Template nicht gefunden: web/static/index.html: File ended before all sections were closed\n";
    struct Step {
        const char* content;  // nullptr: the file is removed
        int status;
        std::string body;
    };
    const std::vector<Step> steps = {
        {"<!DOCTYPE html><h1>alt</h1>", 200, "<!DOCTYPE html><h1>alt</h1>"},
        {"<!DOCTYPE html><h1>neu {{Version}}</h1>", 200, "<!DOCTYPE html><h1>neu 1.4.0</h1>"},
        {"<!DOCTYPE html><h1>neu {{Version}}</h1>", 200, "<!DOCTYPE html><h1>neu 1.4.0</h1>"},
        {"<!DOCTYPE html><h1>neu {{BuildDate}}</h1>", 200, "<!DOCTYPE html><h1>neu 2024-05-01</h1>"},
        {"<!DOCTYPE html><h1>neX {{BuildDate}}</h1>", 200, "<!DOCTYPE html><h1>neX 2024-05-01</h1>"},
        {"<!DOCTYPE html><h1>{{#Relais}}{{BuildDate}}</h1>", 500, broken},
        {"<!DOCTYPE html><h1>neX {{BuildDate}}</h1>", 200, "<!DOCTYPE html><h1>neX 2024-05-01</h1>"},
        {nullptr, 500, "Template nicht gefunden: open web/static/index.html: No such file or directory\n"},
        {"<!DOCTYPE html><h1>neX {{BuildDate}}</h1>", 200, "<!DOCTYPE html><h1>neX 2024-05-01</h1>"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].content != nullptr)
            writeTemplate(steps[i].content);
        else
            fs::remove("web/static/index.html");
        HttpResponse res = get("/");
        EXPECT_EQ(res.status, steps[i].status) << "step " << i;
        EXPECT_EQ(res.body, steps[i].body) << "step " << i;
    }
}

// An answer from the kept parse is byte for byte the one of a fresh parse.
TEST_F(WebHandlers, KeptParseGivesTheSameBytesAsAFreshOne) {
    fs::create_directories("web/static");
    fs::copy_file(fs::path(RELAISD_SOURCE_DIR) / "web/static/index.html", "web/static/index.html");
    const std::string expected = freshRender();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(get("/").body, expected) << "round " << round;
}

// The kept render is given only for the same parse and equal data: every
// change of a relay, a name or the template shows with the next request,
// byte for byte as a fresh render, and a return to earlier data too.
TEST_F(WebHandlers, KeptRenderFollowsEveryChangeOfItsData) {
    writeTemplate(
        "<!DOCTYPE html><p>{{#Names}}{{Names}},{{/Names}} {{#Relais}}{{ID}}{{Name}}{{State}};{{/Relais}}</p>");
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"unchanged", [] {}},
        {"relay toggled", [&] { relais[0].State = true; }},
        {"toggled back", [&] { relais[0].State = false; }},
        {"relay renamed", [&] { relais[2].Name = "Reserve 2"; }},
        {"channel renamed", [&] { names[4] = "Gruesse"; }},
        {"relay gone", [&] { relais.pop_back(); }},
        {"template edited", [&] { writeTemplate("<!DOCTYPE html><p>{{#Relais}}{{Name}}={{State}} {{/Relais}}</p>"); }},
    };
    for (const auto& [name, change] : steps) {
        change();
        EXPECT_EQ(get("/").body, freshRender()) << name;
    }
}

// On the network thread only what never waits is answered: the page from a
// kept parse while the hardware lock is free, redirects, the template error.
// Status and toggle always go to a worker, and nothing of them runs here.
TEST_F(WebHandlers, AnswersWithoutWaitingOnlyWhatNeverWaits) {
    bool lockFree = true;
    writeTemplate("<!DOCTYPE html><p>{{#Relais}}{{Name}} {{/Relais}}</p>");
    auto immediate = [&](const std::string& path, const std::string& query = "") {
        HttpRequest r;
        r.method = "GET";
        r.path = path;
        r.query = query;
        r.target = query.empty() ? path : path + "?" + query;
        calls.clear();
        return serveRequestWithoutWaiting(server, r);
    };

    EXPECT_FALSE(immediate("/").has_value()) << "no way to try the lock: a worker takes it";
    server.tryGetRelais = [&]() -> std::optional<std::vector<RelaisData>> {
        calls.push_back("tryRelais");
        if (!lockFree) return std::nullopt;
        return relais;
    };
    writeTemplate("<!DOCTYPE html><p>{{#Relais}}{{ID}} {{/Relais}}</p>");
    EXPECT_FALSE(immediate("/").has_value()) << "a changed file is parsed on a worker";
    HttpResponse onWorker = get("/");
    std::optional<HttpResponse> now = immediate("/");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->status, 200);
    EXPECT_EQ(now->headers, onWorker.headers);
    EXPECT_EQ(now->body, onWorker.body);
    EXPECT_EQ(now->body, "<!DOCTYPE html><p>1 3 4 </p>");
    EXPECT_EQ(calls, (std::vector<std::string>{"version", "names", "tryRelais"}));

    lockFree = false;
    EXPECT_FALSE(immediate("/").has_value()) << "lock held: a worker waits for it";
    EXPECT_FALSE(immediate("/api/status").has_value());
    EXPECT_EQ(calls, std::vector<std::string>{});
    EXPECT_FALSE(immediate("/api/toggle", "id=3").has_value());
    EXPECT_EQ(calls, std::vector<std::string>{});
    EXPECT_TRUE(relais[1].State) << "nothing toggled";

    std::optional<HttpResponse> redirect = immediate("/api//status", "id=3");
    ASSERT_TRUE(redirect.has_value());
    EXPECT_EQ(redirect->status, 301);
    fs::remove("web/static/index.html");
    std::optional<HttpResponse> missing = immediate("/");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(missing->body, "Template nicht gefunden: open web/static/index.html: No such file or directory\n");
}

TEST_F(WebHandlers, EmptyPageHasNoContentType) {
    writeTemplate("{{#Nothing}}never{{/Nothing}}");
    HttpResponse res = get("/", "", "HEAD");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, noFraming + noSniffing + noReferrer);
    EXPECT_EQ(res.body, "");
}

TEST_F(WebHandlers, StatusDocumentInCallOrder) {
    HttpResponse res = get("/api/status", "id=3");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, json);
    EXPECT_EQ(res.body,
              R"({"v1":12,"v2":0.30000000000000004,"v3":0,"v4":230.5,"v5":-1e-7,)"
              R"("names":["Batterie","Solar","Wind","Netz","Grüße"],)"
              R"("relais":[{"id":1,"name":"Hauptschalter","state":false},{"id":3,"name":"Pumpe","state":true},)"
              R"({"id":4,"name":"Reserve","state":false}],"version":"1.4.0","build_date":"2024-05-01"})"
              "\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"version", "volt0", "volt1", "volt2", "volt3", "volt4", "names",
                                               "relais"}));
}

TEST_F(WebHandlers, ToggleThenStatusDocument) {
    HttpResponse res = get("/api/toggle", "id=007&id=4", "POST");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(calls.front(), "toggle7");
    EXPECT_EQ(calls.size(), 9u);

    calls.clear();
    res = get("/api/toggle", "id=3", "HEAD");
    EXPECT_EQ(calls.front(), "toggle3");
    EXPECT_NE(res.body.find(R"({"id":3,"name":"Pumpe","state":false})"), std::string::npos);

    for (const char* query : {"", "ID=3", "id=+3", "id=abc"}) {
        calls.clear();
        get("/api/toggle", query);
        EXPECT_EQ(calls.front(), "version") << query;
    }

    // A request with a body (a form with an ID) toggles nothing: bodies are
    // dropped by the transport, only the query counts.
    calls.clear();
    HttpRequest form;
    form.method = "POST";
    form.path = "/api/toggle";
    form.bodyLength = 4;
    serveRequest(server, form);
    EXPECT_EQ(calls.front(), "version");
}

TEST_F(WebHandlers, NonFiniteVoltageIsAJsonError) {
    volts[3] = std::numeric_limits<double>::infinity();
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/api/status", "{\"error\":\"Spannung von Kanal 3 ist nicht endlich\"}\n"},
        // The switch has happened: the table says so, so a client does not toggle back.
        {"/api/toggle",
         R"({"error":"Spannung von Kanal 3 ist nicht endlich","relais":[{"id":1,"name":"Hauptschalter","state":false},)"
         R"({"id":3,"name":"Pumpe","state":false},{"id":4,"name":"Reserve","state":false}]})"
         "\n"},
    };
    for (const Case& c : cases) {
        HttpResponse res = get(c.path, "id=3");
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.headers, json);
        EXPECT_EQ(res.body, c.body);
    }
}

TEST_F(WebHandlers, NonCanonicalPathIsRedirectedWithoutAHandler) {
    HttpResponse res = get("/api//toggle", "id=3");
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headers, (Headers{{"Location", "/api/toggle?id=3"}} + noSniffing + noReferrer));
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(calls.empty());
}

TEST_F(WebHandlers, ToggleFromAForeignPageIsRefused) {
    const Headers foreign[] = {{{"Sec-Fetch-Site", "cross-site"}}, {{"Origin", "http://127.0.0.2:8080"}}};
    for (const Headers& headers : foreign) {
        for (const char* method : {"GET", "POST", "HEAD"}) {
            calls.clear();
            HttpResponse res = get("/api/toggle", "id=3", method, headers);
            EXPECT_EQ(res.status, 403) << headers[0].first;
            EXPECT_EQ(res.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"}} + noSniffing + noReferrer));
            EXPECT_EQ(res.body, "Schalten von einer fremden Seite aus ist nicht erlaubt\n");
            EXPECT_TRUE(calls.empty()) << "nothing switched, nothing read";
        }
        // Reading is not switching: the status document answers as usual.
        EXPECT_EQ(get("/api/status", "", "GET", headers).status, 200);
    }
    // The page's own request switches.
    calls.clear();
    HttpResponse own =
        get("/api/toggle", "id=3", "GET", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://board:8443"}});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(calls.front(), "toggle3");
}

TEST_F(WebHandlers, LoginGuardsEveryPathAndSwitching) {
    writeTemplate("<!DOCTYPE html>{{Version}}");
    LoginGate login({{"anna", "h1", true}, {"gast", "h2", false}}, LoginLimits{},
                    [](std::string_view password, std::string_view hash) {
                        return (hash == "h1" && password == "pa") || (hash == "h2" && password == "pg");
                    });
    const Headers anna{{"Authorization", "Basic YW5uYTpwYQ=="}};   // anna:pa
    const Headers gast{{"authorization", "Basic Z2FzdDpwZw=="}};   // gast:pg
    const Headers wrong{{"Authorization", "Basic YW5uYTpwZw=="}};  // anna:pg
    auto has = [](const HttpResponse& res, const char* name, const char* value) {
        return std::find(res.headers.begin(), res.headers.end(), std::pair<std::string, std::string>{name, value}) !=
               res.headers.end();
    };

    for (const char* path : {"/", "/api/status", "/api/toggle", "/api/events", "/api/history", "/api/session",
                             "/api/automation", "/api/journal", "/api//status", "/%zz", "/metrics"}) {
        calls.clear();
        HttpResponse res = get(path, "id=3", "GET", {}, &login);
        EXPECT_EQ(res.status, 401) << path;
        EXPECT_EQ(res.body, "Anmeldung erforderlich\n");
        EXPECT_TRUE(has(res, "WWW-Authenticate", "Basic realm=\"relaisd\", charset=\"UTF-8\"")) << path;
        EXPECT_TRUE(calls.empty()) << path;
    }
    EXPECT_EQ(get("/", "", "GET", anna, &login).body, "<!DOCTYPE html>1.4.0");
    calls.clear();
    EXPECT_EQ(get("/api/toggle", "id=3", "GET", anna, &login).status, 200);
    EXPECT_EQ(calls.front(), "toggle3");
    // The switching's cause names the user and the client, without its port.
    EXPECT_EQ(causes.back(), webCause("192.0.2.7", "anna"));
    get("/api/toggle", "id=3");
    EXPECT_EQ(causes.back(), webCause("192.0.2.7", std::nullopt)) << "nobody logged in";

    // May look, may not switch.
    calls.clear();
    EXPECT_EQ(get("/api/status", "", "GET", gast, &login).status, 200);
    HttpResponse refused = get("/api/toggle", "id=3", "GET", gast, &login);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Dieser Benutzer darf nicht schalten\n");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "toggle3"), 0);

    // The page learns who may switch without the status document changing.
    calls.clear();
    for (const auto& [who, body] : {std::pair{gast, "{\"user\":\"gast\",\"may_switch\":false}\n"},
                                    std::pair{anna, "{\"user\":\"anna\",\"may_switch\":true}\n"}}) {
        HttpResponse session = get("/api/session", "", "GET", who, &login);
        EXPECT_EQ(session.status, 200);
        EXPECT_EQ(session.headers, json);
        EXPECT_EQ(session.body, body);
    }
    EXPECT_TRUE(calls.empty()) << "no hardware, no callback";

    // On the network thread: no hash is run there. Credentials not yet
    // verified go to a worker; remembered ones and refusals are answered.
    server.tryGetRelais = [this]() -> std::optional<std::vector<RelaisData>> { return relais; };
    auto immediate = [&](const char* path, const Headers& headers) {
        HttpRequest r;
        r.method = "GET";
        r.path = path;
        r.target = path;
        r.host = "board:8443";
        r.peer = "192.0.2.8:40000";
        r.headers = headers;
        return serveRequestWithoutWaiting(server, r, &login);
    };
    int hashRuns = 0;
    LoginGate counting({{"anna", "h1", true}}, LoginLimits{}, [&](std::string_view password, std::string_view) {
        ++hashRuns;
        return password == "pa";
    });
    auto immediateCounting = [&](const Headers& headers) {
        HttpRequest r;
        r.method = "GET";
        r.path = "/";
        r.target = "/";
        r.peer = "192.0.2.9:1";
        r.headers = headers;
        return serveRequestWithoutWaiting(server, r, &counting);
    };
    EXPECT_FALSE(immediateCounting(anna).has_value());
    EXPECT_EQ(hashRuns, 0);
    EXPECT_EQ(immediateCounting({}).value_or(HttpResponse{}).status, 401);
    HttpRequest onWorker;
    onWorker.method = "GET";
    onWorker.path = "/";
    onWorker.peer = "192.0.2.9:1";
    onWorker.headers = anna;
    EXPECT_EQ(serveRequest(server, onWorker, &counting).status, 200);
    EXPECT_EQ(immediateCounting(anna).value_or(HttpResponse{}).status, 200);
    EXPECT_EQ(hashRuns, 1);
    EXPECT_EQ(immediate("/api/toggle", {{"Sec-Fetch-Site", "cross-site"}}).value_or(HttpResponse{}).status, 403);

    // Repeated failures from one address: 429 with Retry-After.
    ::testing::internal::CaptureStderr();
    HttpResponse res;
    for (int i = 0; i < 5; ++i) res = get("/api/status", "", "GET", wrong, &login);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 429);
    EXPECT_TRUE(has(res, "Retry-After", "2"));
    EXPECT_EQ(res.body, "Zu viele fehlgeschlagene Anmeldungen; erneut versuchen in 2 s\n");
}

// A failed read is 0 in the status document, as always, but the stream's
// readings event names it and the history keeps a gap, not a 0.
TEST_F(WebHandlers, AFailedReadIsZeroOnlyInTheStatusDocument) {
    server.voltageRound = [this]() -> std::array<std::optional<double>, 5> {
        return {volts[0], volts[1], std::nullopt, volts[3], volts[4]};
    };
    server.live = makeLiveData(server, std::chrono::hours(1), std::make_shared<History>(1000));
    HttpResponse res = get("/api/events");
    ASSERT_NE(res.stream, nullptr);
    std::atomic<int> wakes{0};
    res.stream->start([&] { ++wakes; });
    for (int i = 0; i < 1000 && wakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.stream->take();

    const std::string toggled = get("/api/toggle", "id=3").body;
    EXPECT_NE(toggled.find("\"v3\":0,"), std::string::npos) << toggled;
    EXPECT_EQ(res.stream->take(), "id: 2\ndata: " + toggled.substr(0, toggled.size() - 1) +
                                      "\n\nevent: readings\ndata: {\"valid\":[true,true,false,true,true]}\n\n");
    const std::string history = get("/api/history").body;
    const boost::json::value parsed = boost::json::parse(history);
    const boost::json::array& channel3 = parsed.at("recent").at("v").at(2).as_array();
    ASSERT_FALSE(channel3.empty()) << history;
    for (const boost::json::value& v : channel3) EXPECT_TRUE(v.is_null()) << history;
    EXPECT_TRUE(parsed.at("minutes").at("mean").at(2).at(0).is_null()) << history;
    EXPECT_FALSE(parsed.at("recent").at("v").at(1).at(0).is_null()) << history;
    res.stream.reset();
}

TEST_F(WebHandlers, SessionWithoutLoginIsNobodyWhoMaySwitch) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/session";
    std::optional<HttpResponse> session = serveRequestWithoutWaiting(server, request);
    ASSERT_TRUE(session.has_value()) << "answered on the network thread";
    EXPECT_EQ(session->status, 200);
    EXPECT_EQ(session->headers, json);
    EXPECT_EQ(session->body, "{\"user\":null,\"may_switch\":true}\n");
    EXPECT_TRUE(calls.empty());
}

// User names are free text from the configuration: escaped like every JSON string.
TEST_F(WebHandlers, SessionEscapesTheUserName) {
    LoginGate login({{"<b>\"Ü\"</b>", "h", false}}, LoginLimits{},
                    [](std::string_view, std::string_view) { return true; });
    HttpResponse session = get("/api/session", "", "GET", {{"Authorization", "Basic PGI+IsOcIjwvYj46eA=="}}, &login);
    EXPECT_EQ(session.body, "{\"user\":\"\\u003cb\\u003e\\\"Ü\\\"\\u003c/b\\u003e\",\"may_switch\":false}\n");
}

TEST_F(WebHandlers, FullEventStreamSaysWhenToAskAgain) {
    LiveFeedSettings settings;
    settings.interval = std::chrono::hours(1);
    settings.maxSubscribers = 1;
    auto feed = std::make_shared<LiveFeed>(settings, [] { return RoundOutcome{{}, "{}\n"}; });
    server.live = std::make_shared<LiveData>(std::make_shared<History>(1000), feed, std::make_shared<LatestRound>(),
                                             std::chrono::milliseconds(std::chrono::hours(1)));
    std::shared_ptr<Subscription> only = server.live->feed->subscribe();
    ASSERT_NE(only, nullptr);
    HttpResponse full = get("/api/events");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.body, "Zu viele Abonnenten des Ereignisstroms\n");
    EXPECT_EQ(full.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Retry-After", "10"},
                                     {"Referrer-Policy", "no-referrer"}}));
    EXPECT_EQ(full.stream, nullptr);
}

TEST_F(WebHandlers, EventsCarryTheStatusDocumentAndEveryToggle) {
    // One round when the first subscriber comes, then none for an hour.
    server.live = makeLiveData(server, std::chrono::hours(1), std::make_shared<History>(1000));
    const Headers streamHeaders =
        Headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}} +
        noSniffing + noReferrer;
    HttpResponse head = get("/api/events", "", "HEAD");
    EXPECT_EQ(head.headers, streamHeaders);
    EXPECT_EQ(head.stream, nullptr);  // no subscriber for a HEAD request
    EXPECT_EQ(server.live->feed->subscribers(), 0u);

    HttpResponse res = get("/api/events");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, streamHeaders);
    ASSERT_NE(res.stream, nullptr);
    std::atomic<int> wakes{0};
    res.stream->start([&] { ++wakes; });
    for (int i = 0; i < 1000 && wakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string first = res.stream->take();
    const std::string status = get("/api/status").body;
    // Each status event is followed, in the same write, by the readings event.
    const std::string allRead = "event: readings\ndata: {\"valid\":[true,true,true,true,true]}\n\n";
    EXPECT_EQ(first, "id: 1\ndata: " + status.substr(0, status.size() - 1) + "\n\n" + allRead);

    const std::string toggled = get("/api/toggle", "id=3").body;
    EXPECT_EQ(res.stream->take(), "id: 2\ndata: " + toggled.substr(0, toggled.size() - 1) + "\n\n" + allRead);
    get("/api/toggle", "id=x");  // no toggle: nothing pushed
    EXPECT_EQ(res.stream->take(), "");

    res.stream.reset();  // the client has gone
    EXPECT_EQ(server.live->feed->subscribers(), 0u);
    // Every document went into the history: the round's and the three answered ones
    // (in one minute or two).
    const HistoryView view = server.live->history->view(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    uint32_t counted = 0;
    for (const MinuteSample& m : view.minutes) counted += m.channels[0].count;
    EXPECT_EQ(counted, 4u);
}

// The automation document through its slot, on its path and as the
// stream's "guards" event; the journal's 10 newest as the "journal" event.
// Without the slots (or with an empty journal) the stream carries nothing new.
TEST_F(WebHandlers, AutomationAndJournalReachThePathAndTheStream) {
    server.live = makeLiveData(server, std::chrono::hours(1), std::make_shared<History>(1000));
    HttpResponse plain = get("/api/automation");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers, json);
    EXPECT_EQ(plain.body, "{\"guards\":[],\"schedules\":null}\n");

    HttpResponse events = get("/api/events");
    ASSERT_NE(events.stream, nullptr);
    std::atomic<int> wakes{0};
    events.stream->start([&] { ++wakes; });
    for (int i = 0; i < 1000 && wakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(events.stream->take().rfind("id: 1\n", 0), 0u);
    publishAutomationChange(server);
    publishJournalChange(server);
    EXPECT_EQ(events.stream->take(), "");

    int trips = 0;
    server.automationJson = [&trips] {
        return "{\"guards\":[{\"trips\":" + std::to_string(trips) + "}],\"schedules\":null}\n";
    };
    std::vector<std::size_t> limits;
    std::string journal = "{\"entries\":[]}\n";
    server.journalJson = [&](std::size_t limit) {
        limits.push_back(limit);
        return journal;
    };
    publishJournalChange(server);  // an empty journal: nothing yet
    EXPECT_EQ(events.stream->take(), "");
    trips = 1;
    publishAutomationChange(server);
    EXPECT_EQ(get("/api/automation").body, "{\"guards\":[{\"trips\":1}],\"schedules\":null}\n");
    journal = "{\"entries\":[{\"id\":3}]}\n";
    publishJournalChange(server);
    const std::string both =
        "event: guards\ndata: {\"guards\":[{\"trips\":1}],\"schedules\":null}\n\n"
        "event: journal\ndata: {\"entries\":[{\"id\":3}]}\n\n";
    EXPECT_EQ(events.stream->take(), both);
    EXPECT_EQ(limits, (std::vector<std::size_t>{10, 10}));

    // A newcomer gets both at once, after the newest status event.
    HttpResponse later = get("/api/events");
    ASSERT_NE(later.stream, nullptr);
    const std::string first = later.stream->take();
    EXPECT_EQ(first.rfind("id: 1\n", 0), 0u);
    EXPECT_NE(first.find("\n\n" + both), std::string::npos) << first;
}

TEST_F(WebHandlers, MetricsShowTheSamplersRoundWhileItIsYoungerThanTheInterval) {
    server.live = makeLiveData(server, std::chrono::hours(1), std::make_shared<History>(1000));
    HttpResponse events = get("/api/events");
    ASSERT_NE(events.stream, nullptr);
    std::atomic<int> wakes{0};
    events.stream->start([&] { ++wakes; });
    for (int i = 0; i < 1000 && wakes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(wakes, 0);

    // The round's 12 V, not the bus's new 99 V, and no read at all.
    volts[0] = 99;
    calls.clear();
    const std::string sampled = get("/metrics").body;
    EXPECT_NE(sampled.find("relaisd_voltage_volts{channel=\"1\",name=\"Batterie\"} 12\n"), std::string::npos)
        << sampled;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "volt0"), 0);

    // A round older than the interval: one fresh round.
    server.live->interval = std::chrono::milliseconds(0);
    calls.clear();
    const std::string fresh = get("/metrics").body;
    EXPECT_NE(fresh.find("relaisd_voltage_volts{channel=\"1\",name=\"Batterie\"} 99\n"), std::string::npos) << fresh;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "volt0"), 1);
}

}  // namespace
}  // namespace relaisd

namespace relaisd {
namespace {

// "/api/journal": the slot's document with the limit asked for, checked.
TEST_F(WebHandlers, JournalAnswersTheSlotsDocumentWithTheLimitAsked) {
    HttpResponse unset = get("/api/journal");
    EXPECT_EQ(unset.status, 200);
    EXPECT_EQ(unset.body, "{\"entries\":[]}\n");
    EXPECT_EQ(unset.headers, json);

    std::vector<std::size_t> asked;
    server.journalJson = [&asked](std::size_t limit) {
        asked.push_back(limit);
        return std::string("{\"entries\":[{\"id\":4}]}\n");
    };
    EXPECT_EQ(get("/api/journal").body, "{\"entries\":[{\"id\":4}]}\n");
    for (const char* query : {"limit=1", "limit=0010", "limit=%31%30", "limit=1000", "limit=1001",
                              "limit=99999999999999999999999", "x=1&limit=7&limit=9"})
        EXPECT_EQ(get("/api/journal", query).status, 200) << query;
    EXPECT_EQ(asked, (std::vector<std::size_t>{1000, 1, 10, 10, 1000, 1000, 1000, 7}));

    asked.clear();
    for (const char* query : {"limit=", "limit", "limit=0", "limit=-1", "limit=+5", "limit=1.5", "limit=zehn"}) {
        HttpResponse bad = get("/api/journal", query);
        EXPECT_EQ(bad.status, 400) << query;
        EXPECT_EQ(bad.body, "Ungültiges limit: erlaubt sind ganze Zahlen von 1 bis 1000\n") << query;
    }
    EXPECT_TRUE(asked.empty());

    // Encoding up to 1000 entries is left to a worker.
    HttpRequest r;
    r.method = "GET";
    r.path = "/api/journal";
    r.target = r.path;
    EXPECT_FALSE(serveRequestWithoutWaiting(server, r).has_value());
}

}  // namespace
}  // namespace relaisd
