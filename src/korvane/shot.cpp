#include "korvane/shot.hpp"

#include <map>

namespace korvane {

core::Result<void> Shot::MergeClub(std::string_view payload) {
  std::map<std::string, json::Raw> members;
  if (auto r = json::Unmarshal(payload, members); !r) return r;

  // The filter is case-sensitive on purpose; the decode below then matches fields as usual.
  std::map<std::string, json::Raw> kept;
  for (auto& [name, raw] : members) {
    if (name.starts_with("club") || name == "smashFactor") kept.emplace(name, std::move(raw));
  }
  auto text = json::Marshal(kept);
  if (!text) return core::Fail(text.error());
  return json::Unmarshal(*text, *this);
}

}  // namespace korvane
