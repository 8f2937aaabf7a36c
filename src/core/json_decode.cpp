// Decoding of config.json and version.json. Boost.JSON's strict parser does
// the tokenising (RFC 8259: one value, no comments, no trailing commas,
// valid UTF-8, bounded nesting without recursion); the handler below applies
// our mapping rules onto the records as the events arrive.
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.h"

namespace relaisd {
namespace {

using Target = std::variant<std::string*, int32_t*, uint16_t*, double*, std::vector<RelaisConf>*>;

struct Field {
    std::string_view key;
    Target target;
};

// Decodes one UTF-8 code point from s at i; returns -1 when malformed.
long nextCodePoint(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    long cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += len;
    return cp;
}

// True when `key` equals the lower-case ASCII `fieldKey` under Unicode simple
// case folding. The only non-ASCII characters that fold onto ASCII are
// U+017F (long s, folds to s) and U+212A (Kelvin sign, folds to k).
bool foldEquals(std::string_view key, std::string_view fieldKey) {
    size_t i = 0;
    for (char want : fieldKey) {
        if (i >= key.size()) return false;
        long cp = nextCodePoint(key, i);
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        else if (cp == 0x017F) cp = 's';
        else if (cp == 0x212A) cp = 'k';
        if (cp != want) return false;
    }
    return i == key.size();
}

const Field* selectField(const std::vector<Field>& fields, std::string_view key) {
    for (const Field& f : fields)
        if (f.key == key) return &f;
    for (const Field& f : fields)
        if (foldEquals(key, f.key)) return &f;
    return nullptr;
}

const char* kindName(const Target& t) {
    switch (t.index()) {
        case 0: return "einen Text";
        case 1:
        case 2: return "eine Ganzzahl";
        case 3: return "eine Zahl";
        default: return "eine Liste von Objekten";
    }
}

class MappingHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit MappingHandler(std::vector<Field> fields) : recordFields_(std::move(fields)) {}

    const std::string& mappingError() const { return mappingError_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code& ec) {
        if (skipDepth_ > 0) return ++skipDepth_, true;
        switch (where_) {
            case Where::Top: where_ = Where::Record; return true;
            case Where::RelayArray:
                relays_->emplace_back();
                where_ = Where::RelayElement;
                return true;
            default: return startContainerValue(ec, "ein Objekt");
        }
    }

    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (skipDepth_ > 0) return --skipDepth_, true;
        if (where_ == Where::RelayElement) {
            where_ = Where::RelayArray;
            ++relayIndex_;
            return true;
        }
        where_ = Where::Done;
        return true;
    }

