/*
 * Turns the "mqtt_*" keys of a Config into checked MqttSettings, or into an error that names the
 * key at fault. mqttSettingsFrom is the entry point. It returns an empty optional when no broker
 * and no other mqtt key is set. Otherwise it parses the broker URL and reads the password file. It
 * checks that the CA file can be read, fills the two topic prefixes with their defaults and checks
 * them. Last it range-checks the publish interval and change threshold and derives nodeId from the
 * prefix. localHostname supplies the name a caller can pass in as hostname.
 */
#include "mqtt/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/file.h"
#include "mqtt/topics.h"

namespace relaisd {
namespace {

// The message begins with the key in double quotes: key mqtt_user and text "x" give
// "\"mqtt_user\": x".
Error keyError(std::string_view key, const std::string& text) {
    std::string message = "\"";
    return makeError(message.append(key).append("\": ").append(text));
}

// Only bytes below 0x20 and DEL count; bytes from 0x80 up, as in UTF-8 text, pass.
bool hasControlByte(std::string_view s) {
    for (char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Status parseBroker(const std::string& url, MqttSettings& s) {
    const Error wrong = keyError(
        "mqtt_broker", "\"" + url + "\" ist keine Broker-Adresse der Form mqtts://host:port oder mqtt://host:port");
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos) return wrong;
    const std::string scheme = lowerAscii(url.substr(0, sep));
    if (scheme == "mqtts")
        s.tls = true;
    else if (scheme != "mqtt")
        return wrong;
    std::string_view rest = std::string_view(url).substr(sep + 3);
    // Only one trailing slash is dropped; any other '/' is refused below as a path.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Credentials in the URL get their own message, which points to the user and password-file
    // keys.
    if (rest.find('@') != std::string_view::npos)
        return keyError("mqtt_broker",
                        "der Benutzer gehört nach \"mqtt_user\", das Passwort in \"mqtt_password_file\"");
    if (rest.find_first_of("/?#") != std::string_view::npos || hasControlByte(rest) ||
        rest.find(' ') != std::string_view::npos)
        return wrong;

    std::string_view port;
    // The host is what lies between the brackets, and nothing or ":port" may follow: "[::1]x" and
    // "[::1]:" are refused.
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return wrong;
        s.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return wrong;
            port = after.substr(1);
            if (port.empty()) return wrong;
        }
    } else {
        // A second colon, as in an IPv6 address without brackets, is refused.
        const std::size_t colon = rest.find(':');
        s.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            if (port.empty() || port.find(':') != std::string_view::npos) return wrong;
        }
    }
    if (s.host.empty()) return wrong;
    s.port = s.tls ? 8883 : 1883;
    if (!port.empty()) {
        // The length check keeps value within int in the digit loop; "99999" passes the loop and
        // then fails the range check, as "0" does.
        if (port.size() > 5) return keyError("mqtt_broker", "der Port muss zwischen 1 und 65535 liegen");
        int value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return wrong;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return keyError("mqtt_broker", "der Port muss zwischen 1 und 65535 liegen");
        s.port = value;
    }
    return {};
}

// A topic prefix: some levels, no wildcards, no control bytes, not a system
// topic, no empty level at either end.
Status checkPrefix(std::string_view key, const std::string& prefix) {
    if (prefix.empty() || prefix.size() > 200 || prefix.find_first_of("+#") != std::string::npos ||
        hasControlByte(prefix) || prefix.front() == '$' || prefix.front() == '/' || prefix.back() == '/')
        return keyError(key, "\"" + prefix +
                                 "\" ist kein Topic-Präfix (1 bis 200 Bytes, ohne \"+\", \"#\" und Steuerzeichen, "
                                 "nicht mit \"$\" oder \"/\" beginnend, nicht mit \"/\" endend)");
    return {};
}

// The password is the file's first line. A file others can read would put
// the secret where the configuration was meant to keep it away from.
Result<std::string> readPasswordFile(const std::string& path) {
    struct stat st {};
    // Only the read bit for others refuses the file, and a group-readable file passes. When stat
    // fails, readWholeFile's error is reported under the key instead.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        return keyError("mqtt_password_file", path + " ist für alle lesbar (chmod 640 oder 600)");
    auto content = readWholeFile(path);
    if (!content) return keyError("mqtt_password_file", content.error().text);
    // Only the first line is the password; without a newline, find gives npos and the whole
    // content is taken. A CRLF ending loses its '\r'.
    std::string password = content->substr(0, content->find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return keyError("mqtt_password_file", path + " enthält kein Passwort");
    return password;
}

// A number of the configuration as it was most likely written.
std::string formatNumber(double value) {
    // Tries 1 to 17 significant digits and keeps the first text that reads back to exactly the
    // same double, so 0.5 prints as "0.5" and not "0.50000000000000000".
    char text[64] = {};
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// '+', '#', '/' and control bytes become '_', so a host name can add no topic level or wildcard to
// the default prefix.
std::string topicSafe(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        out += (c == '+' || c == '#' || c == '/' || byte < 0x20 || byte == 0x7F) ? '_' : c;
    }
    return out;
}

}  // namespace

