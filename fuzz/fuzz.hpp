// What every fuzz target provides, and what its checks may use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Runs the code under test on one input. Returns 0; a fault ends the process.
int FuzzOne(const std::uint8_t* data, std::size_t size);

// Words of the input's language that mutations insert (may be empty).
std::vector<std::string> FuzzTokens();

// Words for a JSON input: the member names given (separated by spaces), then JSON's own.
inline std::vector<std::string> JsonTokens(const std::string& names) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < names.size();) {
    const auto end = std::min(names.find(' ', at), names.size());
    if (end > at) out.push_back('"' + names.substr(at, end - at) + '"');
    at = end + 1;
  }
  for (const char* t : {"null", "true", "false", "1e400", "-0", "\"\\ud800\"", "\"\\u0000\"", "{",
                        "}", "[", "]", ",", ":", "\xef\xbb\xbf", "\xc3\xa9"}) {
    out.emplace_back(t);
  }
  return out;
}

// A property every input must keep; a broken one is a crash like any other.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
