#include "core/config.h"

#include "core/file.h"
#include "core/log.h"
#include "core/password.h"

// Both come from the build (src/core/CMakeLists.txt); the version is the
// project's, set once in the top CMakeLists.txt.
#if !defined(RELAISD_VERSION) || !defined(RELAISD_BUILD_DATE)
#error "RELAISD_VERSION and RELAISD_BUILD_DATE come from the build"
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
    if (Status users = checkWebUsers(config.WebUsers); !users) {
        fatalStop("Fehler beim Parsen der config.json: " + users.error().text);
    }
    if (Status checked = checkConfig(config); !checked) {
        fatalStop("Fehler beim Parsen der config.json: " + checked.error().text);
    }
}

Status checkWebUsers(const std::vector<WebUser>& users) {
    for (size_t i = 0; i < users.size(); ++i) {
        const WebUser& user = users[i];
        const std::string where = "\"web_users\": Element " + std::to_string(i + 1) + ": ";
        if (user.Name.empty()) return makeError(where + "\"name\" fehlt oder ist leer");
        for (char c : user.Name) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == ':' || byte < 0x20 || byte == 0x7F)
                return makeError(where + "\"name\" darf keinen Doppelpunkt und keine Steuerzeichen enthalten");
        }
        for (size_t k = 0; k < i; ++k)
            if (users[k].Name == user.Name)
                return makeError(where + "Benutzer \"" + user.Name + "\" steht schon in Element " +
                                 std::to_string(k + 1));
        if (Status hash = checkPasswordHash(user.PasswordHash); !hash)
            return makeError(where + "\"password_hash\" " + hash.error().text);
    }
    return {};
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
