// Reads the session files that earlier versions of the program kept beside the settings
// ("session.jsonl"), so that their shots move into the shots database. The file is a header line
// and one line per change of a shot, each line with a checksum of its own:
//
//     korvane-overlay session 1 <start time: nanoseconds since 1970> [<JSON text: a shot left out>]
//     <16 hex digits: the first 8 bytes of SHA-256 of the text> <JSON record>
//
// A later line of the same shot replaces the earlier one. A last line cut short (a write that a
// crash stopped) is dropped; other damaged lines are counted and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "store/shot_store.hpp"

namespace overlay {

struct Journal {
  std::int64_t Started = 0;              // nanoseconds since 1970
  std::string LeftOut;                   // the key of the shot the session left out
  std::vector<store::StoredShot> Shots;  // each shot once, in the order first seen
  std::size_t Damaged = 0;               // lines that could not be read
  bool Torn = false;                     // the last line was cut short
};

// A file larger than this is not a session file of ours.
inline constexpr std::size_t kMaxJournal = 64u << 20;

// Reads the session file at `path`. An error says why it cannot be taken in: unreadable (its
// code is the system's), or not a session file.
core::Result<Journal> ReadJournal(const std::string& path);

}  // namespace overlay
