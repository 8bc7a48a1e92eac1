// The font families installed on this machine, for the dock's font pickers.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace fonts {

// The folders of installed fonts: for all users first, then for the current user.
std::vector<std::string> DefaultDirs();

// The family names of every font file (.ttf, .ttc, .otf, .otc in any letter case) below
// `dirs`, each name once, sorted without regard to letter case. Never fails: missing folders,
// unreadable files and files that aren't fonts are skipped.
std::vector<std::string> Families(std::span<const std::string> dirs);

}  // namespace fonts
