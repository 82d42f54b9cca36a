// The one translation unit that compiles Asio, Asio's TLS layer and Beast (separate
// compilation); every other source includes only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
