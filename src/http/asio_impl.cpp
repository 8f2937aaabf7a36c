// The compiled code of Asio, its TLS layer and Beast, built once for the
// whole program (the other sources only include the declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
