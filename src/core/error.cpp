/*
 * Keeps each error in a shared immutable node; Wrap links a new node to its cause, and Is and
 * HasCode search along that chain.
 */
#include "core/error.hpp"

namespace core {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr})) {}

Error::Error(std::error_code code)
    : node_(std::make_shared<const Node>(Node{code.message(), code, nullptr})) {}

Error::Error(std::string message, std::error_code code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, nullptr})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares node identity, so separately built errors with equal text do not match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool Error::HasCode(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->code == code) return true;
  }
  return false;
}

// Adds no separator, so the prefix must bring its own. The code stays on the cause.
Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + cause.What().size());
  msg.append(prefix).append(cause.What());
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(msg), {}, std::make_shared<const Error>(cause)}));
}

}  // namespace core
