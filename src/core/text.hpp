// Small text helpers shared by several modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length in
// bytes; an invalid or truncated sequence gives U+FFFD with length 1. `s` must not be empty.
struct Rune {
  char32_t cp;
  std::size_t len;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void AppendUtf8(std::string& out, char32_t cp);

// Replaces every invalid UTF-8 byte sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Double-quoted text with backslash escapes for quotes, backslashes and non-printable
// characters, as log lines show untrusted text ("%q").
std::string Quote(std::string_view s);

// Percent-encodes `s` as one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes %XX with upper-case hex digits.
std::string EscapePathSegment(std::string_view s);

// The first `n` code points of `s` (an invalid byte counts as one), or `s` whole if shorter.
std::string_view TruncateRunes(std::string_view s, std::size_t n);

// Trims Unicode white space from both ends of UTF-8 text.
std::string_view TrimSpace(std::string_view s);

// Trims HTTP's optional white space (spaces and tabs) from both ends of a header's part.
std::string_view TrimOws(std::string_view s);

// ASCII lower-case copy.
std::string AsciiLower(std::string_view s);

}  // namespace core
