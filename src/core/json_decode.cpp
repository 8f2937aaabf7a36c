// Decoding of config.json and version.json. Boost.JSON's strict parser does
// the tokenising (RFC 8259: one value, no comments, no trailing commas,
// valid UTF-8, bounded nesting without recursion); the handler below applies
// our mapping rules onto the records as the events arrive.
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config.h"
#include "text/utf8.h"

namespace relaisd {
namespace {

// Declared ahead because ObjectList hands out vectors of Field before Field is complete.
struct Field;

// The integer the parser read, when it fits an int32_t.
std::optional<int32_t> asInt32(bool negative, uint64_t magnitude, int64_t signedValue) {
    // A negative value is judged by its signed form and a positive one by its magnitude:
    // -2147483648 fits, 2147483648 does not.
    const bool fits = negative ? signedValue >= INT32_MIN : magnitude <= INT32_MAX;
    if (!fits) return std::nullopt;
    return static_cast<int32_t>(negative ? signedValue : static_cast<int64_t>(magnitude));
}

// A list of objects ("relais_pins", "web_users", "guards", "schedules"): each element starts as an
// empty entry, whose fields `append` hands out.
struct ObjectList {
    // Used in element error messages.
    std::string_view key;
    // Empties the target vector; called when the list's key is met, so a repeated key replaces the
    // earlier list.
    std::function<void()> clear;
    // Adds one default entry to the vector and returns the fields bound to it.
    std::function<std::vector<Field>()> append;
};

// The optional text is left empty when the key is missing; the integer list
// likewise ("days": an empty list given is not a list left out).
using Target = std::variant<std::string*, int32_t*, uint16_t*, double*, bool*, ObjectList, std::optional<std::string>*,
                            std::optional<std::vector<int32_t>>*>;

// Pairs a lower-case ASCII key with the member it fills; the key views a string literal.
struct Field {
    std::string_view key;
    Target target;
};

// True when `key` equals the lower-case ASCII `fieldKey` under Unicode simple
// case folding. The only non-ASCII characters that fold onto ASCII are
// U+017F (long s, folds to s) and U+212A (Kelvin sign, folds to k).
bool foldEquals(std::string_view key, std::string_view fieldKey) {
    // Walks the key one UTF-8 code point per expected character; an invalid sequence or a key that
    // runs out first gives false.
    size_t i = 0;
    for (char want : fieldKey) {
        if (i >= key.size()) return false;
        char32_t cp = 0;
        std::size_t length = decodeUtf8(key, i, cp);
        if (length == 0) return false;
        i += length;
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        else if (cp == 0x017F) cp = 's';
        else if (cp == 0x212A) cp = 'k';
        // Example: "ſtate_dir" with a long s matches "state_dir"; any other non-ASCII code point
        // never equals an ASCII byte.
        if (cp != static_cast<unsigned char>(want)) return false;
    }
    // Extra code points after the expected text make the keys differ.
    return i == key.size();
}

// An exact match wins over a case-folded one; a key matching neither leaves its value ignored.
const Field* selectField(const std::vector<Field>& fields, std::string_view key) {
    for (const Field& f : fields)
        if (f.key == key) return &f;
    for (const Field& f : fields)
        if (foldEquals(key, f.key)) return &f;
    return nullptr;
}

// The case numbers follow the order of the Target alternatives; the default covers the last one,
// the optional integer list.
const char* kindName(const Target& t) {
    switch (t.index()) {
        case 0: return "einen Text";
        case 1:
        case 2: return "eine Ganzzahl";
        case 3: return "eine Zahl";
        case 4: return "einen Wahrheitswert";
        case 5: return "eine Liste von Objekten";
        case 6: return "einen Text";
        default: return "eine Liste von Ganzzahlen";
    }
}

// The handler of Boost.JSON's basic_parser: the parser calls it by these
// names (on_*, max_*_size).
// NOLINTBEGIN(readability-identifier-naming)
class MappingHandler {
public:
    // No size limit of the handler's own; the parser's depth limit set in decode still applies.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit MappingHandler(std::vector<Field> fields) : recordFields_(std::move(fields)) {}

