// Builds small sfnt fonts and collections byte by byte: a table directory with a dummy table
// and a naming table made from the given records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fonts::testing {

struct NameRecord {
  std::uint16_t platform;
  std::uint16_t encoding;
  std::uint16_t name_id;
  std::string bytes;  // stored as is
  std::uint16_t language = 0;
};

inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// UTF-16BE bytes of `units`.
inline std::string Utf16(std::u16string_view units) {
  std::string out;
  for (const char16_t u : units) put16(out, u);
  return out;
}

// A Windows Unicode BMP record (3/1) holding `text`.
inline NameRecord Win(std::uint16_t id, std::u16string_view text) {
  return {3, 1, id, Utf16(text), 0x409};
}
// A Macintosh Roman record (1/0) holding `bytes`.
inline NameRecord Mac(std::uint16_t id, std::string bytes) { return {1, 0, id, std::move(bytes)}; }

// One font whose tables are placed as if the font started at `base` in its file (table
// offsets count from the start of the file, also inside collections). The naming table comes
// last, its strings at its very end, so cutting the font anywhere damages something.
inline std::string Font(const std::vector<NameRecord>& records, std::uint32_t base = 0,
                        std::uint32_t version = 0x00010000) {
  std::string name;
  put16(name, 0);
  put16(name, static_cast<std::uint32_t>(records.size()));
  put16(name, static_cast<std::uint32_t>(6 + 12 * records.size()));
  std::string strings;
  for (const auto& r : records) {
    put16(name, r.platform);
    put16(name, r.encoding);
    put16(name, r.language);
    put16(name, r.name_id);
    put16(name, static_cast<std::uint32_t>(r.bytes.size()));
    put16(name, static_cast<std::uint32_t>(strings.size()));
    strings += r.bytes;
  }
  name += strings;

  const std::string head(8, '\x01');
  const std::uint32_t dir_end = 12 + 2 * 16;
  std::string out;
  put32(out, version);
  put16(out, 2);  // tables
  put16(out, 32);
  put16(out, 1);
  put16(out, 0);
  put32(out, 0x68656164);  // "head"
  put32(out, 0);
  put32(out, base + dir_end);
  put32(out, static_cast<std::uint32_t>(head.size()));
  put32(out, 0x6E616D65);  // "name"
  put32(out, 0);
  put32(out, base + dir_end + static_cast<std::uint32_t>(head.size()));
  put32(out, static_cast<std::uint32_t>(name.size()));
  return out + head + name;
}

// A font collection of one font per record list, with a version 1 or 2 header.
inline std::string Collection(const std::vector<std::vector<NameRecord>>& fonts,
                              std::uint16_t major = 1) {
  const auto count = static_cast<std::uint32_t>(fonts.size());
  const std::uint32_t header = 12 + 4 * count + (major == 2 ? 12 : 0);
  std::string body;
  std::vector<std::uint32_t> offsets;
  for (const auto& records : fonts) {
    offsets.push_back(header + static_cast<std::uint32_t>(body.size()));
    body += Font(records, offsets.back());
  }
  std::string out = "ttcf";
  put16(out, major);
  put16(out, 0);
  put32(out, count);
  for (const auto o : offsets) put32(out, o);
  if (major == 2) {
    put32(out, 0);  // no signature
    put32(out, 0);
    put32(out, 0);
  }
  return out + body;
}

// A font whose family name (ID 1) is `family`.
inline std::string FamilyFont(std::u16string_view family) { return Font({Win(1, family)}); }

}  // namespace fonts::testing
