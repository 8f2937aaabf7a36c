// The status encoder: its output parses as JSON and gives back every value
// (numbers exactly; texts exactly when they are valid UTF-8), and a
// voltage that is not finite is an error instead of a document.
#include <boost/json.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/status_json.h"

namespace {

// Aborting makes the fuzzer keep the input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4. A stray continuation byte or 0xF8 and above gives 0.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // 0x7F >> length keeps the payload bits of the lead byte, for example 0x1F, five bits,
        // when length is 2.
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry. For example C0 80 decodes to 0, which is
        // below 0x80, so it is refused as overlong.
        static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Text that is not valid UTF-8 only has to come back as some string; its content is not compared.
void sameText(const boost::json::value& value, const std::string& original) {
    check(value.is_string());
    if (validUtf8(original)) check(value.as_string() == original);
}

// The number as written after "key": in the document, read back exactly.
double numberAfter(const std::string& document, const std::string& key) {
    // Looks in the raw text, so the digits are checked as written rather than as boost.json parsed
    // them.
    std::size_t at = document.find("\"" + key + "\":");
    check(at != std::string::npos);
    // Skips the key, its two quotes and the colon (size + 3), and lets strtod read the number from
    // there.
    return std::strtod(document.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace

// Fills a status document from the fuzz bytes in a fixed order: voltages, names, relays, version,
// then build date. It then checks the encoded text both raw and through boost.json.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    relaisd::StatusResponse doc;
    double* volts[] = {&doc.V1, &doc.V2, &doc.V3, &doc.V4, &doc.V5};
    bool finite = true;
    for (double* v : volts) {
        *v = std::bit_cast<double>(input.ConsumeIntegral<uint64_t>());
        finite = finite && std::isfinite(*v);
    }
    for (int i = 0; i < 5; ++i) doc.Names.push_back(input.ConsumeRandomLengthString(40));
    int relays = input.ConsumeIntegralInRange(0, 10);
    for (int i = 0; i < relays; ++i) {
        relaisd::RelaisData relay;
        relay.ID = input.ConsumeIntegral<int32_t>();
        relay.State = input.ConsumeBool();
        relay.Name = input.ConsumeRandomLengthString(40);
        doc.Relais.push_back(std::move(relay));
    }
    doc.Version = input.ConsumeRandomLengthString(20);
    // The build date takes every byte left, so it is the only text without a length cap.
    doc.BuildDate = input.ConsumeRemainingBytesAsString();

    auto encoded = relaisd::encodeStatusDocument(doc);
    // Encoding must succeed exactly when all five voltages are finite.
    check(encoded.ok() == finite);
    if (!encoded) return 0;
    const std::string& text = *encoded;
    check(!text.empty() && text.back() == '\n');
    check(text.find_first_of("<>&") == std::string::npos);  // safe inside HTML

    boost::json::error_code ec;
    boost::json::value parsed = boost::json::parse(text, ec);
    check(!ec && parsed.is_object());
    const auto& object = parsed.as_object();
    for (int i = 0; i < 5; ++i) {
        std::string key = "v" + std::to_string(i + 1);
        check(object.contains(key) && object.at(key).is_number());
        double back = numberAfter(text, key);
        // Signs are compared too, because -0.0 == 0.0 would let a dropped minus sign pass.
        check(back == *volts[i] && std::signbit(back) == std::signbit(*volts[i]));
    }
    const auto& names = object.at("names").as_array();
    check(names.size() == 5);
    for (int i = 0; i < 5; ++i) sameText(names[i], doc.Names[i]);
    const auto& list = object.at("relais").as_array();
    check(list.size() == doc.Relais.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& relay = list[i].as_object();
        // Compared as 64-bit integers, so every int32_t value, its minimum included, must come
        // back unchanged.
        check(relay.at("id").to_number<int64_t>() == doc.Relais[i].ID);
        check(relay.at("state").as_bool() == doc.Relais[i].State);
        sameText(relay.at("name"), doc.Relais[i].Name);
    }
    sameText(object.at("version"), doc.Version);
    sameText(object.at("build_date"), doc.BuildDate);
    return 0;
}
