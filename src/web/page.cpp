#include "web/page.h"

#include <iostream>
#include <mutex>
#include <sstream>

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>

#include "core/file.h"
#include "web/status_json.h"

namespace relaisd {
namespace {

// ctemplate reports parse errors only as lines on std::cerr
// ("ERROR: Template : ERROR: <reason>"). The parse runs with std::cerr
// pointed at a buffer of ours, so the reason can go into the reply and
// nothing reaches the daemon's standard error. Nothing else in the daemon
// writes to std::cerr; the lock keeps two parses from swapping it at once.
std::mutex parseLock;

std::string lastReason(const std::string& log) {
    std::string text = log;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t lineStart = text.rfind('\n');
    if (lineStart != std::string::npos) text = text.substr(lineStart + 1);
    const std::string marker = "ERROR: ";
    size_t pos = text.rfind(marker);
    if (pos != std::string::npos) text = text.substr(pos + marker.size());
    return text.empty() ? "Template lässt sich nicht lesen" : text;
}

// Every template runs in HTML auto-escape mode; the mode is not left to the
// file, so a page cannot switch escaping off.
constexpr const char* htmlPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

}  // namespace

Result<PageTemplate> loadPageTemplate(const std::string& path) {
    Result<std::string> content = readWholeFile(path);
    if (!content) return content.error();
    const std::string source = htmlPragma + *content;

    std::ostringstream captured;
    ctemplate::Template* parsed = nullptr;
    {
        std::lock_guard<std::mutex> guard(parseLock);
        std::streambuf* previous = std::cerr.rdbuf(captured.rdbuf());
        parsed = ctemplate::Template::StringToTemplate(source, ctemplate::DO_NOT_STRIP);
        std::cerr.rdbuf(previous);
    }
    if (parsed == nullptr || parsed->state() != ctemplate::TS_READY) {
        delete parsed;
        return makeError(path + ": " + lastReason(captured.str()));
    }
    return PageTemplate{std::shared_ptr<const ctemplate::Template>(parsed)};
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

}  // namespace relaisd
