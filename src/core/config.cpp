#include "core/config.h"

#include "core/file.h"
#include "core/log.h"

#ifndef RELAISD_VERSION
#define RELAISD_VERSION "0.2.2"
#endif
#ifndef RELAISD_BUILD_DATE
#define RELAISD_BUILD_DATE "null"
#endif

namespace relaisd {

Config config;
std::string Version = RELAISD_VERSION;
std::string BuildDate = RELAISD_BUILD_DATE;

void loadVersionInfo() {
    auto content = readWholeFile("version.json");
    if (!content) return;
    VersionInfo info;
    if (!decodeVersionInfo(*content, info)) return;
    Version = info.Version;
    BuildDate = info.BuildDate;
}

void loadConfig() {
    auto content = readWholeFile("config.json");
    if (!content) fatalStop("Fehler beim Lesen der config.json: " + content.error().text);
    if (Status decoded = decodeConfig(*content, config); !decoded) {
        fatalStop("Fehler beim Parsen der config.json: " + decoded.error().text);
    }
    if (Status checked = checkConfig(config); !checked) {
        fatalStop("Fehler beim Parsen der config.json: " + checked.error().text);
    }
}

Status checkConfig(const Config& c) {
    if (c.SampleIntervalMs < minSampleIntervalMs || c.SampleIntervalMs > maxSampleIntervalMs) {
        return makeError("Feld \"sample_interval_ms\": " + std::to_string(c.SampleIntervalMs) +
                         " liegt außerhalb von " + std::to_string(minSampleIntervalMs) + " bis " +
                         std::to_string(maxSampleIntervalMs) + " (Millisekunden)");
    }
    return {};
}

std::pair<std::string, std::string> callbackGetVersion() { return {Version, BuildDate}; }

}  // namespace relaisd
