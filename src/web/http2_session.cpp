/*
 * Instantiates serveHttp2 for TLS streams so other files can link it.
 */
#include "web/http2_session.h"

namespace relaisd {

template void serveHttp2<TlsStream>(std::shared_ptr<Connection>);

}  // namespace relaisd
