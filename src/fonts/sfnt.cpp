#include "fonts/sfnt.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace fonts::sfnt {
namespace {

constexpr std::uint32_t tag(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

constexpr std::uint32_t kTrueType = 0x00010000;
constexpr std::uint32_t kCollection = tag("ttcf");
constexpr std::uint32_t kCff = tag("OTTO");
constexpr std::uint32_t kAppleTrueType = tag("true");
constexpr std::uint32_t kName = tag("name");

constexpr std::size_t kCollectionHeader = 12;  // tag, version, number of fonts
constexpr std::size_t kFontHeader = 12;        // version, table count, search fields
constexpr std::size_t kTableRecord = 16;       // tag, checksum, offset, length
constexpr std::size_t kNameHeader = 6;         // format, count, storage offset
constexpr std::size_t kNameRecord = 12;  // platform, encoding, language, name ID, length, offset
// The records of 65535 names: every string lies closer, at most three 16-bit values away.
constexpr std::size_t kMaxNameBytes = kNameHeader + 65535 * kNameRecord;
// Far above any real collection; keeps the offset table of a hostile one small.
constexpr std::uint32_t kMaxCollectionFonts = 1 << 16;

// Mac OS Roman, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kMacRoman = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  //
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  //
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  //
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  //
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  //
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  //
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  //
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  //
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  //
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  //
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  //
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  //
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  //
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  //
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  //
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// True when [offset, offset + length) lies inside a span of `size` bytes. 64-bit sums, so
// 32-bit offsets from the file can never wrap.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Big-endian reads; callers have checked the bounds.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                    static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) << 16 | u16(b, at + 2);
}

bool isFontVersion(std::uint32_t v) { return v == kTrueType || v == kCff || v == kAppleTrueType; }

void decodeMacRoman(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      core::AppendUtf8(out, kMacRoman[b - 0x80]);
    }
  }
}

void decodeUtf16Be(std::string_view bytes, std::string& out) {
  const std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = u16(bytes, 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char32_t lo = u16(bytes, 2 * i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        core::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A lone surrogate becomes U+FFFD.
    core::AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : u);
  }
}

}  // namespace

core::Result<Reader> Reader::Open(const std::filesystem::path& path, std::uint64_t size) {
  auto file = std::make_shared<std::ifstream>();
  // Unbuffered: every read below asks for exactly the bytes it needs.
  file->rdbuf()->pubsetbuf(nullptr, 0);
  file->open(path, std::ios::binary);
  if (!file->is_open()) return core::Fail("cannot open the font file");
  Reader r{std::string_view()};
  r.file_ = std::move(file);
  r.size_ = size;
  return r;
}

core::Result<std::string_view> Reader::Read(std::uint64_t offset, std::size_t n,
                                            std::string& scratch) const {
  if (!fits(offset, n, size_)) return core::Fail("read past the end of the font file");
  if (!file_) return bytes_.substr(offset, n);
  scratch.resize(n);
  file_->clear();
  file_->seekg(static_cast<std::streamoff>(offset));
  file_->read(scratch.data(), static_cast<std::streamsize>(n));
  // A file that shrank since its size was taken reads short: it is damaged like any other.
  if (!*file_ || file_->gcount() != static_cast<std::streamsize>(n)) {
    return core::Fail("truncated font file");
  }
  return std::string_view(scratch);
}

