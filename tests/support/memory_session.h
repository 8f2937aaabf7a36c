// The HTTP/1.1 and HTTP/2 sessions over an in-memory stream: raw bytes in,
// the raw answer out, with the handler run on the calling thread. For unit
// tests and fuzzers; the daemon runs the same session code over TLS.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/http1_session.h"
#include "http/http2_session.h"

namespace relaisd {

using MemoryStream = boost::beast::test::stream;
using MemoryConnection = BasicConnection<MemoryStream>;

template <>
struct StreamOps<MemoryStream> {
    static void close(MemoryStream& stream) { stream.close(); }
    // Our sending side ends; what the client still sends is read and dropped.
    static void closeGently(std::shared_ptr<MemoryConnection> connection) {
        connection->stream.close();
        drain(std::move(connection));
    }
    static void drain(std::shared_ptr<MemoryConnection> connection) {
        static std::array<char, 4096> dropped;
        connection->stream.async_read_some(boost::asio::buffer(dropped),
                                           [connection](const boost::system::error_code& ec, std::size_t) {
                                               if (ec) {
                                                   connection->close();
                                                   return;
                                               }
                                               drain(connection);
                                           });
    }
};

enum class Protocol { http1, http2 };

inline constexpr std::string_view http2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One connection served over memory; the client talks in turns.
struct MemoryExchange {
    // io may be shared by exchanges one after the other (a fuzzer makes one
    // for its whole run: an io_context costs several system calls).
    MemoryExchange(Protocol protocol, const HttpsSettings& settings, RequestHandler handler,
                   boost::asio::io_context* shared = nullptr)
        : io(shared != nullptr ? *shared : own.emplace()),
          context(std::make_shared<ServerContext>(io, settings, std::move(handler), nullptr)),
          client(io) {
        auto connection = std::make_shared<MemoryConnection>(context, "192.0.2.1:40000", "192.0.2.1", io);
        connection->stream.connect(client);
        if (protocol == Protocol::http1)
            serveHttp1(std::move(connection));
        else
            serveHttp2(std::move(connection));
    }

    // Sends the bytes and waits until the server has done all it can with
    // them; returns what it wrote meanwhile.
    std::string talk(std::string_view input) {
        if (!input.empty()) boost::asio::write(client, boost::asio::buffer(input.data(), input.size()));
        io.restart();
        while (io.poll() != 0) {
        }
        io.restart();
        return take();
    }

    // Ends the client's side and lets the server finish; returns the rest.
    std::string finish() {
        client.close();
        io.restart();
        io.run();
        return take();
    }

    std::string take() {
        std::string out(client.str());
        client.clear();
        return out;
    }

    std::optional<boost::asio::io_context> own;
    boost::asio::io_context& io;
    std::shared_ptr<ServerContext> context;
    MemoryStream client;
};

// Serves one connection that sends input, waits until the server has done
// all it can with it, then ends its side; returns every byte the server
// wrote.
inline std::string exchange(Protocol protocol, std::string_view input, const HttpsSettings& settings,
                            RequestHandler handler, boost::asio::io_context* io = nullptr) {
    MemoryExchange connection(protocol, settings, std::move(handler), io);
    std::string out = connection.talk(input);
    return out + connection.finish();
}

}  // namespace relaisd
