/*
 * Answers a request with bytes already in memory, whole or cut down to the ranges its Range header
 * names. ServeContent drives it: the header is parsed into clamped, merged ranges or turned into a
 * refusal, then part headers are built if several ranges remain, then one of two reply builders
 * runs. The range list is the state passed along, and an empty one means the whole content with
 * status 200. Reply bodies point into the caller's data instead of copying it, so its owner
 * travels with them.
 */
#include "server/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace server {

namespace {

// Succeeds only if the whole text is digits, so "12x" and an empty text fail. The upper bound is
// the largest signed 64-bit value, which keeps later sums of a start and a length from wrapping.
// After a failure `*out` may be unset, so callers must not read it.
bool parseNum(std::string_view s, std::uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out <= 0x7fffffffffffffffull;
}

// Ranges that overlap or touch become one. The order sent is kept unless something merged.
void coalesce(std::vector<ByteRange>* ranges) {
  if (ranges->size() < 2) return;
  auto sorted = *ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : sorted) {
    // With `<=`, ranges that merely touch merge too: 0-4 has start 0 and length 5, so a range
    // starting at 5 joins it. Sorting by start first makes a comparison with the last merged range
    // enough.
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      auto& m = merged.back();
      // The larger end wins because a later range may lie inside the earlier one: 0-99 followed by
      // 10-19 must stay 100 bytes long.
      m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
    } else {
      merged.push_back(r);
    }
  }
  // After a merge the list is in ascending order of start.
  if (merged.size() != ranges->size()) *ranges = std::move(merged);
}

}  // namespace