    const std::string& mappingError() const { return mappingError_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    // While an ignored value is being skipped, every nested object only deepens the skip count.
    bool on_object_begin(boost::system::error_code& ec) {
        if (skipDepth_ > 0) return ++skipDepth_, true;
        if (intList_ != nullptr) return fail(ec, intElementError("ein Objekt"));
        switch (where_) {
            // The outermost object is the record itself.
            case Where::Top: where_ = Where::Record; return true;
            case Where::ListArray:
                // Each object in a list gets a fresh entry; only that entry's fields are looked up
                // for its keys.
                elementFields_ = list_->append();
                where_ = Where::ListElement;
                return true;
            // Inside the record or an element, an object is a key's value: skipped for an unknown
            // key, else a mismatch, since no field takes an object.
            default: return startContainerValue(ec, "ein Objekt");
        }
    }

    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (skipDepth_ > 0) return --skipDepth_, true;
        // Closing an element goes back to its list and moves the element count used in messages.
        if (where_ == Where::ListElement) {
            where_ = Where::ListArray;
            ++elementIndex_;
            return true;
        }
        // Otherwise the record itself has closed.
        where_ = Where::Done;
        return true;
    }

    bool on_array_begin(boost::system::error_code& ec) {
        if (skipDepth_ > 0) return ++skipDepth_, true;
        if (intList_ != nullptr) return fail(ec, intElementError("ein Array"));
        switch (where_) {
            // Arrays are refused at top level before any key or skip applies.
            case Where::Top: return fail(ec, "der Inhalt muss ein Objekt oder null sein, nicht ein Array");
            case Where::ListArray: return fail(ec, elementError("ein Array"));
            default:
                // Only the optional integer list and the object lists take an array; the elements
                // then arrive as number events.
                if (pending_ && std::holds_alternative<std::optional<std::vector<int32_t>>*>(pending_->target)) {
                    intList_ = std::get<std::optional<std::vector<int32_t>>*>(pending_->target);
                    intList_->emplace();  // a repeated key starts the list afresh
                    intListKey_ = pending_->key;
                    pending_.reset();
                    return true;
                }
                if (pending_ && std::holds_alternative<ObjectList>(pending_->target)) {
                    list_ = std::get<ObjectList>(pending_->target);
                    list_->clear();  // a repeated key starts the list afresh
                    // Element numbers in messages restart at 1 for each list.
                    elementIndex_ = 0;
                    where_ = Where::ListArray;
                    pending_.reset();
                    return true;
                }
                return startContainerValue(ec, "ein Array");
        }
    }

    // Inside a skip only the count drops; the integer list ends before anything else; any other
    // closing array is an object list, and lists occur only in the record.
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skipDepth_ > 0) return --skipDepth_, true;
        if (intList_ != nullptr) {
            intList_ = nullptr;
            return true;
        }
        where_ = Where::Record;
        return true;
    }

