// Micro-benchmarks of the web interface's pure code on the request path:
// the status document, query and relay-ID parsing, the index page.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "text/json_write.h"
#include "web/page.h"
#include "web/query.h"
#include "web/status_json.h"

namespace {

using namespace relaisd;

// A status document like the board's: five readings with long digit
// strings, German names with umlauts, eight relays.
StatusResponse boardDocument() {
    StatusResponse doc;
    doc.V1 = 12.4375;
    doc.V2 = 0.30000000000000004;
    doc.V3 = 230.12500000000003;
    doc.V4 = 0;
    doc.V5 = 1e-7;
    doc.Names = {"Batterie", "Solar", "Last", "Netz", "Öl-Generator"};
    const char* names[] = {"Hauptschalter", "Wechselrichter", "Ladegerät", "Pumpe",
                           "Licht",         "Heizung",        "Lüfter",    "Reserve"};
    for (int i = 0; i < 8; ++i) doc.Relais.push_back({i + 1, names[i], i % 3 == 0});
    doc.Version = "0.2.2";
    doc.BuildDate = "2026-12-01";
    return doc;
}

void StatusDocumentEncode(benchmark::State& state) {
    const StatusResponse doc = boardDocument();
    for (auto _ : state) {
        Result<std::string> body = encodeStatusDocument(doc);
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StatusDocumentEncode);

void JsonNumberFormat(benchmark::State& state) {
    const double values[] = {12.4375, 0.30000000000000004, 230.12500000000003, 1e-7, 5.0, -0.0, 1e21, 3.3};
    for (auto _ : state) {
        for (double v : values) benchmark::DoNotOptimize(formatJsonNumber(v));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(values)));
}
BENCHMARK(JsonNumberFormat);

void ToggleQueryParse(benchmark::State& state) {
    const std::string queries[] = {"id=3", "id=%2B7&x=1", "a=b;c&id=007", "x=%zz&id=-2147483648", "id=abc"};
    for (auto _ : state) {
        for (const std::string& q : queries) benchmark::DoNotOptimize(parseRelayId(firstQueryValue(q, "id")));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(queries)));
}
BENCHMARK(ToggleQueryParse);

void QuerySplit(benchmark::State& state) {
    const std::string query = "id=3&name=Licht+an&x=%C3%B6l&empty=&flag";
    for (auto _ : state) benchmark::DoNotOptimize(parseQuery(query));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QuerySplit);

// The default page as the handler makes it: read and parse the template
// file, then render it.
void IndexPageLoadAndRender(benchmark::State& state) {
    const StatusResponse data = boardDocument();
    for (auto _ : state) {
        Result<PageTemplate> page = loadPageTemplate(RELAISD_INDEX_HTML);
        if (!page) {
            state.SkipWithError(page.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(renderPage(*page, data));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IndexPageLoadAndRender);

// Rendering alone, with the template parsed once.
void IndexPageRender(benchmark::State& state) {
    const StatusResponse data = boardDocument();
    Result<PageTemplate> page = loadPageTemplate(RELAISD_INDEX_HTML);
    if (!page) {
        state.SkipWithError(page.error().text.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(renderPage(*page, data));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IndexPageRender);

// What a page request costs with an unchanged file: read it, compare its
// bytes with the kept parse, render.
void IndexPageReadKeptAndRender(benchmark::State& state) {
    const StatusResponse data = boardDocument();
    PageTemplateCache cache;
    for (auto _ : state) {
        Result<std::string> content = readWholeFile(RELAISD_INDEX_HTML);
        Result<PageTemplate> page = content ? parsePageTemplate(cache, RELAISD_INDEX_HTML, *content)
                                            : Result<PageTemplate>(content.error());
        if (!page) {
            state.SkipWithError(page.error().text.c_str());
            return;
        }
        benchmark::DoNotOptimize(renderPage(*page, data));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IndexPageReadKeptAndRender);

}  // namespace

BENCHMARK_MAIN();
