// Content sniffing always names a type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Aborting turns an empty type name for any input, zero bytes included, into a reported crash.
    if (relaisd::detectContentType(std::string_view(reinterpret_cast<const char*>(data), size)).empty()) std::abort();
    return 0;
}
