// Query strings and relay IDs: any bytes parse or are refused, and an ID
// that parses reads back the same from its own decimal text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)relaisd::decodeQueryComponent(text);
    (void)relaisd::parseQuery(text);
    std::string id = relaisd::firstQueryValue(text, "id");
    for (std::string_view candidate : {std::string_view(id), text}) {
        auto parsed = relaisd::parseRelayId(candidate);
        if (!parsed) continue;
        auto again = relaisd::parseRelayId(std::to_string(*parsed));
        if (!again || *again != *parsed) std::abort();
    }
    return 0;
}
