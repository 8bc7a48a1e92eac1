// A small reader of sfnt fonts (TrueType and OpenType, with TrueType or CFF outlines) and of
// font collections (TTC/OTC). It reads only the headers, the table directory and the naming
// table. Every offset and length is checked against the file, so a truncated or hostile file
// fails cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace fonts::sfnt {

// Name IDs of the naming table.
inline constexpr std::uint16_t kNameFamily = 1;
inline constexpr std::uint16_t kNameTypographicFamily = 16;

// Scratch space for name lookups; one buffer serves any number of lookups, so a scan of many
// fonts decodes names without allocating for each.
class Buffer {
 public:
  Buffer() = default;

 private:
  friend class Font;
  std::string text_;
};

// One font inside a file. Views the file's bytes, which must outlive it.
class Font {
 public:
  // The text of the first naming-table record with `name_id` whose platform and encoding are
  // Macintosh Roman (1/0) or Windows Unicode BMP (3/1), whatever its language, as UTF-8.
  // The view points into `buf` and stays valid until `buf` is used again.
  core::Result<std::string_view> Name(std::uint16_t name_id, Buffer& buf) const;

 private:
  friend class Collection;
  Font(std::string_view file, std::size_t name_offset, std::size_t name_length)
      : file_(file), name_offset_(name_offset), name_length_(name_length) {}

  std::string_view file_;
  // The naming table's place in the file, already checked to lie inside it.
  std::size_t name_offset_;
  std::size_t name_length_;
};

// A font file: a collection, or a single font that counts as a collection of one. Views the
// file's bytes, which must outlive it and every Font taken from it.
class Collection {
 public:
  // Fails on anything that is neither a single sfnt font nor a collection header (version 1
  // or 2) whose offset table lies inside the file.
  static core::Result<Collection> Parse(std::string_view file);

  std::size_t NumFonts() const { return offsets_.size(); }
  // The font at `index`; fails when the index is out of range or the font's table directory
  // or naming table is damaged.
  core::Result<Font> FontAt(std::size_t index) const;

 private:
  Collection(std::string_view file, std::vector<std::uint32_t> offsets)
      : file_(file), offsets_(std::move(offsets)) {}

  std::string_view file_;
  std::vector<std::uint32_t> offsets_;  // where each font's sfnt header starts
};

}  // namespace fonts::sfnt
