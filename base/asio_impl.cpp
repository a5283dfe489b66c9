// Separate compilation of Asio, its SSL layer and Beast: the heavy function
// bodies are built here once instead of in every translation unit.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
