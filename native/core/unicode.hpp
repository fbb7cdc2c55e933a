// Code-point properties and the accent/case fold, from tables generated out of the
// Unicode database of the interpreter the modules are built for (no Python needed).
#pragma once
#include <cstddef>
#include <cstdint>

// Generated tables (see core/unicode.cpp).
extern const unsigned char sv_latin1_fold[256];
extern const unsigned short sv_bmp_fold[65536];

namespace core {

// General category "Mn" (non-spacing marks).
bool is_mn(char32_t c) noexcept;

// White space as str.isspace() / str.split() / re's \s see it.
bool is_space_wide(char32_t c) noexcept;
inline bool is_space(char32_t c) noexcept {
  if (c < 128) return c == U' ' || (c - U'\t') < 5u || (c - 0x1Cu) < 4u;
  return is_space_wide(c);
}

// Word character of re's \w on str: str.isalnum() or "_".
bool is_alnum_wide(char32_t c) noexcept;
inline bool is_word(char32_t c) noexcept {
  if (c < 128) return (c | 32) - U'a' < 26u || c - U'0' < 10u || c == U'_';
  return is_alnum_wide(c);
}

// Value 0..9 of a decimal digit (category Nd, str.isdecimal(), re's \d), else -1.
int decimal_value_wide(char32_t c) noexcept;
inline int decimal_value(char32_t c) noexcept {
  if (c < 128) return c - U'0' < 10u ? static_cast<int>(c - U'0') : -1;
  return decimal_value_wide(c);
}
inline bool is_decimal(char32_t c) noexcept {
  return c < 128 ? c - U'0' < 10u : decimal_value_wide(c) >= 0;
}

// ---------------------------------------------------------------------------
// Fold for comparisons: NFD, marks (Mn) dropped, lower-cased
// ---------------------------------------------------------------------------

// Folding of a code point below U+0100: always exactly one code point below U+0100.
inline std::uint8_t latin1_fold(std::uint8_t c) noexcept { return sv_latin1_fold[c]; }

// Folding of a code point of the Basic Multilingual Plane when it folds on its own,
// whatever its neighbours: the folded code point, kFoldDrop when it folds to nothing,
// kFoldComplex when it needs the full normalisation (context, several code points).
inline constexpr std::uint16_t kFoldDrop = 0xFFFE;
inline constexpr std::uint16_t kFoldComplex = 0xFFFF;
inline std::uint16_t bmp_fold(std::uint16_t c) noexcept { return sv_bmp_fold[c]; }

// [a, b) narrowed to drop white space at both ends.
template <typename C>
inline void trim(const C* s, std::size_t& a, std::size_t& b) noexcept {
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
}

// ASCII text folded into `dst` (same length): lower-cased.
inline void fold_ascii(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
  }
}

// Text below U+0100 folded into `dst` (same length); returns the OR of the folded
// code points (below 0x80 when the result is ASCII).
inline std::uint8_t fold_latin1(const std::uint8_t* src, std::size_t n, std::uint8_t* dst) noexcept {
  std::uint8_t all = 0;
  for (std::size_t i = 0; i < n; ++i) all |= dst[i] = latin1_fold(src[i]);
  return all;
}

// Text of the Basic Multilingual Plane folded into `dst` (room for n): the folded
// length, or -1 as soon as a code point needs the full normalisation. `all` gets
// the OR of the folded code points.
inline std::ptrdiff_t fold_bmp(const std::uint16_t* src, std::size_t n, std::uint16_t* dst,
                               std::uint16_t& all) noexcept {
  std::size_t m = 0;
  all = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t f = bmp_fold(src[i]);
    if (f >= kFoldDrop) {
      if (f == kFoldComplex) return -1;
      continue;
    }
    dst[m++] = f;
    all |= f;
  }
  return static_cast<std::ptrdiff_t>(m);
}

}  // namespace core
