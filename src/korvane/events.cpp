/*
 * Decodes a pushed message in two passes: the outer object yields the event name and its payload
 * as raw JSON text, then the name decides whether and how that text is decoded again.
 */
#include "korvane/events.hpp"

namespace korvane {

namespace {

struct frame {
  std::string event;
  json::Raw message;
};
constexpr auto jsonFields(std::type_identity<frame>) {
  return std::tuple{json::F("event", &frame::event), json::F("message", &frame::message)};
}

// Kept raw so that an id sent as a string and one sent as a number both decode.
struct videoReady {
  json::Raw id;
};
constexpr auto jsonFields(std::type_identity<videoReady>) {
  return std::tuple{json::F("id", &videoReady::id)};
}

// Returns a view into `s`, so the caller must copy it before the text goes away.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<Event> Parse(std::string_view message) {
  frame f;
  if (auto r = json::Unmarshal(message, f); !r) {
    return core::Fail(core::Wrap("korvane frame: ", r.error()));
  }
  Event ev;
  ev.Name = std::move(f.event);
  ev.Message = std::move(f.message.text);

  // From here on the payload is read from ev.Message, because f.message.text has been moved from.
  if (ev.Name == "shot") {
    auto shot = std::make_shared<Shot>();
    if (auto r = json::Unmarshal(ev.Message, *shot); !r) {
      return core::Fail(core::Wrap("korvane shot: ", r.error()));
    }
    ev.Kind = EventShot;
    ev.Shot = std::move(shot);
  } else if (ev.Name == "appStatus") {
    // Unlike a bad shot payload, one that is not a string does not fail the frame: the event goes
    // out with Status empty.
    std::string status;
    if (json::Unmarshal(ev.Message, status)) ev.Status = std::move(status);
    ev.Kind = EventAppStatus;
  } else if (ev.Name == "impactVideoReady") {
    videoReady v;
    if (auto r = json::Unmarshal(ev.Message, v); !r) {
      return core::Fail(core::Wrap("korvane impactVideoReady: ", r.error()));
    }
    // A string id loses its quotes, a number id keeps its digits; escapes stay as written.
    ev.VideoID = trimQuotes(v.id.text);
    ev.Kind = EventVideoReady;
  } else if (ev.Name == "updateShotClubData") {
    // The payload stays undecoded in ev.Message, as the JSON text Shot::MergeClub takes.
    ev.Kind = EventClubData;
  }
  return ev;
}

}  // namespace korvane
