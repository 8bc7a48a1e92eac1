// Files built into the program (see cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace core {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

}  // namespace core
