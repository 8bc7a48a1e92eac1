// Serving bytes held in memory, with byte ranges, without copying them.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/http_server.hpp"

namespace server {

// A response body made of buffers that point into memory kept alive by `owners`.
struct SharedBody {
  struct value_type {
    std::vector<std::shared_ptr<const void>> owners;
    std::vector<asio::const_buffer> buffers;
  };
  static std::uint64_t size(const value_type& v) {
    std::uint64_t n = 0;
    for (const auto& b : v.buffers) n += b.size();
    return n;
  }
  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return std::make_pair(body_.buffers, false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

// One byte range of some content.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeResult { Ok, Invalid, NoOverlap };

// More ranges than this in one request are ignored: the whole content answers.
inline constexpr std::size_t kMaxRanges = 100;

// Reads a "Range" value for content of `size` bytes into the ranges that overlap it, ranges
// that overlap or touch merged into one. Ok with no ranges: answer with the whole content
// (more than kMaxRanges were asked). NoOverlap: nothing asked overlaps the content.
RangeResult ParseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>* out);

// Answers `req` with `data`: "Accept-Ranges" "bytes"; 200 with the whole content; one range
// 206 with "Content-Range"; several ranges 206 multipart/byteranges, unless the parts would
// come to more than the whole content, which is then sent with 200; 416 with "bytes */size"
// when no range overlaps. There is no modification time or entity tag, so "If-Range" never
// matches and a conditional range request gets the whole content. `headers` are sent on every
// answer, refusals included.
// With `direct`, a whole or single-range answer to a GET is a header alone: `*direct` is set to
// the body, for the connection to send from `data` after it.
Reply ServeContent(const Request& req, const http::fields& headers, std::string_view content_type,
                   std::string_view data, std::shared_ptr<const void> owner,
                   std::optional<DirectBody>* direct = nullptr);

// A plain-text refusal that keeps the headers given (such as "Cache-Control").
Reply RefuseWithHeaders(const Request& req, const http::fields& headers, http::status status,
                        std::string_view message);

}  // namespace server
