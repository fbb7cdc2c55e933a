// CNPJ number rules on code points: the characters a CNPJ is made of, the modulo-11
// check digits, the cleaned form of a text and its validity.
#pragma once
#include <cstddef>

#include "core/unicode.hpp"

namespace core::cnpj {

inline constexpr int kPesos1[12] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
inline constexpr int kPesos2[13] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};

// Value of one character in the check-digit sum: its code minus 48 for ASCII "0"-"9"
// and "A"-"Z" (so "A" counts 17 and "Z" 42), the decimal value of another script's
// digit (Unicode category Nd); -1 for any other character.
inline constexpr struct AsciiValues {
  signed char v[128];
  constexpr AsciiValues() : v() {
    for (int c = 0; c < 128; ++c)
      v[c] = static_cast<signed char>(('0' <= c && c <= '9') || ('A' <= c && c <= 'Z') ? c - '0' : -1);
  }
} kAsciiValues;

inline int char_value(char32_t c) noexcept {
  return c < 128 ? kAsciiValues.v[c] : decimal_value_wide(c);
}

// The check digit (0..9) of a weighted sum: 0 when the non-negative remainder
// modulo 11 is below 2, else 11 minus it.
inline int digit_of_sum(long long soma) noexcept {
  long long resto = soma % 11;
  if (resto < 0) resto += 11;
  return resto < 2 ? 0 : static_cast<int>(11 - resto);
}

// Check digit (0..9) of the character values `v[0..n)` with weights `w[0..n)`.
inline int check_digit(const int* v, const int* w, int n) noexcept {
  int soma = 0;
  for (int i = 0; i < n; ++i) soma += v[i] * w[i];
  return digit_of_sum(soma);
}

// The decimal digits of a text (Unicode category Nd, as re's \d), in order.
// Collects at most `cap` of them into `cp` and returns how many the text holds, or
// `cap + 1` as soon as it holds more than `cap`.
template <typename C>
std::ptrdiff_t collect_digits(const C* s, std::ptrdiff_t n, char32_t* cp, std::ptrdiff_t cap) noexcept {
  std::ptrdiff_t k = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (is_decimal(c)) {
      if (k == cap) return cap + 1;
      cp[k++] = c;
    }
  }
  return k;
}

// Whether a text is an alphanumeric CNPJ: once ".", "/", "-" and white space (as
// str.isspace) are removed, exactly 14 characters, the first 12 ASCII letters or
// digits with at least one letter, the last 2 ASCII digits. When it is, `cp` holds
// the 14 characters with the letters upper-cased.
// Such a text holds 2 to 13 decimal digits, so a caller that already counted them
// (`ndigits`, as collect_digits gives) skips every other text without a scan.
template <typename C>
bool collect_alnum(const C* s, std::ptrdiff_t n, std::ptrdiff_t ndigits, char32_t* cp) noexcept {
  if (n < 14 || ndigits < 2 || ndigits > 13) return false;
  int k = 0;
  bool letter = false;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if ((c - U'0') < 10u) {
      if (k == 14) return false;
      cp[k++] = c;
    } else if (char32_t u = c & ~char32_t{0x20}; (u - U'A') < 26u) {
      if (k >= 12) return false;  // letters only among the first 12
      cp[k++] = u;
      letter = true;
    } else if (c != U'.' && c != U'/' && c != U'-' && !is_space(c)) {
      return false;
    }
  }
  return k == 14 && letter;
}

// The 14 cleaned characters of a text when it has them: exactly 14 decimal digits,
// or an alphanumeric CNPJ (upper-cased). False for any other text.
template <typename C>
bool cleaned14(const C* s, std::ptrdiff_t n, char32_t* cp) noexcept {
  std::ptrdiff_t k = collect_digits(s, n, cp, 14);
  return k == 14 || collect_alnum(s, n, k, cp);
}

// Validity of 14 cleaned characters (digits, or an alphanumeric CNPJ's upper-cased
// characters): not one repeated character, and both check digits (computed on the
// characters' values) present as the ASCII last two.
inline bool valid_digits(const char32_t* cp) noexcept {
  bool same = true;
  for (int i = 1; i < 14; ++i) same &= cp[i] == cp[0];
  if (same) return false;
  int v[14];
  // char_value on characters known to be valid: code minus 48 for every ASCII one.
  for (int i = 0; i < 14; ++i) v[i] = cp[i] < 128 ? static_cast<int>(cp[i] - U'0') : char_value(cp[i]);
  int primeiro = check_digit(v, kPesos1, 12);
  int segundo = check_digit(v, kPesos2, 13);
  return cp[12] == static_cast<char32_t>(U'0' + primeiro) && cp[13] == static_cast<char32_t>(U'0' + segundo);
}

// The display mask XX.XXX.XXX/XXXX-XX of 14 cleaned characters into `out` (18).
template <typename C>
inline void mask_into(const char32_t* cp, C* out) noexcept {
  std::size_t j = 0;
  for (int i = 0; i < 14; ++i) {
    if (i == 2 || i == 5) out[j++] = '.';
    if (i == 8) out[j++] = '/';
    if (i == 12) out[j++] = '-';
    out[j++] = static_cast<C>(cp[i]);
  }
}

}  // namespace core::cnpj
