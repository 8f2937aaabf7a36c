/*
 * Builds the HTTP/2 serving template once, for TLS sockets.
 */
#include "http/http2_session.h"

namespace relaisd {

// Explicit instantiation, so callers can link without instantiating it themselves.
template void serveHttp2<TlsSocket>(std::shared_ptr<Connection>);

}  // namespace relaisd
