// JSON reading and writing with one set of rules for the whole program.
//
// Reading: strict RFC 8259 syntax, exactly one value with only white space after it; object
// members are matched to record fields without regard to case (simple case folding), members
// that name no field are ignored, a repeated member's later value wins, null leaves a plain
// field unchanged (and empties an optional one), a value of the wrong type fails the decode
// while the other members are still decoded, invalid UTF-8 in strings becomes U+FFFD.
//
// Writing: record members in declared order, absent optional fields left out, map keys in
// byte order, "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 written as \ufffd, floats in the
// shortest form that reads back exactly.
//
// A record declares its fields once, next to its definition:
//
//   constexpr auto jsonFields(std::type_identity<Shot>) {
//     return std::tuple{json::F("id", &Shot::ID), json::F("shotID", &Shot::ShotID)};
//   }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace json {

// Raw JSON text, kept exactly as it was written. Empty when there was no value.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A parsed value. `raw` points into the parsed text, which must outlive the value.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string_view raw;  // the exact text of this value
  std::string str;       // a string's decoded text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // document order, repeats kept
};

// Nesting deeper than this is refused.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses exactly one value followed by nothing but white space.
core::Result<Value> Parse(std::string_view text);
// Parses the first value of `text` and reports how many bytes it took; what follows is not
// looked at.
core::Result<Value> ParseFirst(std::string_view text, std::size_t* consumed = nullptr);

// ---- records ------------------------------------------------------------------------------

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
};
template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member) {
  return {key, member};
}

template <class T>
concept Record = requires {
  jsonFields(std::type_identity<T>{});
};

// True when `name` equals the ASCII `key` under simple case folding.
bool FoldEqual(std::string_view name, std::string_view key);

// ---- decoding -----------------------------------------------------------------------------

// Collects the first decoding error while the decode goes on.
class Decoder {
 public:
  void TypeError(const Value& v, std::string_view want);
  bool Failed() const { return err_.has_value(); }
  core::Result<void> Finish() const;

  std::vector<std::string_view> path;  // field names leading to the current value

 private:
  std::optional<core::Error> err_;
};

void DecodeInto(const Value& v, bool& out, Decoder& d);
void DecodeInto(const Value& v, std::int64_t& out, Decoder& d);
void DecodeInto(const Value& v, int& out, Decoder& d);
void DecodeInto(const Value& v, double& out, Decoder& d);
void DecodeInto(const Value& v, std::string& out, Decoder& d);
void DecodeInto(const Value& v, Raw& out, Decoder& d);

template <class T>
void DecodeInto(const Value& v, std::optional<T>& out, Decoder& d);
template <class T>
void DecodeInto(const Value& v, std::shared_ptr<T>& out, Decoder& d);
template <class T>
void DecodeInto(const Value& v, std::vector<T>& out, Decoder& d);
template <class T>
void DecodeInto(const Value& v, std::map<std::string, T>& out, Decoder& d);
template <Record T>
void DecodeInto(const Value& v, T& out, Decoder& d);

template <class T>
void DecodeInto(const Value& v, std::optional<T>& out, Decoder& d) {
  if (v.kind == Kind::Null) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  DecodeInto(v, *out, d);
}

template <class T>
void DecodeInto(const Value& v, std::shared_ptr<T>& out, Decoder& d) {
  if (v.kind == Kind::Null) {
    out.reset();
    return;
  }
  if (!out) out = std::make_shared<T>();
  DecodeInto(v, *out, d);
}

template <class T>
void DecodeInto(const Value& v, std::vector<T>& out, Decoder& d) {
  if (v.kind == Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != Kind::Array) return d.TypeError(v, "array");
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) DecodeInto(item, out.emplace_back(), d);
}

template <class T>
void DecodeInto(const Value& v, std::map<std::string, T>& out, Decoder& d) {
  if (v.kind == Kind::Null) {
    out.clear();
    return;
  }
  if (v.kind != Kind::Object) return d.TypeError(v, "object");
  for (const auto& [name, member] : v.members) {
    T elem{};
    d.path.push_back(name);
    DecodeInto(member, elem, d);
    d.path.pop_back();
    out.insert_or_assign(name, std::move(elem));
  }
}