// One malformed range makes the whole header Invalid, even after good ones, and `out` may then
// still hold those, so check the result before using it. Empty list items are skipped and not
// counted. Ranges put in `out` are never empty and end within `size`; the code that prints or
// slices them relies on that.
RangeResult ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>* out) {
  out->clear();
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::Invalid;
  bool no_overlap = false;
  std::size_t specs = 0;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    const auto comma = rest.find(',');
    std::string_view ra = core::TrimOws(rest.substr(0, comma));
    if (!ra.empty()) {
      // Ranges beyond the content count as well. Reading stops at the one over the limit, so
      // whatever follows it is not checked for errors.
      if (++specs > kMaxRanges) {
        // So many ranges are no player's: the whole content answers them.
        out->clear();
        return RangeResult::Ok;
      }
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      const auto start = core::TrimOws(ra.substr(0, dash));
      const auto end = core::TrimOws(ra.substr(dash + 1));
      ByteRange r{};
      if (start.empty()) {
        std::uint64_t n;
        if (!parseNum(end, &n)) return RangeResult::Invalid;
        // A suffix longer than the content means all of it; without the clamp the subtraction
        // would wrap. For 1000 bytes, "-300" gives start 700 and length 300, and "-5000" gives
        // start 0 and length 1000.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
        if (r.length == 0) {
          no_overlap = true;  // an empty suffix of empty content
        } else {
          out->push_back(r);
        }
      } else {
        std::uint64_t s;
        if (!parseNum(start, &s)) return RangeResult::Invalid;
        // Keeps `size - s` and `size - 1` below from wrapping, for empty content too, where every
        // start lands here. The end of such a range is not looked at.
        if (s >= size) {
          no_overlap = true;
        } else {
          r.start = s;
          if (end.empty()) {
            r.length = size - s;
          } else {
            std::uint64_t e;
            if (!parseNum(end, &e) || s > e) return RangeResult::Invalid;
            // The end is inclusive and may exceed the content: for 1000 bytes, "200-4999" becomes
            // 200-999, a length of 800.
            if (e >= size) e = size - 1;
            r.length = e - s + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A range outside the content is dropped quietly while another one is usable: "0-9,5000-" on
  // 1000 bytes yields just the first ten.
  if (no_overlap && out->empty()) return RangeResult::NoOverlap;
  coalesce(out);
  return RangeResult::Ok;
}

namespace {

std::string randomBoundary() {
  std::uint8_t raw[30];
  if (!platform::SecureRandom(raw)) {
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  // Thirty bytes become 60 hex digits, within the 70 characters a multipart boundary may have.
  std::string out;
  for (auto b : raw) out += fmt::format("{:02x}", b);
  return out;
}

// `set` replaces, so a name repeated in `from` ends up with its last value. Callers set their own
// Content-Type afterwards, which therefore wins.
void copyHeaders(http::fields& to, const http::fields& from) {
  for (const auto& f : from) to.set(f.name_string(), f.value());
}

}  // namespace

Reply RefuseWithHeaders(const Request& req, const http::fields& headers, http::status status,
                        std::string_view message) {
  auto res = TextReply(status, message, req.version(), req.keep_alive());
  for (const auto& f : headers) {
    // Type and length must keep describing the refusal text, not the content that was asked for.
    if (f.name() != http::field::content_type && f.name() != http::field::content_length) {
      // Copied by name string, since `name()` is just `unknown` for fields the library has no
      // constant for.
      res.set(f.name_string(), f.value());
    }
  }
  return ReplyTo(std::move(res), req);
}

namespace {

// The ranges a request asks for (none: the whole content), or the refusal of a range that
// cannot be served.
std::optional<Reply> requestedRanges(const Request& req, const http::fields& with_ranges,
                                     std::uint64_t size, std::vector<ByteRange>* ranges) {
  const auto range_it = req.find(http::field::range);
  // Without a modification time or an entity tag, If-Range can never match.
  const bool use_range = range_it != req.end() && req.find(http::field::if_range) == req.end();
  // Leaves `ranges` empty, which later steps read as the whole content.
  if (!use_range) return std::nullopt;
  switch (ParseRanges(range_it->value(), size, ranges)) {
    case RangeResult::Ok:
      break;
    case RangeResult::Invalid:
      return RefuseWithHeaders(req, with_ranges, http::status::range_not_satisfiable,
                               "invalid range");
    case RangeResult::NoOverlap: {
      http::fields h = with_ranges;
      h.set(http::field::content_range, fmt::format("bytes */{}", size));
      return RefuseWithHeaders(req, h, http::status::range_not_satisfiable,
                               "invalid range: failed to overlap");
    }
  }
  return std::nullopt;
}

// The headers of a multipart answer: one part a range, their texts in one shared list the
// buffers point into, the closing boundary last.
struct multipartHeads {
  // Stays empty unless there are at least two ranges.
  std::string boundary;
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
};

// Several ranges: their part headers. Parts that come to more than the whole content (many
// small ones, each with its header) give way to the whole content: `ranges` is cleared.
multipartHeads partHeads(std::vector<ByteRange>& ranges, std::uint64_t size,
                         std::string_view content_type) {
  multipartHeads out;
  if (ranges.size() <= 1) return out;
  out.boundary = randomBoundary();
  auto& texts = *out.texts;
  texts.reserve(ranges.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    // The line break before a later boundary ends the previous part's bytes, so the first part
    // goes without it.
    texts.push_back(fmt::format(
        "{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
        out.boundary, r.start, r.start + r.length - 1, size, content_type));
    total += texts.back().size() + r.length;
  }
  texts.push_back(fmt::format("\r\n--{}--\r\n", out.boundary));
  total += texts.back().size();
  // Two 450-byte ranges of 1000 bytes carry over 90 bytes of header each, pass 1000 in total and
  // are dropped. The texts built so far are then left unused.
  if (total > size) ranges.clear();
  return out;
}

// The last position is inclusive, so start 700 and length 300 print as 700-999. A zero length
// would wrap for start 0.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// The header alone, for the whole content or one range; the connection sends the bytes after it.
Reply directReply(const Request& req, const http::fields& with_ranges,
                  std::string_view content_type, std::string_view data,
                  std::shared_ptr<const void> owner, const std::vector<ByteRange>& ranges,
                  std::optional<DirectBody>* direct) {
  const std::uint64_t size = data.size();
  http::response<http::empty_body> res{http::status::ok, req.version()};
  copyHeaders(res, with_ranges);
  res.set(http::field::content_type, content_type);
  ByteRange whole{0, size};
  const ByteRange& r = ranges.empty() ? whole : ranges[0];
  if (!ranges.empty()) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range, contentRange(r, size));
  }
  // Set by hand, because the message itself has an empty body and the length must announce the
  // bytes sent after it.
  res.content_length(r.length);
  res.keep_alive(req.keep_alive());
  *direct = DirectBody{std::move(owner), data.substr(static_cast<std::size_t>(r.start),
                                                     static_cast<std::size_t>(r.length))};
  return Reply(std::move(res));
}

// The whole answer, its body buffers pointing into `data` (and the part headers).
Reply bufferedReply(const Request& req, const http::fields& with_ranges,
                    std::string_view content_type, std::string_view data,
                    std::shared_ptr<const void> owner, const std::vector<ByteRange>& ranges,
                    const multipartHeads& parts) {
  const std::uint64_t size = data.size();
  http::response<SharedBody> res{http::status::ok, req.version()};
  copyHeaders(res, with_ranges);
  auto& body = res.body();
  body.owners.push_back(owner);
  auto slice = [&](std::uint64_t start, std::uint64_t len) {
    return asio::const_buffer(data.data() + start, static_cast<std::size_t>(len));
  };
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    res.result(http::status::partial_content);
    res.set(http::field::content_type, content_type);
    res.set(http::field::content_range, contentRange(r, size));
    body.buffers.push_back(slice(r.start, r.length));
  } else if (ranges.size() > 1) {
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + parts.boundary);
    const auto& texts = *parts.texts;
    // Header and bytes alternate, and the closing boundary follows the last part, so n ranges make
    // 2n + 1 buffers.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      body.buffers.push_back(asio::buffer(texts[i]));
      body.buffers.push_back(slice(ranges[i].start, ranges[i].length));
    }
    body.buffers.push_back(asio::buffer(texts.back()));
    // The buffers point into these strings, which must outlive this call.
    body.owners.push_back(parts.texts);
  } else {
    res.set(http::field::content_type, content_type);
    body.buffers.push_back(slice(0, size));
  }
  res.keep_alive(req.keep_alive());
  // Takes Content-Length from the summed buffer sizes, so it must come after the last buffer is
  // added.
  res.prepare_payload();
  return ReplyTo(std::move(res), req);
}

}  // namespace

Reply ServeContent(const Request& req, const http::fields& headers, std::string_view content_type,
                   std::string_view data, std::shared_ptr<const void> owner,
                   std::optional<DirectBody>* direct) {
  http::fields with_ranges = headers;  // "Accept-Ranges" goes on every answer, 416 included
  with_ranges.set(http::field::accept_ranges, "bytes");
  std::vector<ByteRange> ranges;
  if (auto refused = requestedRanges(req, with_ranges, data.size(), &ranges)) {
    return std::move(*refused);
  }
  // Must run before the choice below, as it may clear `ranges` and so make a direct answer
  // possible.
  const multipartHeads parts = partHeads(ranges, data.size(), content_type);
  // Other methods and multipart answers take the buffered way, and `*direct` is then left
  // untouched.
  if (direct != nullptr && ranges.size() <= 1 && req.method() == http::verb::get) {
    return directReply(req, with_ranges, content_type, data, std::move(owner), ranges, direct);
  }
  return bufferedReply(req, with_ranges, content_type, data, std::move(owner), ranges, parts);
}

}  // namespace server
