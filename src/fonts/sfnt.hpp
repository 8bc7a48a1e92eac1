// A small reader of sfnt fonts (TrueType and OpenType, with TrueType or CFF outlines) and of
// font collections (TTC/OTC). It reads only the headers, the table directory and the naming
// table, each with one positioned read, so the cost of a font does not grow with its size.
// Every offset and length is checked against the file's size before it is read, so a truncated
// or hostile file fails cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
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

// Positioned reads from a font's bytes: a block of memory, or a file read piece by piece.
class Reader {
 public:
  // Views `bytes`, which must outlive the reader and everything read through it.
  explicit Reader(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  // Reads the file at `path` of `size` bytes (as its directory entry gives it).
  static core::Result<Reader> Open(const std::filesystem::path& path, std::uint64_t size);

  std::uint64_t Size() const { return size_; }
  // The `n` bytes at `offset`, inside Size(). They stay valid until `scratch` is used again.
  core::Result<std::string_view> Read(std::uint64_t offset, std::size_t n,
                                      std::string& scratch) const;

 private:
  std::string_view bytes_;
  std::shared_ptr<std::ifstream> file_;  // shared: a reader is copied into its collection
  std::uint64_t size_;
};

// One font inside a file, with its own copy of the naming table.
class Font {
 public:
  // The text of the first naming-table record with `name_id` whose platform and encoding are
  // Macintosh Roman (1/0) or Windows Unicode BMP (3/1), whatever its language, as UTF-8.
  // The view points into `buf` and stays valid until `buf` is used again.
  core::Result<std::string_view> Name(std::uint16_t name_id, Buffer& buf) const;

 private:
  friend class Collection;
  explicit Font(std::string table) : table_(std::move(table)) {}

  // The naming table, its header and records already checked to lie inside it.
  std::string table_;
};

// A font file: a collection, or a single font that counts as a collection of one.
class Collection {
 public:
  // Fails on anything that is neither a single sfnt font nor a collection header (version 1
  // or 2) whose offset table lies inside the file.
  static core::Result<Collection> Open(Reader file);
  // The same over bytes in memory, which must outlive the collection.
  static core::Result<Collection> Parse(std::string_view file) { return Open(Reader(file)); }

  std::size_t NumFonts() const { return offsets_.size(); }
  // The font at `index`; fails when the index is out of range or the font's table directory
  // or naming table is damaged.
  core::Result<Font> FontAt(std::size_t index) const;

 private:
  Collection(Reader file, std::vector<std::uint32_t> offsets)
      : file_(std::move(file)), offsets_(std::move(offsets)) {}

  Reader file_;
  std::vector<std::uint32_t> offsets_;  // where each font's sfnt header starts
};

}  // namespace fonts::sfnt
