// The one translation unit that compiles Asio's implementation (separate compilation keeps
// Asio's bodies out of every other object file).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// Beast's implementation (the HTTP API's parser and serializer), likewise compiled once.
#include <boost/beast/src.hpp>
