// The index page: the template file read for each request and parsed, then
// run with the page data through Google ctemplate in its HTML auto-escape
// mode, so every inserted value is escaped for the place where it stands
// (element text, attribute, URL, script, style). A file whose bytes are
// those of the last successful parse reuses that parse.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "web/status_document.h"

namespace ctemplate {
class Template;
}

namespace relaisd {

inline constexpr const char* indexTemplatePath = "web/static/index.html";

struct PageTemplate {
    std::shared_ptr<const ctemplate::Template> parsed;
};

// Reads and parses the template file. The error text names the path and
// says what failed ("open <path>: No such file or directory", or the
// parser's complaint).
Result<PageTemplate> loadPageTemplate(const std::string& path);

// The last successful parse and the file bytes it was made from. Parsing is
// nine tenths of a page's cost; reading the file and comparing its bytes is
// cheap, and unlike a look at the file's time or size it never misses an
// edit (one within the same second, or of the same length).
struct PageTemplateCache {
    struct Entry {
        std::string source;
        PageTemplate page;
    };
    std::mutex lock;  // guards `last` only; parses run outside it
    std::shared_ptr<const Entry> last;
};

// The parse of `content` when it is byte for byte the last one parsed.
std::optional<PageTemplate> cachedPageTemplate(PageTemplateCache& cache, const std::string& content);

// `content` (read from `path`) parsed, or its cached parse; a successful
// fresh parse replaces the cached one. Errors as loadPageTemplate.
Result<PageTemplate> parsePageTemplate(PageTemplateCache& cache, const std::string& path, const std::string& content);

// Runs the template with the page data. Whatever was produced stays, even
// when the run fails part-way.
std::string renderPage(const PageTemplate& page, const StatusResponse& data);

// The last page rendered, with the parse and the data it came from. The same
// parse run with equal data gives the same bytes, and between two toggles
// every request asks for exactly that; keeping it saves the render (15 of
// the 26 µs that reading the file and rendering the default page take).
struct RenderedPageCache {
    struct Entry {
        std::shared_ptr<const ctemplate::Template> parsed;  // held, so no later parse can take its address
        StatusResponse data;
        std::string page;
    };
    std::mutex lock;  // guards `last` only; renders run outside it
    std::shared_ptr<const Entry> last;
};

// renderPage, or the kept bytes when page and data are those of the last
// render.
std::string renderPageKept(RenderedPageCache& cache, const PageTemplate& page, const StatusResponse& data);

}  // namespace relaisd