core::Result<Collection> Collection::Open(Reader file) {
  std::string scratch;
  if (file.Size() < 4) return core::Fail("not a font file");
  // The longest header read at once: a collection's tag, version and font count.
  auto head = file.Read(0, std::min<std::uint64_t>(file.Size(), kCollectionHeader), scratch);
  if (!head) return core::Fail(head.error());
  const std::uint32_t version = u32(*head, 0);
  if (isFontVersion(version)) return Collection(std::move(file), {0});
  if (version != kCollection) return core::Fail("not a font file");

  if (head->size() < kCollectionHeader) return core::Fail("truncated font collection header");
  // Versions 1 and 2 share the offset table; version 2 only appends a signature reference.
  const std::uint16_t major = u16(*head, 4);
  if (major != 1 && major != 2) return core::Fail("unsupported font collection version");
  const std::uint32_t count = u32(*head, 8);
  if (count == 0) return core::Fail("empty font collection");
  if (count > kMaxCollectionFonts) return core::Fail("too many fonts in the collection");
  if (!fits(kCollectionHeader, std::uint64_t{count} * 4, file.Size())) {
    return core::Fail("truncated font collection header");
  }
  auto table = file.Read(kCollectionHeader, std::size_t{count} * 4, scratch);
  if (!table) return core::Fail(table.error());
  std::vector<std::uint32_t> offsets(count);
  for (std::uint32_t i = 0; i < count; ++i) offsets[i] = u32(*table, 4 * i);
  return Collection(std::move(file), std::move(offsets));
}

core::Result<Font> Collection::FontAt(std::size_t index) const {
  if (index >= offsets_.size()) return core::Fail("font index out of range");
  std::string scratch;
  const std::uint64_t start = offsets_[index];
  if (!fits(start, kFontHeader, file_.Size())) return core::Fail("truncated font header");
  auto header = file_.Read(start, kFontHeader, scratch);
  if (!header) return core::Fail(header.error());
  if (!isFontVersion(u32(*header, 0))) return core::Fail("not a font in the collection");
  const std::uint16_t tables = u16(*header, 4);
  const std::uint64_t dir_at = start + kFontHeader;
  if (!fits(dir_at, std::uint64_t{tables} * kTableRecord, file_.Size())) {
    return core::Fail("truncated table directory");
  }
  auto dir = file_.Read(dir_at, std::size_t{tables} * kTableRecord, scratch);
  if (!dir) return core::Fail(dir.error());
  for (std::size_t i = 0; i < tables; ++i) {
    const std::size_t rec = i * kTableRecord;
    if (u32(*dir, rec) != kName) continue;
    const std::uint32_t offset = u32(*dir, rec + 8);
    const std::uint32_t length = u32(*dir, rec + 12);
    if (!fits(offset, length, file_.Size())) return core::Fail("naming table out of bounds");
    if (length < kNameHeader) return core::Fail("truncated naming table");
    // Nothing a naming table's 16-bit counts and offsets can reach lies beyond kMaxNameBytes,
    // so a longer table is read only that far.
    std::string table;
    auto bytes = file_.Read(offset, std::min<std::size_t>(length, kMaxNameBytes), table);
    if (!bytes) return core::Fail(bytes.error());
    if (bytes->data() != table.data()) table.assign(*bytes);
    const std::uint16_t records = u16(table, 2);
    if (!fits(kNameHeader, std::uint64_t{records} * kNameRecord, length)) {
      return core::Fail("truncated naming table");
    }
    return Font(std::move(table));
  }
  return core::Fail("no naming table");
}

core::Result<std::string_view> Font::Name(std::uint16_t name_id, Buffer& buf) const {
  const std::string_view table = table_;
  const std::uint16_t records = u16(table, 2);
  const std::uint16_t storage = u16(table, 4);
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t rec = kNameHeader + i * kNameRecord;
    if (u16(table, rec + 6) != name_id) continue;
    const std::uint16_t platform = u16(table, rec);
    const std::uint16_t encoding = u16(table, rec + 2);
    const bool mac = platform == 1 && encoding == 0;
    const bool windows = platform == 3 && encoding == 1;
    if (!mac && !windows) continue;
    const std::uint16_t length = u16(table, rec + 8);
    const std::uint64_t at = std::uint64_t{storage} + u16(table, rec + 10);
    if (!fits(at, length, table.size())) return core::Fail("name string out of bounds");
    const std::string_view bytes = table.substr(at, length);
    buf.text_.clear();
    if (mac) {
      decodeMacRoman(bytes, buf.text_);
    } else {
      if (bytes.size() % 2 != 0) return core::Fail("odd-length UTF-16 name");
      decodeUtf16Be(bytes, buf.text_);
    }
    return std::string_view(buf.text_);
  }
  return core::Fail("name not found");
}

}  // namespace fonts::sfnt
