// The HTTP/1.1 session fed raw bytes: every answer it gives is a status
// line of ours, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memory_session.h"

namespace {

relaisd::HttpResponse echo(const relaisd::HttpRequest& request) {
    relaisd::HttpResponse response;
    response.body = request.method + " " + request.path + " " + std::to_string(request.bodyLength);
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static boost::asio::io_context io;
    relaisd::HttpsSettings settings;
    settings.maxHeaderBytes = 2048;  // small limits: the fuzzer reaches them
    settings.maxBodyBytes = 4096;
    std::string output = relaisd::exchange(relaisd::Protocol::http1,
                                           std::string_view(reinterpret_cast<const char*>(data), size), settings, echo, &io);
    if (!output.empty() && output.rfind("HTTP/1.", 0) != 0) std::abort();
    return 0;
}
