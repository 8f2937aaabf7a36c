/*
 * Builds the server's TLS context and keeps it swappable while the server runs. makeTlsContext
 * first configures the context (protocol options, idle buffer release, the ALPN callback, the
 * cipher profile) and then loads the PEM chain and key. A ServerCertificate slot holds the current
 * context under its mutex. currentTlsContext copies it out, and replaceCertificate builds a
 * complete new context before swapping it in, so a failed load leaves the slot as it was.
 */
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509err.h>
#include <boost/asio/ssl.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "http/tls_profile.h"

namespace relaisd {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// HTTP/2 whenever the client offers it, whatever its order; else HTTP/1.1;
// a client offering neither goes on without ALPN (and gets HTTP/1.1).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    // Remembers the first "http/1.1" offer but keeps scanning, because a later "h2" still wins:
    // the list "http/1.1","h2" selects h2.
    const unsigned char* http11 = nullptr;
    // The client's list is length-prefixed names: one length byte, then that many bytes of name.
    for (unsigned int i = 0; i < inLength;) {
        unsigned int length = in[i];
        // A name that runs past the end of the list stops the scan; offers already seen still
        // count.
        if (i + 1 + length > inLength) break;
        std::string_view name(reinterpret_cast<const char*>(in + i + 1), length);
        if (name == "h2") {
            *out = in + i + 1;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        if (name == "http/1.1" && http11 == nullptr) http11 = in + i + 1;
        i += 1 + length;
    }
    // NOACK lets the handshake go on without ALPN instead of failing it.
    if (http11 == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = http11;
    *outLength = 8;
    return SSL_TLSEXT_ERR_OK;
}

std::string openSslReason(const error_code& ec) {
    // Takes the earliest queued OpenSSL error, clears the rest, and falls back to the Asio message
    // when the queue is empty or the code has no reason text.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) return reason;
    }
    return ec.message();
}

// Loads the certificate chain and its key; the texts name the file.
Status loadCertificate(asio::ssl::context& tls, const std::string& certFile, const std::string& keyFile) {
    // Opening each file first puts the path and the system's errno text in the message before
    // OpenSSL sees the file.
    for (const std::string* path : {&certFile, &keyFile}) {
        std::FILE* file = std::fopen(path->c_str(), "rb");
        if (file == nullptr) return makeError("open " + *path + ": " + std::strerror(errno));
        std::fclose(file);
    }
    ERR_clear_error();
    error_code ec;
    if (tls.use_certificate_chain_file(certFile, ec))
        return makeError("tls: failed to load certificate from " + certFile + ": " + openSslReason(ec));
    auto mismatch = [&] {
        ERR_clear_error();
        return makeError("tls: private key in " + keyFile + " does not match the certificate in " + certFile);
    };
    if (tls.use_private_key_file(keyFile, asio::ssl::context::pem, ec)) {
        // A mismatch reported while the key loads gets the same message as the explicit check
        // below.
        if (ec.category() == asio::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
            return mismatch();
        return makeError("tls: failed to load private key from " + keyFile + ": " + openSslReason(ec));
    }
    // Confirms the key belongs to the certificate when loading itself reported no mismatch.
    if (SSL_CTX_check_private_key(tls.native_handle()) != 1) return mismatch();
    return {};
}

Status configureTls(asio::ssl::context& tls) {
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                    asio::ssl::context::no_compression | asio::ssl::context::single_dh_use);
    SSL_CTX* native = tls.native_handle();
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);  // idle keep-alive connections keep less memory
    SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
    return applyTlsProfile(native);
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const std::string& certFile, const std::string& keyFile) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    if (Status configured = configureTls(*tls); !configured) return configured.error();
    if (Status loaded = loadCertificate(*tls, certFile, keyFile); !loaded) return loaded.error();
    return tls;
}

std::shared_ptr<asio::ssl::context> currentTlsContext(const ServerCertificate& slot) {
    // The caller gets its own reference, so a context in use stays alive after a reload swaps the
    // slot.
    std::lock_guard hold(slot.lock);
    return slot.context;
}

Status replaceCertificate(ServerCertificate& slot, const std::string& certFile, const std::string& keyFile) {
    Result<std::shared_ptr<asio::ssl::context>> next = makeTlsContext(certFile, keyFile);
    if (!next) return next.error();
    std::shared_ptr<asio::ssl::context> previous;
    {
        std::lock_guard hold(slot.lock);
        previous = std::exchange(slot.context, std::move(*next));
    }
    return {};  // the previous one goes here, outside the lock
}

}  // namespace relaisd
