#include "http/tls_profile.h"

namespace relaisd {

namespace {

// Forward secrecy and authenticated encryption only: no RSA key exchange,
// no CBC (Lucky13 and its kin), no SHA-1 MACs. AES-GCM first (fast where
// the CPU has AES instructions); a client that puts ChaCha20 first (one
// without them) gets ChaCha20 (SSL_OP_PRIORITIZE_CHACHA).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr const char* kGroups = "X25519:P-256";

}  // namespace

Status applyTlsProfile(SSL_CTX* context) {
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return makeError("tls: cannot set the lowest protocol version");
    if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) return makeError("tls: cipher suites not available");
    if (SSL_CTX_set1_groups_list(context, kGroups) != 1) return makeError("tls: key exchange groups not available");
    SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_COMPRESSION |
                                     SSL_OP_NO_RENEGOTIATION);
    return {};
}

}  // namespace relaisd
