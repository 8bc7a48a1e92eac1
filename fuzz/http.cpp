// Requests as the server reads them, then the byte-range answer to them: the parser never
// throws or overruns, every failure maps to an answer or a quiet close, ranges stay inside the
// content without overlapping, and no answer is much longer than the content it serves.
#include <boost/beast/http.hpp>
#include <string_view>

#include "fuzz.hpp"
#include "server/files.hpp"
#include "server/http_server.hpp"
#include "server/server.hpp"

namespace {

namespace http = boost::beast::http;

const std::string& content() {
  static const std::string c = [] {
    std::string s(18000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return c;
}

void checkRanges(std::string_view header) {
  std::vector<server::ByteRange> ranges;
  const auto size = content().size();
  if (server::ParseRanges(header, size, &ranges) != server::RangeResult::Ok) return;
  FUZZ_CHECK(ranges.size() <= server::kMaxRanges);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    FUZZ_CHECK(r.length > 0 && r.start < size && r.length <= size - r.start);
    for (std::size_t j = 0; j < i; ++j) {
      const auto& o = ranges[j];
      FUZZ_CHECK(r.start + r.length < o.start || o.start + o.length < r.start);
    }
  }
}

// The whole answer as it would go on the wire.
std::size_t wireSize(server::Reply& reply) {
  std::size_t n = 0;
  while (!reply.is_done()) {
    boost::beast::error_code ec;
    const auto buffers = reply.prepare(ec);
    FUZZ_CHECK(!ec);
    const auto size = boost::asio::buffer_size(buffers);
    n += size;
    reply.consume(size);
  }
  return n;
}

}  // namespace

int FuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how the bytes arrive: in pieces of 1 to 256 bytes.
  const std::size_t piece = 1 + data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  server::HttpServer::Options opts;
  opts.body_limit = 1 << 16;
  http::request_parser<server::CappedBody> parser;
  server::PrepareParser(parser, opts);
  parser.eager(true);
  boost::beast::error_code ec;
  std::string pending;
  std::size_t at = 0;
  while (!parser.is_done()) {
    if (at < bytes.size()) {
      const auto take = std::min(piece, bytes.size() - at);
      pending.append(bytes.substr(at, take));
      at += take;
    } else {
      // As the server does: an end before any byte is no request at all.
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
        break;
      }
      parser.put_eof(ec);
      break;
    }
    // As the server does: what the parser takes is dropped, the rest waits for more.
    const auto used = server::ParseSome(parser, boost::asio::buffer(pending), ec);
    FUZZ_CHECK(used <= pending.size());
    pending.erase(0, used);
    if (ec == http::error::need_more) {
      ec = {};
      continue;
    }
    if (ec) break;
  }
  if (ec) {
    (void)server::RefusalFor(ec);
    return 0;
  }
  if (!parser.is_done()) return 0;
  auto req = parser.release();
  for (const auto& f : req) {
    if (f.name() == http::field::range) checkRanges(f.value());
    if (f.name() == http::field::origin) (void)server::originHost(f.value());
  }
  (void)server::sameOrigin(req);
  http::fields headers;
  auto reply = server::ServeContent(req, headers, "video/mp4", content(), nullptr);
  FUZZ_CHECK(wireSize(reply) <= content().size() + 1024);
  return 0;
}

std::vector<std::string> FuzzTokens() {
  return {"\r\n",
          "\r\n\r\n",
          "GET ",
          "HEAD ",
          " HTTP/1.1",
          "Host: ",
          "localhost:8765",
          "Range: ",
          "bytes=",
          "-",
          ",",
          "0-",
          "Origin: ",
          "http://",
          "If-Range: ",
          "Transfer-Encoding: chunked",
          "Content-Length: ",
          "0\r\n\r\n",
          "X-Overlay: 1",
          "Expect: 100-continue",
          ": ",
          "\t"};
}
