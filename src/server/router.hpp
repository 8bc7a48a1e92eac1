// Method-and-path routing: patterns like "GET /metric/{key}", "GET /static/" (a subtree) and
// "GET /{$}" (the root alone). GET routes answer HEAD too; paths with empty, "." or ".."
// segments are redirected to their clean form; a path served only under other methods gets 405
// with "Allow"; anything else 404.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.hpp"

namespace server {

// Wildcard values of the matched pattern, percent-decoded.
using Params = std::map<std::string, std::string, std::less<>>;
using RouteHandler = std::function<asio::awaitable<std::optional<Reply>>(Exchange&, const Params&)>;

class Router {
 public:
  // `route` is "<METHOD> <pattern>", exactly as written in the route table.
  void Handle(std::string_view route, RouteHandler fn);

  asio::awaitable<std::optional<Reply>> Serve(Exchange& exch) const;

  // The clean form of a path: no empty, "." or ".." segments; a trailing slash kept.
  static std::string CleanPath(std::string_view path);

 private:
  struct Segment {
    std::string text;  // literal (percent-decoded) or wildcard name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    bool subtree = false;   // pattern ends in "/"
    bool end_only = false;  // pattern ends in "{$}"
    RouteHandler fn;

    // GET routes answer HEAD too.
    bool Answers(std::string_view m) const {
      return method == m || (method == "GET" && m == "HEAD");
    }
    void AddMethods(std::set<std::string>& to) const {
      to.insert(method);
      if (method == "GET") to.insert("HEAD");
    }
  };
  bool match(const Route& r, const std::vector<std::string>& segs, bool trailing_slash,
             Params* params) const;
  std::vector<Route> routes_;
};

// Percent-decodes a path segment; false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string* out);

}  // namespace server
