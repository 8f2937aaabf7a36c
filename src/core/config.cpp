/*
 * Holds the process-wide configuration and version pair and the loaders that fill them. The
 * version pair starts as the compiled-in values and is replaced from "version.json" only when that
 * file reads and decodes. The configuration is read from "config.json" and goes through decoding,
 * the web user check and the bounds check in that order; any failure becomes one prefixed message,
 * which loadConfig turns into a fatal stop. The web interface reads the version pair under
 * configLock.
 */
#include "core/config.h"

#include <mutex>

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
std::shared_mutex configLock;

VersionInfo builtInVersion() { return {RELAISD_VERSION, RELAISD_BUILD_DATE}; }

// Decodes into a local record, so a file that fails halfway never touches Version or BuildDate.
std::optional<VersionInfo> readVersionFile() {
    auto content = readWholeFile("version.json");
    if (!content) return std::nullopt;
    VersionInfo info;
    if (!decodeVersionInfo(*content, info)) return std::nullopt;
    return info;
}

// A missing or undecodable file keeps the compiled-in pair set at static initialisation.
void loadVersionInfo() {
    if (auto info = readVersionFile()) {
        Version = info->Version;
        BuildDate = info->BuildDate;
    }
}

// The first failing step ends it; a partly decoded record is dropped with the error, so `config`
// only ever receives a fully checked one.
Result<Config> readConfigFile() {
    auto content = readWholeFile("config.json");
    if (!content) return makeError("Fehler beim Lesen der config.json: " + content.error().text);
    Config read;
    if (Status decoded = decodeConfig(*content, read); !decoded)
        return makeError("Fehler beim Parsen der config.json: " + decoded.error().text);
    if (Status users = checkWebUsers(read.WebUsers); !users)
        return makeError("Fehler beim Parsen der config.json: " + users.error().text);
    if (Status checked = checkConfig(read); !checked)
        return makeError("Fehler beim Parsen der config.json: " + checked.error().text);
    return read;
}

void loadConfig() {
    Result<Config> read = readConfigFile();
    if (!read) fatalStop(read.error().text);
    config = std::move(*read);
}

// Users are checked in file order, and messages count elements from 1.
Status checkWebUsers(const std::vector<WebUser>& users) {
    for (size_t i = 0; i < users.size(); ++i) {
        const WebUser& user = users[i];
        const std::string where = "\"web_users\": Element " + std::to_string(i + 1) + ": ";
        if (user.Name.empty()) return makeError(where + "\"name\" fehlt oder ist leer");
        for (char c : user.Name) {
            const auto byte = static_cast<unsigned char>(c);
            // Bytes of 0x80 and above pass, so UTF-8 names are accepted; only the colon, C0
            // controls and DEL are refused.
            if (c == ':' || byte < 0x20 || byte == 0x7F)
                return makeError(where + "\"name\" darf keinen Doppelpunkt und keine Steuerzeichen enthalten");
        }
        // Compares only with earlier elements, so names ["a","b","a"] fail at element 3 with
        // "steht schon in Element 1".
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
    // Both bounds are inclusive: 100 and 60000 pass, 99 fails.
    if (c.SampleIntervalMs < minSampleIntervalMs || c.SampleIntervalMs > maxSampleIntervalMs) {
        return makeError("Feld \"sample_interval_ms\": " + std::to_string(c.SampleIntervalMs) +
                         " liegt außerhalb von " + std::to_string(minSampleIntervalMs) + " bis " +
                         std::to_string(maxSampleIntervalMs) + " (Millisekunden)");
    }
    return {};
}

std::pair<std::string, std::string> callbackGetVersion() {
    // Copies both strings under the shared lock, so a reload cannot change them between the two
    // reads.
    std::shared_lock reading(configLock);
    return {Version, BuildDate};
}

}  // namespace relaisd
