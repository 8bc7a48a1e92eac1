/*
 * Matches a request's method and path against a list of patterns and runs the handler of the first
 * route that fits both. Handle cuts a pattern into segments once; Serve cuts the request path with
 * the same splitPath, decodes each segment and lets match compare the two lists. A malformed
 * target or escape is answered first, then an unclean path is redirected, and only then are the
 * routes tried. The route list has no lock, so routes have to be added before requests are served.
 */
#include "server/router.hpp"

#include <algorithm>
#include <set>

namespace server {

namespace {

// -1 stands for a character that is no hex digit; PercentDecode tests for it by sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "/a/b/c" into {"a","b","c"}; "/" gives {}; "/a/" gives {"a"} with a trailing slash.
std::vector<std::string_view> splitPath(std::string_view path, bool* trailing) {
  std::vector<std::string_view> out;
  *trailing = path.size() > 1 && path.back() == '/';
  // Drops the leading slash, which the caller has to ensure: substr(1) throws on an empty path.
  std::string_view rest = path.substr(1);
  if (*trailing) rest.remove_suffix(1);
  if (rest.empty()) return out;
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash this takes all that is left. Empty segments in the middle stay:
    // "/a//b" gives {"a","","b"}.
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: for "%4", i + 2 equals the size and the escape is
    // refused.
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, which is "/".
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Keeps the segments on a stack: ".." drops the last one and does nothing at the root.
// "/a/./b/../c" becomes "/a/c", and "/a/b/.." becomes "/a/".
std::string Router::CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> stack;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // A trailing slash (or a last "." / ".." segment, which names a folder) is kept.
  if (path.back() == '/' || path.ends_with("/.") || path.ends_with("/..")) out.push_back('/');
  return out;
}

void Router::Handle(std::string_view route, RouteHandler fn) {
  Route r;
  const auto space = route.find(' ');
  r.method = std::string(route.substr(0, space));
  r.pattern = std::string(route.substr(space + 1));
  std::string_view p = r.pattern;
  if (p.ends_with("/{$}")) {
    r.end_only = true;
    // Takes off "{$}" but leaves the slash, so "/{$}" splits into no segments.
    p.remove_suffix(3);
  }
  bool trailing = false;
  for (const auto seg : splitPath(p, &trailing)) {
    Segment s;
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  r.subtree = trailing && !r.end_only;
  r.fn = std::move(fn);
  routes_.push_back(std::move(r));
}

// Writes `params` only on a full match, and accepts null when the caller needs just the verdict.
bool Router::match(const Route& r, const std::vector<std::string>& segs, bool trailing,
                   Params* params) const {
  if (r.end_only) return segs.empty() && r.segments.empty();
  if (r.subtree) {
    if (segs.size() < r.segments.size()) return false;
    if (segs.size() == r.segments.size() && !trailing) return false;  // "/static" itself
  } else if (segs.size() != r.segments.size() || trailing) {
    return false;
  }
  Params found;
  // Compares only the pattern's own segments, so what follows a subtree's prefix is free:
  // "/static/a/b" fits "/static/".
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& s = r.segments[i];
    if (s.wildcard) {
      if (segs[i].empty()) return false;
      found[s.text] = segs[i];
    } else if (segs[i] != s.text) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

asio::awaitable<std::optional<Reply>> Router::Serve(Exchange& exch) const {
  const auto& req = exch.req;
  const unsigned version = req.version();
  std::string_view target = req.target();
  std::string_view query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    // The query keeps its "?", so a redirect can append it as it is.
    query = target.substr(q);
    target = target.substr(0, q);
  }
  if (target.empty() || target.front() != '/') {
    co_return ReplyTo(TextReply(http::status::bad_request, "400 Bad Request", version, false), req);
  }
  // Segments as sent (escaped), each decoded on its own so "%2F" stays inside its segment.
  bool trailing = false;
  std::vector<std::string> segs;
  std::string decoded_path;
  bool bad_escape = false;
  for (const auto raw : splitPath(target, &trailing)) {
    std::string seg;
    if (!PercentDecode(raw, &seg)) bad_escape = true;
    segs.push_back(seg);
    decoded_path += "/" + seg;
  }
  if (bad_escape) {
    co_return ReplyTo(TextReply(http::status::bad_request, "400 Bad Request", version, false), req);
  }
  if (trailing || decoded_path.empty()) decoded_path.push_back('/');
  // Empty, "." and ".." segments: redirect to the clean path (in its escaped form).
  {
    std::string clean = CleanPath(target);
    if (clean != target && req.method() != http::verb::connect) {
      co_return ReplyTo(Redirect(req, http::status::moved_permanently, clean + std::string(query)),
                        req);
    }
  }
  const std::string method(req.method_string());
  std::set<std::string> allowed;
  // Order of registration decides between routes that fit. One that fits the path but not the
  // method leaves its methods for the 405.
  for (const auto& r : routes_) {
    Params params;
    if (!match(r, segs, trailing, &params)) continue;
    if (r.Answers(method)) {
      exch.path = decoded_path;
      // `params` stays in this coroutine's frame until the handler has finished, so the handler
      // may use the reference across its own waits.
      auto handling = r.fn(exch, params);
      co_return co_await std::move(handling);
    }
    r.AddMethods(allowed);
  }
  // A subtree pattern also takes its own path without the slash, by redirect; under another
  // method that path counts as one of the subtree's.
  for (const auto& r : routes_) {
    if (!r.subtree || trailing || segs.size() != r.segments.size() ||
        !match(r, segs, true, nullptr)) {
      continue;
    }
    if (r.Answers(method)) {
      const std::string to = std::string(target) + "/";
      co_return ReplyTo(Redirect(req, http::status::moved_permanently, to + std::string(query)),
                        req);
    }
    r.AddMethods(allowed);
  }
  if (!allowed.empty()) {
    // The set is sorted and free of duplicates: a path with GET and PUT routes gives "GET, HEAD,
    // PUT".
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    co_return Refuse(req, http::status::method_not_allowed, "Method Not Allowed",
                     {{http::field::allow, allow}});
  }
  co_return Refuse(req, http::status::not_found, "404 page not found");
}

}  // namespace server
