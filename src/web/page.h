// The index page: the template file read and parsed anew for each request,
// then run with the page data through Google ctemplate in its HTML
// auto-escape mode, so every inserted value is escaped for the place where
// it stands (element text, attribute, URL, script, style).
#pragma once

#include <memory>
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

// Runs the template with the page data. Whatever was produced stays, even
// when the run fails part-way.
std::string renderPage(const PageTemplate& page, const StatusResponse& data);

}  // namespace relaisd
