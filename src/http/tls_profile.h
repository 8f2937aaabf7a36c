// Which TLS versions, cipher suites and key-exchange groups the server
// offers. One function, so it goes wherever the TLS context is made.
#pragma once

#include <openssl/ssl.h>

#include "core/result.h"

namespace relaisd {

// TLS 1.2 and 1.3 only. TLS 1.2: ECDHE key exchange with AEAD ciphers
// (AES-GCM, ChaCha20-Poly1305) only, in our order; TLS 1.3: OpenSSL's
// suites. Groups X25519 and P-256. No renegotiation, no compression.
Status applyTlsProfile(SSL_CTX* context);

}  // namespace relaisd