Result<std::optional<MqttSettings>> mqttSettingsFrom(const Config& c, std::string_view hostname) {
    // A password written in config.json is refused outright, not ignored.
    if (!c.MqttPassword.empty())
        return keyError("mqtt_password",
                        "wird nicht gelesen: das Passwort gehört in eine eigene Datei, "
                        "deren Pfad \"mqtt_password_file\" nennt");
    // Without a broker, every other mqtt key must be unset; the two numbers count as unset when
    // they are NaN.
    if (c.MqttBroker.empty()) {
        const std::pair<const char*, const std::string*> others[] = {{"mqtt_user", &c.MqttUser},
                                                                     {"mqtt_password_file", &c.MqttPasswordFile},
                                                                     {"mqtt_ca_file", &c.MqttCAFile},
                                                                     {"mqtt_topic_prefix", &c.MqttTopicPrefix},
                                                                     {"mqtt_discovery_prefix", &c.MqttDiscoveryPrefix}};
        for (const auto& [key, value] : others)
            if (!value->empty()) return keyError(key, "ist gesetzt, aber \"mqtt_broker\" fehlt");
        if (!std::isnan(c.MqttPublishIntervalS))
            return keyError("mqtt_publish_interval_s", "ist gesetzt, aber \"mqtt_broker\" fehlt");
        if (!std::isnan(c.MqttPublishChangeV))
            return keyError("mqtt_publish_change_v", "ist gesetzt, aber \"mqtt_broker\" fehlt");
        return std::optional<MqttSettings>{};
    }

    MqttSettings s;
    if (Status broker = parseBroker(c.MqttBroker, s); !broker) return broker.error();
    if (hasControlByte(c.MqttUser)) return keyError("mqtt_user", "darf keine Steuerzeichen enthalten");
    s.user = c.MqttUser;
    if (!c.MqttPasswordFile.empty()) {
        // A password file without a user is refused.
        if (s.user.empty()) return keyError("mqtt_password_file", "braucht \"mqtt_user\"");
        auto password = readPasswordFile(c.MqttPasswordFile);
        if (!password) return password.error();
        s.password = std::move(*password);
    }
    if (!c.MqttCAFile.empty()) {
        // The CA file is read here only to prove it is readable; only its path is kept.
        if (!s.tls) return keyError("mqtt_ca_file", "gilt nur für mqtts://");
        if (auto ca = readWholeFile(c.MqttCAFile); !ca) return keyError("mqtt_ca_file", ca.error().text);
        s.caFile = c.MqttCAFile;
    }

    s.hostname = std::string(hostname);
    // Default prefix "relaisd/<host>", with "board" when hostname is empty. A configured prefix is
    // taken as written and only checked.
    s.prefix =
        c.MqttTopicPrefix.empty() ? "relaisd/" + topicSafe(hostname.empty() ? "board" : hostname) : c.MqttTopicPrefix;
    if (Status prefix = checkPrefix("mqtt_topic_prefix", s.prefix); !prefix) return prefix.error();
    s.discoveryPrefix = c.MqttDiscoveryPrefix.empty() ? "homeassistant" : c.MqttDiscoveryPrefix;
    if (Status prefix = checkPrefix("mqtt_discovery_prefix", s.discoveryPrefix); !prefix) return prefix.error();

    if (!std::isnan(c.MqttPublishIntervalS)) {
        // The range is 1 to 86400 seconds, and fractions are kept: 2.5 becomes 2.5 s of
        // steady_clock duration.
        if (!(c.MqttPublishIntervalS >= 1 && c.MqttPublishIntervalS <= 86400))
            return keyError("mqtt_publish_interval_s",
                            formatNumber(c.MqttPublishIntervalS) + " liegt außerhalb von 1 bis 86400 (Sekunden)");
        s.voltagePublishing.interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(c.MqttPublishIntervalS));
    }
    if (!std::isnan(c.MqttPublishChangeV)) {
        if (!(c.MqttPublishChangeV >= 0 && c.MqttPublishChangeV <= 1000))
            return keyError("mqtt_publish_change_v",
                            formatNumber(c.MqttPublishChangeV) + " liegt außerhalb von 0 bis 1000 (Volt)");
        s.voltagePublishing.change = c.MqttPublishChangeV;
    }

    // Derived only after the prefix passed its check: "relaisd/pi" gives "relaisd_pi".
    s.nodeId = discoveryId(s.prefix);
    return std::optional<MqttSettings>{std::move(s)};
}

std::string localHostname() {
    char name[256] = {};
    // The last byte of the zero-filled buffer stays 0, so a truncated name is still terminated. On
    // failure the result is empty, which the default prefix turns into "board".
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace relaisd
