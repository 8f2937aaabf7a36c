// The configuration and version decoders on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

// Feeds the same bytes to both decoders and discards the results, so only crashes, hangs or
// sanitizer reports count as failures.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    relaisd::Config config;
    (void)relaisd::decodeConfig(text, config);
    relaisd::VersionInfo version;
    (void)relaisd::decodeVersionInfo(text, version);
    return 0;
}
