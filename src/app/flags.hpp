// Command-line flags: "-name value", "-name=value" (one or two dashes), boolean flags alone or
// with "=true"/"=false"; parsing stops at the first argument that is not a flag.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, std::int64_t* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses `args` (without the program name). On Error, `message` holds the error line; the
  // usage listing comes from Usage().
  Outcome Parse(const std::vector<std::string>& args, std::string* message);

  // The usage listing: a heading line, then each flag in name order with its type word, help
  // text and (when not empty or zero) its default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, std::int64_t*, bool*> target;
    std::string usage;
    std::string def;  // the default as text, empty when empty or zero
  };
  Flag* find(const std::string& name);
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace app
