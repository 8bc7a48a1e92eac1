// Error values: a message, an optional system error code and an optional wrapped cause.
// Sentinel errors are compared by identity, through any number of wraps.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace core {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  // A system error; the text is the code's message unless one is given.
  explicit Error(std::error_code code);
  Error(std::string message, std::error_code code);

  const std::string& What() const { return node_->message; }
  // The system error code carried by this error itself (not by its causes).
  std::error_code Code() const { return node_->code; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error, or any error it wraps, is `target` (same identity).
  bool Is(const Error& target) const;
  // True when this error, or any error it wraps, carries `code`.
  bool HasCode(std::error_code code) const;

  // "prefix" + cause's text; the cause stays attached (like "%w").
  friend Error Wrap(std::string_view prefix, const Error& cause);

 private:
  struct Node {
    std::string message;
    std::error_code code;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

Error Wrap(std::string_view prefix, const Error& cause);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