    // Keys may arrive in pieces; the pieces collect in text_ until on_key brings the last one.
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipDepth_ == 0) text_.append(s);
        return true;
    }

    bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
        if (skipDepth_ > 0) return true;
        text_.append(s);
        // Keys inside a list element are looked up in that element's fields, all others in the
        // record's.
        const std::vector<Field>& fields = where_ == Where::ListElement ? elementFields_ : recordFields_;
        const Field* f = selectField(fields, text_);
        // The field is copied, so pending_ stays valid when elementFields_ is replaced later.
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
        // The moved-from buffer is cleared so the next key or text starts empty.
        std::string value = std::move(text_);
        text_.clear();
        // Position errors come before the unknown-key check: a text at top level or as a list
        // element fails even without a field.
        if (!scalarAllowed(ec, "ein Text")) return false;
        // A value for an unknown key is dropped.
        if (!pending_) return true;
        if (auto* target = std::get_if<std::string*>(&pending_->target)) {
            **target = std::move(value);
            pending_.reset();
            return true;
        }
        if (auto* target = std::get_if<std::optional<std::string>*>(&pending_->target)) {
            **target = std::move(value);
            pending_.reset();
            return true;
        }
        return mismatch(ec, "ein Text");
    }

    // Number text arrives in pieces like keys and texts; number_ keeps it until the final event.
    bool on_number_part(std::string_view s, boost::system::error_code&) {
        if (skipDepth_ == 0) number_.append(s);
        return true;
    }

    bool on_int64(int64_t i, std::string_view s, boost::system::error_code& ec) {
        // For negatives the magnitude is passed as 0; asInt32 then uses the signed value.
        return onInteger(ec, s, i < 0, static_cast<uint64_t>(i < 0 ? 0 : i), i, static_cast<double>(i));
    }

    bool on_uint64(uint64_t u, std::string_view s, boost::system::error_code& ec) {
        // Reached for integers above the int64_t range; they are never negative.
        return onInteger(ec, s, false, u, 0, static_cast<double>(u));
    }

    bool on_double(double d, std::string_view s, boost::system::error_code& ec) {
        if (skipDepth_ > 0) return true;
        std::string written = takeNumber(s);
        // Any fraction or exponent in a day list is refused; "1.0" fails as well.
        if (intList_ != nullptr) return fail(ec, intElementError(written));
        if (!scalarAllowed(ec, "eine Zahl")) return false;
        if (!pending_) return true;
        if (auto* target = std::get_if<double*>(&pending_->target)) {
            // The number's own text is read again; the parser's value only decides between
            // underflow and overflow.
            std::optional<double> exact = exactDouble(written, d);
            if (!exact) return fail(ec, fieldText() + written + " ist für eine Gleitkommazahl zu groß");
            **target = *exact;
            pending_.reset();
            return true;
        }
        // Example: "1.5" for "id" fails as not an integer; "99999999999999999999", beyond 64 bits,
        // has no '.', 'e' or 'E' and fails as out of range.
        if (std::holds_alternative<int32_t*>(pending_->target) || std::holds_alternative<uint16_t*>(pending_->target)) {
            // An integer beyond 64 bits arrives here too: it is out of range, not a fraction.
            if (written.find_first_of(".eE") == std::string::npos) return fail(ec, fieldText() + written + rangeText());
            return fail(ec, fieldText() + written + " ist keine Ganzzahl");
        }
        return mismatch(ec, "eine Zahl");
    }

    bool on_bool(bool b, boost::system::error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (!scalarAllowed(ec, "ein Wahrheitswert")) return false;
        if (!pending_) return true;
        if (auto* target = std::get_if<bool*>(&pending_->target)) {
            **target = b;
            pending_.reset();
            return true;
        }
        return mismatch(ec, "ein Wahrheitswert");
    }

    // A top-level null also lands here and succeeds, so a file holding only null leaves every
    // field as it was.
    bool on_null(boost::system::error_code& ec) {
        if (skipDepth_ > 0) return true;
        if (intList_ != nullptr) return fail(ec, intElementError("null"));
        if (where_ == Where::ListArray) {
            // The fields bound to the new entry are discarded, so it keeps every default.
            list_->append();  // a null element is an empty entry
            ++elementIndex_;
            return true;
        }
        pending_.reset();  // null leaves the field as it is
        return true;
    }

    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }

