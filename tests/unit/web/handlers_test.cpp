#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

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
        server.toggleFunc = [this](int32_t id) {
            calls.push_back("toggle" + std::to_string(id));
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

    HttpResponse get(const std::string& path, const std::string& query = "", const std::string& method = "GET") {
        HttpRequest r;
        r.method = method;
        r.path = path;
        r.query = query;
        r.target = query.empty() ? path : path + "?" + query;
        return serveRequest(server, r);
    }

    fs::path dir, previous;
    Server server;
    std::vector<std::string> calls;
    std::vector<double> volts{12, 0.1 + 0.2, 0, 230.5, -1e-7};
    std::vector<std::string> names{"Batterie", "Solar", "Wind", "Netz", "Grüße"};
    std::vector<RelaisData> relais{{1, "Hauptschalter", false}, {3, "Pumpe", true}, {4, "Reserve", false}};
};

const Headers plainTextError{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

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
    EXPECT_EQ(res.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"}}));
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
    EXPECT_EQ(res.headers, (Headers{{"Content-Type", "text/html; charset=utf-8"}}));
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

TEST_F(WebHandlers, ChangedTemplateIsUsedByTheNextRequest) {
    writeTemplate("<!DOCTYPE html><h1>alt</h1>");
    EXPECT_EQ(get("/").body, "<!DOCTYPE html><h1>alt</h1>");
    writeTemplate("<!DOCTYPE html><h1>neu {{Version}}</h1>");
    EXPECT_EQ(get("/").body, "<!DOCTYPE html><h1>neu 1.4.0</h1>");
    fs::remove("web/static/index.html");
    EXPECT_EQ(get("/").status, 500);
}

TEST_F(WebHandlers, EmptyPageHasNoContentType) {
    writeTemplate("{{#Nothing}}never{{/Nothing}}");
    HttpResponse res = get("/", "", "HEAD");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, Headers{});
    EXPECT_EQ(res.body, "");
}

TEST_F(WebHandlers, StatusDocumentInCallOrder) {
    HttpResponse res = get("/api/status", "id=3");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers, (Headers{{"Content-Type", "application/json"}}));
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
    for (const char* path : {"/api/status", "/api/toggle"}) {
        HttpResponse res = get(path, "id=3");
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.headers, (Headers{{"Content-Type", "application/json"}}));
        EXPECT_EQ(res.body, "{\"error\":\"Spannung von Kanal 3 ist nicht endlich\"}\n");
    }
}

TEST_F(WebHandlers, NonCanonicalPathIsRedirectedWithoutAHandler) {
    HttpResponse res = get("/api//toggle", "id=3");
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headers, (Headers{{"Location", "/api/toggle?id=3"}}));
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace relaisd
