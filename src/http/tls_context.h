// The server's TLS context: made from the PEM pair with our profile and
// ALPN, and held in a slot that a reload swaps while the server runs. A
// connection's SSL object keeps the context it was made from, so a swap
// changes only handshakes that begin after it.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace relaisd {

struct ServerCertificate {
    mutable std::mutex lock;
    std::shared_ptr<boost::asio::ssl::context> context;  // under lock; none until the server has loaded one
};

// A server context with the certificate chain and its key; the texts name
// the file ("open <path>: ...", "tls: failed to load certificate from ...",
// "tls: private key in ... does not match the certificate in ...").
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& certFile,
                                                                  const std::string& keyFile);

std::shared_ptr<boost::asio::ssl::context> currentTlsContext(const ServerCertificate& slot);

// Puts a context from the pair in place when it loads and matches; on an
// error nothing changes.
Status replaceCertificate(ServerCertificate& slot, const std::string& certFile, const std::string& keyFile);

}  // namespace relaisd
