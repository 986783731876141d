// Asio's and Beast's own compiled code, once for the whole tree: every source is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (see the top-level
// CMakeLists.txt), so that it instantiates only the templates it uses instead of compiling
// these libraries' inline functions again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
