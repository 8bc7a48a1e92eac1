// Font files: any bytes give a collection or an error, and every name read is valid UTF-8.
#include "fonts/sfnt.hpp"

#include <string_view>

#include "core/text.hpp"
#include "fuzz.hpp"

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  auto coll = fonts::sfnt::Collection::Parse(file);
  if (!coll) return 0;
  fonts::sfnt::Buffer buf;
  // A damaged count can claim millions of fonts; the first ones show the reader's behaviour.
  for (std::size_t i = 0; i < std::min<std::size_t>(coll->NumFonts(), 64); ++i) {
    auto font = coll->FontAt(i);
    if (!font) continue;
    for (const auto id : {fonts::sfnt::kNameFamily, fonts::sfnt::kNameTypographicFamily}) {
      auto name = font->Name(id, buf);
      if (name) FUZZ_CHECK(core::ToValidUtf8(*name) == *name);
    }
  }
  return 0;
}

std::vector<std::string> FuzzTokens() {
  return {"ttcf",
          "OTTO",
          "true",
          "name",
          std::string("\0\1\0\0", 4),
          std::string("\0\3\0\1", 4),
          std::string("\0\1\0\0", 4)};
}
