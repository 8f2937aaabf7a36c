#include "web/page.h"

#include <iostream>
#include <streambuf>
#include <string>

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

#include "core/file.h"
#include "text/json_write.h"

namespace relaisd {
namespace {

// ctemplate reports parse errors only as lines on std::cerr
// ("ERROR: Template : ERROR: <reason>"). So std::cerr gets a buffer that
// hands what a thread writes during its own parse to that parse, and passes
// everything else on unchanged: the reason can go into the reply, nothing
// reaches the daemon's standard error, and parses on several workers run at
// once without a lock.
thread_local std::string* parseLog = nullptr;

struct ParseLogBuffer : std::streambuf {
    explicit ParseLogBuffer(std::streambuf* passOn) : next(passOn) {}
    std::streambuf* next;

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (parseLog != nullptr) {
            parseLog->push_back(traits_type::to_char_type(c));
            return c;
        }
        return next != nullptr ? next->sputc(traits_type::to_char_type(c)) : traits_type::eof();
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        if (parseLog != nullptr) {
            parseLog->append(text, static_cast<std::size_t>(n));
            return n;
        }
        return next != nullptr ? next->sputn(text, n) : 0;
    }
    int sync() override { return parseLog == nullptr && next != nullptr ? next->pubsync() : 0; }
};

// Runs fn with what this thread writes to std::cerr going into log.
template <typename Fn>
auto withParseLog(std::string& log, Fn fn) {
    // Never destroyed: std::cerr is flushed after static destructors run.
    static const bool installed = (std::cerr.rdbuf(new ParseLogBuffer(std::cerr.rdbuf())), true);
    (void)installed;
    struct Restore {
        ~Restore() { parseLog = nullptr; }
    } restore;
    parseLog = &log;
    return fn();
}

// The parser's last complaint on one line: the text after the last
// "ERROR: " and the detail lines that follow it ("Found: Relais"), joined
// by "; ".
std::string parseReason(const std::string& log) {
    const std::string marker = "ERROR: ";
    size_t pos = log.rfind(marker);
    std::string text = pos == std::string::npos ? log : log.substr(pos + marker.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl)) {
        size_t end = nl;
        if (end > 0 && text[end - 1] == '\r') --end;
        text.replace(end, nl + 1 - end, "; ");
        nl = end + 2;
    }
    return text.empty() ? "Template lässt sich nicht lesen" : text;
}

// Every template runs in HTML auto-escape mode; the mode is not left to the
// file, so a page cannot switch escaping off.
constexpr const char* kHtmlPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

Result<PageTemplate> parseFresh(const std::string& path, const std::string& content) {
    const std::string source = kHtmlPragma + content;

    std::string log;
    std::unique_ptr<ctemplate::Template> parsed(
        withParseLog(log, [&] { return ctemplate::Template::StringToTemplate(source, ctemplate::DO_NOT_STRIP); }));
    if (!parsed || parsed->state() != ctemplate::TS_READY) return makeError(path + ": " + parseReason(log));
    return PageTemplate{std::shared_ptr<const ctemplate::Template>(std::move(parsed))};
}

}  // namespace

Result<PageTemplate> loadPageTemplate(const std::string& path) {
    Result<std::string> content = readWholeFile(path);
    if (!content) return content.error();
    return parseFresh(path, *content);
}

std::optional<PageTemplate> cachedPageTemplate(PageTemplateCache& cache, const std::string& content) {
    std::shared_ptr<const PageTemplateCache::Entry> last;
    {
        std::lock_guard guard(cache.lock);
        last = cache.last;
    }
    if (last == nullptr || last->source != content) return std::nullopt;
    return last->page;
}

Result<PageTemplate> parsePageTemplate(PageTemplateCache& cache, const std::string& path, const std::string& content) {
    if (auto cached = cachedPageTemplate(cache, content)) return *cached;
    Result<PageTemplate> parsed = parseFresh(path, content);
    if (parsed) {
        auto entry = std::make_shared<const PageTemplateCache::Entry>(PageTemplateCache::Entry{content, *parsed});
        std::lock_guard guard(cache.lock);
        cache.last = std::move(entry);
    }
    return parsed;
}

std::string renderPage(const PageTemplate& page, const StatusResponse& data) {
    ctemplate::TemplateDictionary dict("index");
    const double volts[] = {data.V1, data.V2, data.V3, data.V4, data.V5};
    const char* voltNames[] = {"V1", "V2", "V3", "V4", "V5"};
    for (int i = 0; i < 5; ++i) dict.SetValue(voltNames[i], formatJsonNumber(volts[i]));
    // A list of texts: the section Names repeats once per channel name, and
    // inside it the variable Names is that entry's name.
    for (const std::string& name : data.Names) {
        dict.AddSectionDictionary("Names")->SetValue("Names", name);
    }
    // A relay's State is the text "true" or "false", and the section State
    // shows only for a relay that is on.
    for (const RelaisData& relay : data.Relais) {
        ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary("Relais");
        entry->SetIntValue("ID", relay.ID);
        entry->SetValue("Name", relay.Name);
        entry->SetValue("State", relay.State ? "true" : "false");
        if (relay.State) entry->ShowSection("State");
    }
    dict.SetValue("Version", data.Version);
    dict.SetValue("BuildDate", data.BuildDate);

    std::string out;
    page.parsed->Expand(&out, &dict);  // a part-way failure keeps what was produced
    return out;
}

std::string renderPageKept(RenderedPageCache& cache, const PageTemplate& page, const StatusResponse& data) {
    std::shared_ptr<const RenderedPageCache::Entry> last;
    {
        std::lock_guard guard(cache.lock);
        last = cache.last;
    }
    if (last != nullptr && last->parsed == page.parsed && last->data == data) return last->page;
    auto entry = std::make_shared<const RenderedPageCache::Entry>(
        RenderedPageCache::Entry{page.parsed, data, renderPage(page, data)});
    std::lock_guard guard(cache.lock);
    cache.last = entry;
    return entry->page;
}

}  // namespace relaisd