private:
    enum class Where { Top, Record, ListArray, ListElement, Done };

    // Any error code stops the parser; decode then reports this message instead of the parser's
    // text.
    bool fail(boost::system::error_code& ec, std::string message) {
        mappingError_ = std::move(message);
        ec = boost::json::error::syntax;  // stops the parser; the text above is what we report
        return false;
    }

    std::string fieldText() const { return "Feld \"" + std::string(pending_->key) + "\": "; }

    // Example: "web_users": Element 2 ist ein Text, kein Objekt.
    std::string elementError(const char* found) const {
        // Appended piece by piece: GCC 12 at -O3 misreads the chain of operator+ (-Wrestrict).
        std::string text = "\"";
        text.append(list_->key).append("\": Element ").append(std::to_string(elementIndex_ + 1));
        return text.append(" ist ").append(found).append(", kein Objekt");
    }

    std::string intElementError(const std::string& found) const {
        std::string text = "Feld \"";
        // The element number is the current list size plus one, the element being refused: "days":
        // [1, "x"] names Element 2.
        text.append(intListKey_).append("\": Element ").append(std::to_string((*intList_)->size() + 1));
        return text.append(" ist ").append(found).append(", keine Ganzzahl");
    }

    bool mismatch(boost::system::error_code& ec, const char* found) {
        return fail(ec, fieldText() + "erwartet " + kindName(pending_->target) + ", gefunden " + found);
    }

    // Checks what may stand where a scalar arrives (top level, object list).
    bool scalarAllowed(boost::system::error_code& ec, const char* found) {
        // A scalar needs a key: at top level it is the whole document, and in an object list it
        // stands where an object must.
        if (where_ == Where::Top)
            return fail(ec, std::string("der Inhalt muss ein Objekt oder null sein, nicht ") + found);
        if (where_ == Where::ListArray) return fail(ec, elementError(found));
        if (intList_ != nullptr) return fail(ec, intElementError(found));
        return true;
    }

    // An object or array value for a key: skipped when the key selects no
    // field, else a kind mismatch (only the object lists take an array).
    bool startContainerValue(boost::system::error_code& ec, const char* found) {
        if (!pending_) {
            // The count is then raised and lowered by every nested begin and end, and skipping
            // stops when it returns to 0.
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
        // The whole text must be consumed; from_chars rounds correctly.
        auto [end, err] = std::from_chars(written.data(), written.data() + written.size(), value);
        if (err == std::errc() && end == written.data() + written.size()) return value;
        // Out of range with a parsed magnitude below 1 counts as underflow: "1e-400" gives 0.0 and
        // "-1e-400" gives -0.0; a magnitude of 1 or more counts as overflow and gives none.
        if (err == std::errc::result_out_of_range && std::fabs(parsed) < 1.0)
            return written[0] == '-' ? -0.0 : 0.0;
        return std::nullopt;
    }

    const char* rangeText() const {
        return std::holds_alternative<int32_t*>(pending_->target) ? " liegt außerhalb von -2147483648 bis 2147483647"
                                                                  : " liegt außerhalb von 0 bis 65535";
    }

    std::string takeNumber(std::string_view last) {
        // Joins the collected pieces with the last one and leaves number_ empty for the next
        // number.
        std::string written = std::move(number_);
        number_.clear();
        written.append(last);
        return written;
    }

    bool onInteger(boost::system::error_code& ec, std::string_view s, bool negative, uint64_t magnitude,
                   int64_t signedValue, double asDouble) {
        if (skipDepth_ > 0) return true;
        std::string written = takeNumber(s);
        // Elements of a day list are checked only for the int32_t range; which values count as
        // weekdays is not decided here.
        if (intList_ != nullptr) {
            const std::optional<int32_t> value = asInt32(negative, magnitude, signedValue);
            if (!value) return fail(ec, intElementError(written + " (außerhalb von -2147483648 bis 2147483647)"));
            (*intList_)->push_back(*value);
            return true;
        }
        if (!scalarAllowed(ec, "eine Zahl")) return false;
        if (!pending_) return true;
        if (auto* target = std::get_if<int32_t*>(&pending_->target)) {
            const std::optional<int32_t> value = asInt32(negative, magnitude, signedValue);
            if (!value) return fail(ec, fieldText() + written + rangeText());
            **target = *value;
        } else if (auto* target = std::get_if<uint16_t*>(&pending_->target)) {
            // Judged by the text, so "-0" is refused too, though its value is zero.
            if (!written.empty() && written[0] == '-') return fail(ec, fieldText() + written + rangeText());
            // Example: 65535 is stored, 65536 fails.
            if (magnitude > 65535) return fail(ec, fieldText() + written + rangeText());
            **target = static_cast<uint16_t>(magnitude);
        } else if (auto* target = std::get_if<double*>(&pending_->target)) {
            // The text "-0" yields -0.0, which the integer value passed in cannot carry.
            std::optional<double> exact = exactDouble(written, asDouble);  // keeps the sign of -0
            if (!exact) return fail(ec, fieldText() + written + " ist für eine Gleitkommazahl zu groß");
            **target = *exact;
        } else {
            // A text or boolean field given a number is a kind mismatch.
            return mismatch(ec, "eine Zahl");
        }
        pending_.reset();
        return true;
    }

    std::vector<Field> recordFields_;
    Where where_ = Where::Top;
    // The field named by the last key, waiting for its value; reset once the value is stored, so
    // each key takes exactly one value.
    std::optional<Field> pending_;
    // Nesting depth of the value being skipped; 0 means none is being skipped.
    int skipDepth_ = 0;
    // The object list being read; its element fields come from its append.
    std::optional<ObjectList> list_;
    // The integer list being read, inside a record or a list element.
    std::optional<std::vector<int32_t>>* intList_ = nullptr;
    // Views the field's key literal, so it stays valid after pending_ is reset.
    std::string_view intListKey_;
    std::vector<Field> elementFields_;  // of the list element being read
    // Zero-based count of the current list's finished elements, shown plus one in messages.
    size_t elementIndex_ = 0;
    // Collects key and string pieces; cleared after each complete key or string.
    std::string text_;
    std::string number_;
    std::string mappingError_;
};
// NOLINTEND(readability-identifier-naming)

