// Settings files: any text decodes or fails cleanly, and what decodes is written back in a
// form that reads back to the same settings.
#include "config/config.hpp"

#include <string_view>

#include "fuzz.hpp"

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::Decode(text);
  if (!cfg) return 0;
  auto written = config::Encode(*cfg);
  FUZZ_CHECK(written.has_value());
  auto again = config::Decode(*written);
  FUZZ_CHECK(again.has_value());
  auto rewritten = config::Encode(*again);
  FUZZ_CHECK(rewritten.has_value());
  FUZZ_CHECK(*rewritten == *written);
  return 0;
}

std::vector<std::string> FuzzTokens() {
  return JsonTokens(
      "korvane port metrics look style replays after speed on misreadTag label decimals align "
      "bgColor bgOpacity valueFont valueSize showUnit carry units distance height yd ft m mph "
      "km/h m/s");
}
