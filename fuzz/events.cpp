// Push frames from the launch monitor: any message gives an event or an error, and an event
// holds only what its kind carries.
#include "korvane/events.hpp"

#include <string_view>

#include "fuzz.hpp"

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ev = korvane::Parse(text);
  if (!ev) return 0;
  FUZZ_CHECK(ev->Kind >= 0 && ev->Kind <= korvane::EventAppStatus);
  if (ev->Kind != korvane::EventShot) FUZZ_CHECK(ev->Shot == nullptr);
  if (ev->Kind != korvane::EventVideoReady) FUZZ_CHECK(ev->VideoID.empty());
  if (ev->Kind != korvane::EventAppStatus) FUZZ_CHECK(ev->Status.empty());
  return 0;
}

std::vector<std::string> FuzzTokens() {
  return JsonTokens(
      "event message shot updateShotClubData impactVideoReady appStatus id ID shotID ballSpeed "
      "club clubName date spinAxis");
}
