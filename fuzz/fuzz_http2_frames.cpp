// The HTTP/2 session fed raw frames after the client preface.
#include <cstddef>
#include <cstdint>
#include <string>

#include "memory_session.h"

namespace {

// Answers every request with its method, path and body length as plain text, so each decoded
// request gets a response with a header.
relaisd::HttpResponse echo(const relaisd::HttpRequest& request) {
    relaisd::HttpResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = request.method + " " + request.path + " " + std::to_string(request.bodyLength);
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so one io_context serves all inputs.
    static boost::asio::io_context io;
    relaisd::HttpsSettings settings;
    settings.maxHeaderBytes = 2048;
    settings.maxBodyBytes = 4096;
    settings.maxConcurrentStreams = 8;
    // The fixed client preface comes first, so the fuzzed bytes are read as frames rather than
    // refused at connection start.
    std::string input(relaisd::http2Preface);
    input.append(reinterpret_cast<const char*>(data), size);
    (void)relaisd::exchange(relaisd::Protocol::http2, input, settings, echo, &io);
    return 0;
}