    bool on_array_begin(boost::system::error_code& ec) {
        if (skipDepth_ > 0) return ++skipDepth_, true;
        switch (where_) {
            case Where::Top: return fail(ec, "der Inhalt muss ein Objekt oder null sein, nicht ein Array");
            case Where::RelayArray: return fail(ec, relayElementError("ein Array"));
            default:
                if (pending_ && std::holds_alternative<std::vector<RelaisConf>*>(pending_->target)) {
                    relays_ = std::get<std::vector<RelaisConf>*>(pending_->target);
                    relays_->clear();  // a repeated key starts the table afresh
                    relayIndex_ = 0;
                    where_ = Where::RelayArray;
                    pending_.reset();
                    return true;
                }
                return startContainerValue(ec, "ein Array");
        }
    }

    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skipDepth_ > 0) return --skipDepth_, true;
        where_ = Where::Record;
        return true;
    }

    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipDepth_ == 0) text_.append(s);
        return true;
    }

    bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipDepth_ > 0) return true;
        text_.append(s);
        const std::vector<Field>& fields = where_ == Where::RelayElement ? relayFields() : recordFields_;
        const Field* f = selectField(fields, text_);
        pending_ = f ? std::optional<Field>(*f) : std::nullopt;
        text_.clear();
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipDepth_ == 0) text_.append(s);
        return true;
    }

    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skipDepth_ > 0) return true;
        text_.append(s);
        std::string value = std::move(text_);
        text_.clear();
        if (!scalarAllowed(ec, "ein Text")) return false;
        if (!pending_) return true;
        if (auto* target = std::get_if<std::string*>(&pending_->target)) {
            **target = std::move(value);
            pending_.reset();
            return true;
        }
        return mismatch(ec, "ein Text");
    }

    bool on_number_part(std::string_view s, boost::system::error_code&) {
        if (skipDepth_ == 0) number_.append(s);
        return true;
    }

    bool on_int64(int64_t i, std::string_view s, boost::system::error_code& ec) {
        return onInteger(ec, s, i < 0, static_cast<uint64_t>(i < 0 ? 0 : i), i, static_cast<double>(i));
    }

    bool on_uint64(uint64_t u, std::string_view s, boost::system::error_code& ec) {
        return onInteger(ec, s, false, u, 0, static_cast<double>(u));
    }

    bool on_double(double d, std::string_view s, boost::system::error_code& ec) {
        if (skipDepth_ > 0) return true;
        std::string written = takeNumber(s);
        if (!scalarAllowed(ec, "eine Zahl")) return false;
        if (!pending_) return true;
        if (auto* target = std::get_if<double*>(&pending_->target)) {
            std::optional<double> exact = exactDouble(written, d);
            if (!exact) return fail(ec, fieldText() + written + " ist für eine Gleitkommazahl zu groß");
            **target = *exact;
            pending_.reset();
            return true;
        }
        if (std::holds_alternative<int32_t*>(pending_->target) || std::holds_alternative<uint16_t*>(pending_->target)) {
            // An integer beyond 64 bits arrives here too: it is out of range, not a fraction.
            if (written.find_first_of(".eE") == std::string::npos) return fail(ec, fieldText() + written + rangeText());
            return fail(ec, fieldText() + written + " ist keine Ganzzahl");
        }
        return mismatch(ec, "eine Zahl");
    }

    bool on_bool(bool, boost::system::error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (!scalarAllowed(ec, "ein Wahrheitswert")) return false;
        if (!pending_) return true;
        return mismatch(ec, "ein Wahrheitswert");
    }

    bool on_null(boost::system::error_code&) {
        if (skipDepth_ > 0) return true;
        if (where_ == Where::RelayArray) {
            relays_->emplace_back();  // a null element is an empty entry
            ++relayIndex_;
            return true;
        }
        pending_.reset();  // null leaves the field as it is
        return true;
    }

    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

private:
    enum class Where { Top, Record, RelayArray, RelayElement, Done };

    bool fail(boost::system::error_code& ec, std::string message) {
        mappingError_ = std::move(message);
        ec = boost::json::error::syntax;  // stops the parser; the text above is what we report
        return false;
    }

    std::string fieldText() const { return "Feld \"" + std::string(pending_->key) + "\": "; }

    std::string relayElementError(const char* found) const {
        return "\"relais_pins\": Element " + std::to_string(relayIndex_ + 1) + " ist " + found + ", kein Objekt";
    }

    bool mismatch(boost::system::error_code& ec, const char* found) {
        return fail(ec, fieldText() + "erwartet " + kindName(pending_->target) + ", gefunden " + found);
    }

    // Checks what may stand where a scalar arrives (top level, relay list).
    bool scalarAllowed(boost::system::error_code& ec, const char* found) {
        if (where_ == Where::Top)
            return fail(ec, std::string("der Inhalt muss ein Objekt oder null sein, nicht ") + found);
        if (where_ == Where::RelayArray) return fail(ec, relayElementError(found));
        return true;
    }

    // An object or array value for a key: skipped when the key selects no
    // field, else a kind mismatch (only the relay list takes an array).
    bool startContainerValue(boost::system::error_code& ec, const char* found) {
        if (!pending_) {
            skipDepth_ = 1;
            return true;
        }
        return mismatch(ec, found);
    }

    // The parser's own double is not always correctly rounded; the number's
    // text read again is. Out of range, the parser's value tells an underflow
    // (correctly rounded to a zero of the text's sign) from an overflow (none).
    static std::optional<double> exactDouble(const std::string& written, double parsed) {
        double value = 0;
        auto [end, err] = std::from_chars(written.data(), written.data() + written.size(), value);
        if (err == std::errc() && end == written.data() + written.size()) return value;
        if (err == std::errc::result_out_of_range && std::fabs(parsed) < 1.0)
            return written[0] == '-' ? -0.0 : 0.0;
        return std::nullopt;
    }

    const char* rangeText() const {
        return std::holds_alternative<int32_t*>(pending_->target) ? " liegt außerhalb von -2147483648 bis 2147483647"
                                                                  : " liegt außerhalb von 0 bis 65535";
    }

    std::string takeNumber(std::string_view last) {
        std::string written = std::move(number_);
        number_.clear();
        written.append(last);
        return written;
    }

    bool onInteger(boost::system::error_code& ec, std::string_view s, bool negative, uint64_t magnitude,
                   int64_t signedValue, double asDouble) {
        if (skipDepth_ > 0) return true;
        std::string written = takeNumber(s);
        if (!scalarAllowed(ec, "eine Zahl")) return false;
        if (!pending_) return true;
        if (auto* target = std::get_if<int32_t*>(&pending_->target)) {
            bool fits = negative ? signedValue >= INT32_MIN : magnitude <= INT32_MAX;
            if (!fits) return fail(ec, fieldText() + written + rangeText());
            **target = static_cast<int32_t>(negative ? signedValue : static_cast<int64_t>(magnitude));
        } else if (auto* target = std::get_if<uint16_t*>(&pending_->target)) {
            if (!written.empty() && written[0] == '-') return fail(ec, fieldText() + written + rangeText());
            if (magnitude > 65535) return fail(ec, fieldText() + written + rangeText());
            **target = static_cast<uint16_t>(magnitude);
        } else if (auto* target = std::get_if<double*>(&pending_->target)) {
            std::optional<double> exact = exactDouble(written, asDouble);  // keeps the sign of -0
            if (!exact) return fail(ec, fieldText() + written + " ist für eine Gleitkommazahl zu groß");
            **target = *exact;
        } else {
            return mismatch(ec, "eine Zahl");
        }
        pending_.reset();
        return true;
    }

    std::vector<Field> relayFields() {
        RelaisConf& r = relays_->back();
        return {{"id", &r.ID}, {"name", &r.Name}, {"gpio", &r.GPIO}};
    }

    std::vector<Field> recordFields_;
    Where where_ = Where::Top;
    std::optional<Field> pending_;
    int skipDepth_ = 0;
    std::vector<RelaisConf>* relays_ = nullptr;
    size_t relayIndex_ = 0;
    std::string text_;
    std::string number_;
    std::string mappingError_;
};

