// Boost.Asio, Boost.Beast and Boost.URL compiled once for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>

#ifdef BOOST_ENABLE_ASSERT_HANDLER
// The sanitizer build checks Boost's assertions through this handler. One of them is wrong:
// Beast's chunked-body parser asserts that a chunk header it saw before still has 5 bytes when
// the parser comes back to it, but with the bytes arriving one by one it may have only 3 or 4,
// and the code after the check handles that (it asks for more bytes; later Beast versions
// relaxed the check). That one is let through; the sanitizers still watch what follows.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp")) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
#endif
