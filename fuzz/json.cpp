// The JSON reader: any text gives a value or an error, strings always come out as valid UTF-8,
// and the first value of a text is never said to take more bytes than there are.
#include "json/json.hpp"

#include <string_view>

#include "core/text.hpp"
#include "fuzz.hpp"

namespace {

void walk(const json::Value& v, int depth) {
  FUZZ_CHECK(depth <= static_cast<int>(json::kMaxDepth) + 1);
  if (v.kind == json::Kind::String) FUZZ_CHECK(core::ToValidUtf8(v.str) == v.str);
  for (const auto& item : v.items) walk(item, depth + 1);
  for (const auto& [name, member] : v.members) {
    FUZZ_CHECK(core::ToValidUtf8(name) == name);
    walk(member, depth + 1);
  }
}

}  // namespace

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Parse(text)) walk(*v, 0);
  std::size_t used = 0;
  if (auto first = json::ParseFirst(text, &used)) {
    FUZZ_CHECK(used <= size);
    walk(*first, 0);
    // The value read alone reads the same.
    auto again = json::Parse(text.substr(0, used));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->raw == first->raw);
  }
  return 0;
}

std::vector<std::string> FuzzTokens() {
  auto t = JsonTokens("");
  for (const char* w : {"\\u", "\\ud800", "\\udc00", "1e", "-", ".", "\xf0\x9f\x8f\x8c"})
    t.emplace_back(w);
  return t;
}
