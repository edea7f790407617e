// The one translation unit that compiles Asio's implementation (separate compilation keeps
// Asio's bodies out of every other object file).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
