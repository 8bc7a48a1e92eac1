/*
 * Parses command-line flags straight into variables the caller owns and renders the usage listing.
 * Registration stores a pointer to each variable plus its current value as default text, so
 * defaults must be set before registering and the variables must outlive parsing. Parse walks the
 * arguments once, looks each name up with find and converts by the target's type. Values are
 * stored as they are met, so flags before a faulty one keep their new values when Parse returns
 * Error.
 */
#include "app/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.hpp"

namespace app {

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), target, std::move(usage), *target});
}

void FlagSet::Int(std::string name, std::int64_t* target, std::string usage) {
  // Zero becomes an empty default text, which Usage leaves out.
  flags_.push_back(
      {std::move(name), target, std::move(usage), *target == 0 ? "" : std::to_string(*target)});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), target, std::move(usage), *target ? "true" : ""});
}

// A linear search in registration order, so the first of two equal names wins. The pointer goes
// into the vector and is valid only until another flag is registered.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Only these exact spellings count: "yes" or "tRUE" fails and leaves the target untouched.
bool parseBool(std::string_view s, bool* out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return *out = true, true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return *out = false, true;
  return false;
}

// A decimal, 0x/0o/0b-prefixed or leading-zero octal integer, with an optional sign.
bool parseInt(std::string_view s, std::int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" falls to the octal case and fails on the
  // "x", while a lone "0" stays decimal. "0x1F" gives 31 and "017" gives 15.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text must be digits of the base: "12k" stops early and is refused, as is a second
  // sign.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // The negative range reaches one further, so -9223372036854775808 is accepted and the same
  // number without the sign is not. Working unsigned lets that magnitude be negated without signed
  // overflow.
  const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  if (v > limit) return false;
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return Outcome::Ok;  // first non-flag: stop
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) return Outcome::Ok;  // "--" ends the flags
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *message = fmt::format("bad flag syntax: {}", a);
      return Outcome::Error;
    }
    std::string name(body);
    std::optional<std::string> value;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c". "-a=" gives an empty value,
    // which differs from none and takes no further argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = std::string(body.substr(eq + 1));
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // Reached only when no flag is registered under that name, so a program can define its own
      // "h" or "help".
      if (name == "h" || name == "help") return Outcome::Help;
      *message = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::Error;
    }
    if (auto* b = std::get_if<bool*>(&f->target)) {
      // A boolean never takes the next argument: in "-x false" it becomes true, and "false" then
      // ends the parsing.
      if (!value) {
        **b = true;
        continue;
      }
      if (!parseBool(*value, *b)) {
        *message =
            fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(*value), name);
        return Outcome::Error;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        *message = fmt::format("flag needs an argument: -{}", name);
        return Outcome::Error;
      }
      // Takes the next argument whatever it looks like, so "-n -5" passes -5, and skips it in the
      // loop.
      value = args[++i];
    }
    if (auto* s = std::get_if<std::string*>(&f->target)) {
      **s = *value;
    } else if (auto* n = std::get_if<std::int64_t*>(&f->target)) {
      if (!parseInt(*value, *n)) {
        *message =
            fmt::format("invalid value {} for flag -{}: parse error", core::Quote(*value), name);
        return Outcome::Error;
      }
    }
  }
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string type;
    if (std::holds_alternative<std::string*>(f->target)) type = "string";
    if (std::holds_alternative<std::int64_t*>(f->target)) type = "int";
    if (!type.empty()) line += " " + type;
    // A short boolean flag keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f->usage;
    if (!f->def.empty()) {
      if (std::holds_alternative<std::string*>(f->target)) {
        line += fmt::format(" (default {})", core::Quote(f->def));
      } else {
        line += fmt::format(" (default {})", f->def);
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace app
