#include "json/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace json {

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  core::Result<Value> Run(bool whole, std::size_t* consumed) {
    skipSpace();
    Value v;
    if (!parseValue(v, 0)) return core::Fail(*err_);
    if (consumed) *consumed = pos_;
    if (whole) {
      skipSpace();
      if (pos_ < s_.size()) {
        fail(fmt::format("invalid character {} after top-level value", describe(s_[pos_])));
        return core::Fail(*err_);
      }
    }
    return v;
  }

 private:
  static std::string describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      if (c == '\'') return "'\\''";
      return fmt::format("'{}'", c);
    }
    return fmt::format("'\\x{:02x}'", u);
  }

  bool fail(std::string msg) {
    if (!err_) err_ = core::Error(fmt::format("json: {} (offset {})", msg, pos_));
    return false;
  }
  bool failEnd() {
    if (!err_) err_ = core::Error("json: unexpected end of input");
    return false;
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    // Report the first byte that differs.
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return failEnd();
      if (s_[pos_ + i] != word[i]) {
        pos_ += i;
        return fail(fmt::format("invalid character {} in literal {}", describe(s_[pos_]), word));
      }
    }
    return false;
  }

  bool parseValue(Value& v, std::size_t depth) {
    if (pos_ >= s_.size()) return failEnd();
    const std::size_t start = pos_;
    const char c = s_[pos_];
    switch (c) {
      case '{':
        if (!parseObject(v, depth + 1)) return false;
        break;
      case '[':
        if (!parseArray(v, depth + 1)) return false;
        break;
      case '"':
        v.kind = Kind::String;
        if (!parseString(v.str)) return false;
        break;
      case 't':
        v.kind = Kind::Bool;
        v.boolean = true;
        if (!literal("true")) return false;
        break;
      case 'f':
        v.kind = Kind::Bool;
        if (!literal("false")) return false;
        break;
      case 'n':
        v.kind = Kind::Null;
        if (!literal("null")) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Kind::Number;
          if (!parseNumber()) return false;
          break;
        }
        return fail(
            fmt::format("invalid character {} looking for beginning of value", describe(c)));
    }
    v.raw = s_.substr(start, pos_ - start);
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool parseNumber() {
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return failEnd();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return fail(fmt::format("invalid character {} in numeric literal", describe(s_[pos_])));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return failEnd();
      if (!digits()) {
        return fail(fmt::format("invalid character {} after decimal point in numeric literal",
                                describe(s_[pos_])));
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return failEnd();
      if (!digits()) {
        return fail(
            fmt::format("invalid character {} in exponent of numeric literal", describe(s_[pos_])));
      }
    }
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u"; pos_ is on the first digit.
  bool hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return failEnd();
      const int h = hexValue(s_[pos_]);
      if (h < 0)
        return fail(fmt::format("invalid character {} in \\u hexadecimal character escape",
                                describe(s_[pos_])));
      out = (out << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    return true;
  }

  bool parseString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      // Copy the plain run in one go.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto u = static_cast<unsigned char>(s_[run]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return failEnd();
      const auto u = static_cast<unsigned char>(s_[pos_]);
      if (u == '"') {
        ++pos_;
        return true;
      }
      if (u < 0x20)
        return fail(fmt::format("invalid character {} in string literal", describe(s_[pos_])));
      if (u >= 0x80) {
        const auto r = core::DecodeRune(s_.substr(pos_));
        if (r.cp == 0xFFFD && r.len == 1) {
          core::AppendUtf8(out, 0xFFFD);
        } else {
          out.append(s_.substr(pos_, r.len));
        }
        pos_ += r.len;
        continue;
      }
      // Escape sequence.
      ++pos_;
      if (pos_ >= s_.size()) return failEnd();
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs only with an escaped low surrogate right after it.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              const std::size_t save = pos_;
              pos_ += 2;
              char32_t lo;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          core::AppendUtf8(out, cp);
          break;
        }
        default:
          --pos_;
          return fail(fmt::format("invalid character {} in string escape code", describe(e)));
      }
    }
  }

  bool parseArray(Value& v, std::size_t depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    v.kind = Kind::Array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!parseValue(v.items.emplace_back(), depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return failEnd();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail(fmt::format("invalid character {} after array element", describe(s_[pos_])));
    }
  }

  bool parseObject(Value& v, std::size_t depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    v.kind = Kind::Object;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return failEnd();
      if (s_[pos_] != '"') {
        return fail(fmt::format("invalid character {} looking for beginning of object key string",
                                describe(s_[pos_])));
      }
      auto& member = v.members.emplace_back();
      if (!parseString(member.first)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return failEnd();
      if (s_[pos_] != ':') {
        return fail(fmt::format("invalid character {} after object key", describe(s_[pos_])));
      }
      ++pos_;
      skipSpace();
      if (!parseValue(member.second, depth)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return failEnd();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail(
          fmt::format("invalid character {} after object key:value pair", describe(s_[pos_])));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<core::Error> err_;
};

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x017F) return 's';  // long s
  if (r == 0x212A) return 'k';  // Kelvin sign
  return r;
}

