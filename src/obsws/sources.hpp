// Creating the overlay's browser sources in OBS's current program scene.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/token.hpp"
#include "json/json.hpp"
#include "obsws/obsws.hpp"

namespace obsws {

// One browser source to create; an existing input of the same name is left alone.
struct Item {
  std::string Name;
  std::string URL;
  int W = 0;
  int H = 0;

  bool operator==(const Item&) const = default;
};

// What a run did. Both lists are written as JSON arrays, also when empty.
struct Result {
  std::string Scene;
  std::vector<std::string> Created;
  std::vector<std::string> Skipped;
};
constexpr auto jsonFields(std::type_identity<Result>) {
  return std::tuple{json::F("scene", &Result::Scene), json::F("created", &Result::Created),
                    json::F("skipped", &Result::Skipped)};
}

// Creates every item whose name is not an input of OBS yet in the current program scene,
// cascading them from (40, 40) in steps of 30 pixels. The first failing request ends the run:
// `out` then holds what was done until then.
asio::awaitable<core::Result<void>> AddSources(core::Token tok, Conn& conn, std::vector<Item> items,
                                               Result& out);

}  // namespace obsws