template <Record T>
void DecodeInto(const Value& v, T& out, Decoder& d) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Object) return d.TypeError(v, "object");
  constexpr auto fields = jsonFields(std::type_identity<T>{});
  for (const auto& [name, member] : v.members) {
    // An exact match wins over a case-folded one.
    bool done = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (done) return;
      if (exact ? name == f.key : FoldEqual(name, f.key)) {
        done = true;
        d.path.push_back(f.key);
        DecodeInto(member, out.*(f.member), d);
        d.path.pop_back();
      }
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
  }
}

// Decodes a parsed value into `out` (which keeps what the value does not set).
template <class T>
core::Result<void> Decode(const Value& v, T& out) {
  Decoder d;
  DecodeInto(v, out, d);
  return d.Finish();
}

// Parses `text` (one value, nothing after it) and decodes it into `out`.
template <class T>
core::Result<void> Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return Decode(*v, out);
}

// ---- writing ------------------------------------------------------------------------------

class Writer {
 public:
  // indent 0 writes the compact form; otherwise each member and element gets its own line.
  // Room for a typical message from the start: growing a string step by step copies it each time.
  explicit Writer(int indent = 0) : indent_(indent) { out_.reserve(1024); }

  void Null();
  void Bool(bool b);
  void Int(std::int64_t i);
  void Double(double f);  // NaN and infinities make the writer fail
  void String(std::string_view s);
  void RawText(std::string_view raw);  // already valid JSON; written compacted
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();

  // The text written so far, or the first error.
  core::Result<std::string> Finish() &&;

 private:
  void beforeValue();
  void newline();
  int indent_;
  std::string out_;
  struct Level {
    bool object;
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<core::Error> err_;
};

// Appends `s` as a JSON string literal with the escapes described above.
void AppendQuoted(std::string& out, std::string_view s);
// The shortest text that reads back to `f`; nothing for NaN or infinities.
std::optional<std::string> FormatDouble(double f);

inline void EncodeTo(Writer& w, bool b) { w.Bool(b); }
inline void EncodeTo(Writer& w, std::int64_t i) { w.Int(i); }
inline void EncodeTo(Writer& w, int i) { w.Int(i); }
inline void EncodeTo(Writer& w, double f) { w.Double(f); }
inline void EncodeTo(Writer& w, const std::string& s) { w.String(s); }
inline void EncodeTo(Writer& w, std::string_view s) { w.String(s); }
inline void EncodeTo(Writer& w, const char* s) { w.String(s); }
inline void EncodeTo(Writer& w, const Raw& r) {
  if (r.text.empty()) {
    w.Null();
  } else {
    w.RawText(r.text);
  }
}

template <class T>
void EncodeTo(Writer& w, const std::optional<T>& v);
template <class T>
void EncodeTo(Writer& w, const std::shared_ptr<T>& v);
template <class T>
void EncodeTo(Writer& w, const std::vector<T>& v);
template <class T>
void EncodeTo(Writer& w, const std::map<std::string, T>& v);
template <Record T>
void EncodeTo(Writer& w, const T& v);

template <class T>
void EncodeTo(Writer& w, const std::optional<T>& v) {
  if (v) {
    EncodeTo(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void EncodeTo(Writer& w, const std::shared_ptr<T>& v) {
  if (v) {
    EncodeTo(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void EncodeTo(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) EncodeTo(w, e);
  w.EndArray();
}
template <class T>
void EncodeTo(Writer& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [k, e] : v) {  // std::string orders keys byte by byte
    w.Key(k);
    EncodeTo(w, e);
  }
  w.EndObject();
}

template <class M>
inline constexpr bool kOmitWhenAbsent = false;
template <class T>
inline constexpr bool kOmitWhenAbsent<std::optional<T>> = true;

template <Record T>
void EncodeTo(Writer& w, const T& v) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& m = v.*(field.member);
          if constexpr (kOmitWhenAbsent<std::remove_cvref_t<decltype(m)>>) {
            if (!m) return;
          }
          w.Key(field.key);
          EncodeTo(w, m);
        };
        (one(f), ...);
      },
      jsonFields(std::type_identity<T>{}));
  w.EndObject();
}

// Compact JSON text of `v`.
template <class T>
core::Result<std::string> Marshal(const T& v) {
  Writer w;
  EncodeTo(w, v);
  return std::move(w).Finish();
}

// Indented JSON text of `v` (two spaces per level, no line feed after the last brace).
template <class T>
core::Result<std::string> MarshalIndent(const T& v) {
  Writer w(2);
  EncodeTo(w, v);
  return std::move(w).Finish();
}

}  // namespace json