bool isInteger(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

core::Result<Value> Parse(std::string_view text) { return Parser(text).Run(true, nullptr); }

core::Result<Value> ParseFirst(std::string_view text, std::size_t* consumed) {
  return Parser(text).Run(false, consumed);
}

bool FoldEqual(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (const char k : key) {
    if (i >= name.size()) return false;
    const auto r = core::DecodeRune(name.substr(i));
    if (foldRune(r.cp) != foldRune(static_cast<unsigned char>(k))) return false;
    i += r.len;
  }
  return i == name.size();
}

void Decoder::TypeError(const Value& v, std::string_view want) {
  if (err_) return;
  std::string where;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) where.push_back('.');
    where.append(path[i]);
  }
  std::string what(kindName(v.kind));
  if (v.kind == Kind::Number) what = "number " + std::string(v.raw);
  if (where.empty()) {
    err_ = core::Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, want));
  } else {
    err_ = core::Error(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, want));
  }
}

core::Result<void> Decoder::Finish() const {
  if (err_) return core::Fail(*err_);
  return {};
}

void DecodeInto(const Value& v, bool& out, Decoder& d) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Bool) return d.TypeError(v, "bool");
  out = v.boolean;
}

template <class Int>
static void decodeInt(const Value& v, Int& out, Decoder& d, std::string_view name) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number || !isInteger(v.raw)) return d.TypeError(v, name);
  Int x{};
  const auto [p, ec] = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), x);
  if (ec != std::errc() || p != v.raw.data() + v.raw.size()) return d.TypeError(v, name);
  out = x;
}

void DecodeInto(const Value& v, std::int64_t& out, Decoder& d) { decodeInt(v, out, d, "int64"); }
void DecodeInto(const Value& v, int& out, Decoder& d) { decodeInt(v, out, d, "int"); }

namespace {

// For a well-formed JSON number: true when its magnitude is below 1, so that a number too far
// from zero for a double is one too small (it reads as zero), not one too large.
bool belowOne(std::string_view s) {
  std::size_t i = s.starts_with('-') ? 1 : 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(from, i - from);
  };
  const std::string_view whole = digits();
  std::string_view frac;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool neg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (char c : digits())
      exp = std::min<std::int64_t>(exp * 10 + (c - '0'), std::int64_t{1} << 40);
    if (neg) exp = -exp;
  }
  // The power of ten of the first significant digit.
  std::int64_t lead;
  if (const auto nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<std::int64_t>(whole.size() - nz) - 1;
  } else if (const auto fz = frac.find_first_not_of('0'); fz != std::string_view::npos) {
    lead = -static_cast<std::int64_t>(fz) - 1;
  } else {
    return true;  // zero
  }
  return lead + exp < 0;
}

}  // namespace

void DecodeInto(const Value& v, double& out, Decoder& d) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number) return d.TypeError(v, "float64");
  double x = 0;
  const auto [p, ec] = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), x);
  if (p != v.raw.data() + v.raw.size()) return d.TypeError(v, "float64");
  if (ec == std::errc::result_out_of_range && belowOne(v.raw)) {
    // Smaller than the least double: zero, keeping the sign.
    out = v.raw.starts_with('-') ? -0.0 : 0.0;
    return;
  }
  if (ec != std::errc() || !std::isfinite(x)) return d.TypeError(v, "float64");
  out = x;
}

void DecodeInto(const Value& v, std::string& out, Decoder& d) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::String) return d.TypeError(v, "string");
  out = v.str;
}

void DecodeInto(const Value& v, Raw& out, Decoder&) { out.text.assign(v.raw); }

// ---- writing ------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Plain ASCII, by far the most of any text here, goes in whole runs.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
      plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return plain;
  }();
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      switch (u) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
      }
      ++i;
      continue;
    }
    const auto r = core::DecodeRune(s.substr(i));
    if (r.cp == 0xFFFD && r.len == 1) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028) {
      out += "\\u2028";
    } else if (r.cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

std::optional<std::string> FormatDouble(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  char buf[64];
  const double a = std::fabs(f);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto res = std::to_chars(buf, buf + sizeof buf, f,
                                 sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (sci) {
    // "1e-07" reads better as "1e-7".
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_ > 0) newline();
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}
void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}
void Writer::Int(std::int64_t i) {
  beforeValue();
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, res.ptr);
}
void Writer::Double(double f) {
  beforeValue();
  auto s = FormatDouble(f);
  if (!s) {
    if (!err_) err_ = core::Error(fmt::format("json: unsupported value: {}", f));
    out_ += "null";
    return;
  }
  out_ += *s;
}
void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
}
void Writer::RawText(std::string_view raw) {
  beforeValue();
  // Drop the insignificant white space so the compact form stays compact.
  bool in_string = false;
  bool escaped = false;
  for (const char c : raw) {
    if (in_string) {
      out_.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out_.push_back(c);
  }
}
void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true});
}
void Writer::Key(std::string_view k) {
  beforeValue();
  AppendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}
void Writer::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_.push_back('}');
}
void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false});
}
void Writer::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_.push_back(']');
}

core::Result<std::string> Writer::Finish() && {
  if (err_) return core::Fail(*err_);
  return std::move(out_);
}

}  // namespace json