Status decode(std::string_view json, std::vector<Field> fields) {
    boost::json::parse_options options;
    // A depth beyond this makes the parser fail instead of crashing.
    options.max_depth = 512;  // deep enough for any real file; deeper nesting is an error, not a crash
    boost::json::basic_parser<MappingHandler> parser(options, std::move(fields));
    boost::system::error_code ec;
    // The whole input goes in one call marked as the final chunk, so an incomplete document is an
    // error here.
    std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
    // Text after the one complete value is reported as extra data.
    if (!ec && used != json.size()) ec = boost::json::error::extra_data;
    if (!ec) return {};
    const std::string& mapping = parser.handler().mappingError();
    // A mapping message names the field or element, so it is preferred to the parser's text.
    if (!mapping.empty()) return makeError(mapping);
    // An input of only spaces, tabs and line breaks fails as an empty file, not as invalid JSON.
    if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return makeError("die Datei ist leer");
    // The byte offset is how far the parser got before stopping.
    return makeError("ungültiges JSON bei Byte " + std::to_string(used) + ": " + ec.message());
}

template <class Entry>
ObjectList objectList(std::string_view key, std::vector<Entry>& entries,
                      std::vector<Field> (*fieldsOf)(Entry&)) {
    // The lambdas hold references to the vector, which must outlive the parse. Growing it can move
    // earlier entries, but each begin of an element object fetches fields for the newest entry, so
    // only valid pointers are written through.
    return ObjectList{key, [&entries] { entries.clear(); },
                      [&entries, fieldsOf] { return fieldsOf(entries.emplace_back()); }};
}

std::vector<Field> relayFields(RelaisConf& r) {
    // Keys missing from an element keep the RelaisConf defaults.
    return {{"id", &r.ID}, {"name", &r.Name}, {"gpio", &r.GPIO}, {"pulse_s", &r.PulseS}};
}

std::vector<Field> guardFields(GuardConf& g) {
    return {{"name", &g.Name},
            {"channel", &g.Channel},
            {"below", &g.Below},
            {"above", &g.Above},
            {"for_s", &g.ForS},
            {"release", &g.Release},
            {"release_for_s", &g.ReleaseForS},
            {"id", &g.ID},
            {"action", &g.Action},
            {"restore", &g.Restore}};
}

std::vector<Field> scheduleFields(ScheduleConf& s) {
    // "days" left out keeps Days empty, while "days": [] stores an empty list.
    return {{"id", &s.ID}, {"on", &s.On}, {"off", &s.Off}, {"days", &s.Days}};
}

std::vector<Field> webUserFields(WebUser& u) {
    return {{"name", &u.Name}, {"password_hash", &u.PasswordHash}, {"may_switch", &u.MaySwitch}};
}

}  // namespace

Status decodeConfig(std::string_view json, Config& c) {
    // Each key writes straight into `c`; a key that is absent keeps the value `c` already holds,
    // and on error `c` may be partly filled.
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
                            {"relais_pins", objectList("relais_pins", c.Relais, relayFields)},
                            {"web_users", objectList("web_users", c.WebUsers, webUserFields)},
                            {"sample_interval_ms", &c.SampleIntervalMs},
                            {"state_dir", &c.StateDir},
                            {"mqtt_broker", &c.MqttBroker},
                            {"mqtt_user", &c.MqttUser},
                            {"mqtt_password_file", &c.MqttPasswordFile},
                            {"mqtt_password", &c.MqttPassword},
                            {"mqtt_ca_file", &c.MqttCAFile},
                            {"mqtt_topic_prefix", &c.MqttTopicPrefix},
                            {"mqtt_discovery_prefix", &c.MqttDiscoveryPrefix},
                            {"mqtt_publish_interval_s", &c.MqttPublishIntervalS},
                            {"mqtt_publish_change_v", &c.MqttPublishChangeV},
                            {"guards", objectList("guards", c.Guards, guardFields)},
                            {"schedules", objectList("schedules", c.Schedules, scheduleFields)},
                            {"clock_sync", &c.ClockSync},
                            {"clock_sync_file", &c.ClockSyncFile},
                        });
}

Status decodeVersionInfo(std::string_view json, VersionInfo& v) {
    // Only these two keys are read; any other key is ignored.
    return decode(json, {{"version", &v.Version}, {"build_date", &v.BuildDate}});
}

}  // namespace relaisd