Status decode(std::string_view json, std::vector<Field> fields) {
    boost::json::parse_options options;
    options.max_depth = 512;  // deep enough for any real file; deeper nesting is an error, not a crash
    boost::json::basic_parser<MappingHandler> parser(options, std::move(fields));
    boost::system::error_code ec;
    std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
    if (!ec && used != json.size()) ec = boost::json::error::extra_data;
    if (!ec) return {};
    const std::string& mapping = parser.handler().mappingError();
    if (!mapping.empty()) return makeError(mapping);
    if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return makeError("die Datei ist leer");
    return makeError("ungültiges JSON bei Byte " + std::to_string(used) + ": " + ec.message());
}

}  // namespace

Status decodeConfig(std::string_view json, Config& c) {
    return decode(json, {
                            {"web_port", &c.WebPort},
                            {"ssl_cert", &c.SSLCert},
                            {"ssl_key", &c.SSLKey},
                            {"i2c_bus", &c.I2CBus},
                            {"ads1115_address_1", &c.ADS1115Address1},
                            {"ads1115_address_2", &c.ADS1115Address2},
                            {"name_adc1_ch0", &c.NameAdc1Ch0},
                            {"factor_adc1_ch0", &c.FactorAdc1Ch0},
                            {"name_adc1_ch1", &c.NameAdc1Ch1},
                            {"factor_adc1_ch1", &c.FactorAdc1Ch1},
                            {"name_adc1_ch2", &c.NameAdc1Ch2},
                            {"factor_adc1_ch2", &c.FactorAdc1Ch2},
                            {"name_adc1_ch3", &c.NameAdc1Ch3},
                            {"factor_adc1_ch3", &c.FactorAdc1Ch3},
                            {"name_adc2_ch0", &c.NameAdc2Ch0},
                            {"factor_adc2_ch0", &c.FactorAdc2Ch0},
                            {"relais_pins", &c.Relais},
                            {"sample_interval_ms", &c.SampleIntervalMs},
                            {"state_dir", &c.StateDir},
                        });
}

Status decodeVersionInfo(std::string_view json, VersionInfo& v) {
    return decode(json, {{"version", &v.Version}, {"build_date", &v.BuildDate}});
}

}  // namespace relaisd
